#include "driver/command_line.h"

#include "common/setup_log.h"
#include "common/strings.h"
#include "comreg/automation_server.h"
#include "driver/sequences.h"
#include "eventpage/event_page.h"
#include "platform/handles.h"
#include "settings/product_values.h"

namespace {

constexpr char16_t kScopePrefix[] = u"--scope=";
constexpr std::size_t kScopePrefixLength = 8;
constexpr char16_t kLogPrefix[] = u"--log=";
constexpr std::size_t kLogPrefixLength = 6;

bool StartsWith(const char16_t* argument, const char16_t* prefix, std::size_t prefixLength) {
  for (std::size_t i = 0; i < prefixLength; ++i)
    if (argument[i] != prefix[i]) return false;  // a shorter argument stops at its NUL
  return true;
}

bool StartsWithScope(const char16_t* argument) { return StartsWith(argument, kScopePrefix, kScopePrefixLength); }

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
    if (StartsWith(argument, kLogPrefix, kLogPrefixLength)) {
      line.logPath = argument + kLogPrefixLength;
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

namespace {

const char16_t* ModeName(RunMode mode) {
  switch (mode) {
    case RunMode::Install:
      return u"install";
    case RunMode::Uninstall:
      return u"uninstall";
    case RunMode::StartRegistration:
      return u"install event page";
    case RunMode::InstallRegister:
      return u"automation server registration";
    case RunMode::UninstallUnregister:
      return u"automation server unregistration";
  }
  return u"";
}

int RunOperation(const CommandLine& line) {
  plat::ComApartment com;
  DWORD rebootRequired = 0;
  const HKEY root = RegistryScopeOf(line.scope);
  Log(u"mode: %s; scope \"%s\": %s", ModeName(line.mode), line.scope, RootNameOf(root));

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

}  // namespace

int RunTool(int argc, const char16_t* const* argv) {
  // Before anything can load a library: every later load, the system's own
  // on the tool's behalf included, searches the system folder only, never
  // the tool's folder, which the user who installed the product may write.
  plat::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  const CommandLine line = ParseCommandLine(argc, argv);
  const SetupLog log(line.logPath, argc, argv);
  const int exitCode = RunOperation(line);
  LogExitCode(exitCode);
  return exitCode;
}
