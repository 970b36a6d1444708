#include "driver/command_line.h"

#include "common/strings.h"
#include "comreg/automation_server.h"
#include "driver/sequences.h"
#include "eventpage/event_page.h"
#include "platform/handles.h"
#include "settings/product_values.h"

namespace {

constexpr char16_t kScopePrefix[] = u"--scope=";
constexpr std::size_t kScopePrefixLength = 8;

bool StartsWithScope(const char16_t* argument) {
  for (std::size_t i = 0; i < kScopePrefixLength; ++i)
    if (argument[i] != kScopePrefix[i]) return false;  // a shorter argument stops at its NUL
  return true;
}

struct ModeOption {
  const char16_t* text;
  RunMode mode;
};

constexpr ModeOption kModeOptions[] = {
    {u"--uninstall", RunMode::Uninstall},
    {u"--install", RunMode::Install},
    {u"--startRegistration", RunMode::StartRegistration},
    {u"--installRegister", RunMode::InstallRegister},
    {u"--uninstallUnregister", RunMode::UninstallUnregister},
};

}  // namespace

CommandLine ParseCommandLine(int argc, const char16_t* const* argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    const char16_t* argument = argv[i];
    if (argument == nullptr) continue;
    if (StartsWithScope(argument)) {
      line.scope = argument + kScopePrefixLength;
      continue;
    }
    if (TextEqual(argument, u"--purge")) {
      line.purge = true;
      continue;
    }
    for (const ModeOption& option : kModeOptions)
      if (TextEqual(argument, option.text)) line.mode = option.mode;
  }
  return line;
}

HKEY RegistryScopeOf(const char16_t* scope) {
  return TextEqual(scope, u"user") ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

int RunTool(int argc, const char16_t* const* argv) {
  // Before anything can load a library: every later load, the system's own
  // on the tool's behalf included, searches the system folder only, never
  // the tool's folder, which the user who installed the product may write.
  plat::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  const CommandLine line = ParseCommandLine(argc, argv);
  plat::ComApartment com;
  DWORD rebootRequired = 0;
  const HKEY root = RegistryScopeOf(line.scope);

  switch (line.mode) {
    case RunMode::Install:
      EnsureEventId();
      return RunInstall(root, &rebootRequired);
    case RunMode::Uninstall:
      return RunUninstall(root, &rebootRequired, line.purge);
    case RunMode::StartRegistration:
      OpenInstallEventPage();
      return kExitDone;  // not reached: the event page ends the process
    case RunMode::InstallRegister:
      RegisterAutomationServer(root);
      return kExitDone;
    case RunMode::UninstallUnregister:
      UnregisterAutomationServer(root);
      return kExitDone;
  }
  return kExitDone;
}
