#include "driver/command_line.h"

#include "common/setup_log.h"
#include "common/strings.h"
#include "comreg/automation_server.h"
#include "driver/sequences.h"
#include "eventpage/event_page.h"
#include "files/staged_files.h"
#include "platform/api.h"
#include "platform/handles.h"
#include "settings/product_values.h"

namespace {

constexpr char16_t kScopePrefix[] = u"--scope=";
constexpr std::size_t kScopePrefixLength = 8;
constexpr char16_t kLogPrefix[] = u"--log=";
constexpr std::size_t kLogPrefixLength = 6;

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

constexpr const char16_t* kHelpOptions[] = {u"--help", u"-h", u"/?"};

// Plain ASCII, so the console's code page cannot garble it.
constexpr char16_t kUsageText[] =
    u"corvsetup " CORV_TOOL_VERSION u" - setup tool of Corvane (Halvorn Software)\n"
    u"\n"
    u"Usage: corvsetup.exe [mode] [--scope=user|--scope=machine] [--purge] [--log=<file>]\n"
    u"\n"
    u"Modes (the last one given counts; without one the run is an uninstall):\n"
    u"  --install              Replace the libraries in <AppPath>\\program with those staged\n"
    u"                         in <AppPath>\\temp and register the shell integration.\n"
    u"  --uninstall            Withdraw the shell integration and delete the installed\n"
    u"                         libraries. Also what a run without a mode option does.\n"
    u"  --installRegister      Register the automation server.\n"
    u"  --uninstallUnregister  Remove the automation server's registration.\n"
    u"  --startRegistration    Open the install event page in the default browser.\n"
    u"\n"
    u"Other options:\n"
    u"  --scope=user           Register for the current user\n"
    u"                         (HKEY_CURRENT_USER\\Software\\Classes); the default.\n"
    u"  --scope=<other text>   Register for the machine\n"
    u"                         (HKEY_LOCAL_MACHINE\\Software\\Classes), e.g. --scope=machine.\n"
    u"  --purge                Delete the installed libraries on uninstall (always on).\n"
    u"  --log=<file>           Append a log of the run to the file (UTF-8, one line per step).\n"
    u"  --help, -h, /?         Show this text and change nothing.\n"
    u"  --version              Show the version and change nothing.\n"
    u"Options are matched exactly, letter case included; any other argument is\n"
    u"named on standard error and ignored.\n"
    u"\n"
    u"AppPath, the product's folder, is read from\n"
    u"HKEY_CURRENT_USER\\Software\\Halvorn Software\\Corvane, whatever the scope.\n"
    u"\n"
    u"Exit codes:\n"
    u"  0     Done.\n"
    u"  3010  Done; a library in use is replaced or deleted at the next restart.\n"
    u"  1     The install failed; the reason is on standard error.\n";

constexpr char16_t kVersionText[] = u"corvsetup " CORV_TOOL_VERSION u"\n";

bool IsHelpOption(const char16_t* argument) {
  for (const char16_t* option : kHelpOptions)
    if (TextEqual(argument, option)) return true;
  return false;
}

}  // namespace

namespace {

// Applies one argument to the line; false when it is no option of the tool.
bool ApplyArgument(CommandLine& line, const char16_t* argument) {
  if (TextStartsWith(argument, kScopePrefix)) {
    line.scope = argument + kScopePrefixLength;
    return true;
  }
  if (TextStartsWith(argument, kLogPrefix)) {
    line.logPath = argument + kLogPrefixLength;
    return true;
  }
  if (TextEqual(argument, u"--purge")) {
    line.purge = true;
    return true;
  }
  if (IsHelpOption(argument)) {
    line.help = true;
    return true;
  }
  if (TextEqual(argument, u"--version")) {
    line.version = true;
    return true;
  }
  for (const ModeOption& option : kModeOptions) {
    if (TextEqual(argument, option.text)) {
      line.mode = option.mode;
      return true;
    }
  }
  return false;
}

}  // namespace

CommandLine ParseCommandLine(int argc, const char16_t* const* argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i)
    if (argv[i] != nullptr) ApplyArgument(line, argv[i]);
  return line;
}

bool IsToolOption(const char16_t* argument) {
  CommandLine scratch;
  return argument != nullptr && ApplyArgument(scratch, argument);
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

enum class ReportTo { kStandardError, kLog };

// One line for each argument that is no option of the tool.
void ReportIgnoredArguments(int argc, const char16_t* const* argv, ReportTo to) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr || IsToolOption(argv[i])) continue;
    if (to == ReportTo::kLog) {
      Log(u"unrecognised option \"%s\" (ignored)", argv[i]);
      continue;
    }
    plat::WriteStandardError(u"corvsetup: unrecognised option \"");
    plat::WriteStandardError(argv[i]);
    plat::WriteStandardError(u"\" (ignored)\n");
  }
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
  // A mistyped mode makes the run an uninstall: whoever typed it sees which
  // words were not taken, on every run, before anything else happens.
  ReportIgnoredArguments(argc, argv, ReportTo::kStandardError);
  // Before COM and before anything else reaches the system, a log included.
  if (line.help) {
    plat::WriteStandardOutput(kUsageText);
    return kExitDone;
  }
  if (line.version) {
    plat::WriteStandardOutput(kVersionText);
    return kExitDone;
  }
  // The files a run may move, delete or register: a log by any of these
  // names would be written into them (the log adds the tool's own file).
  const char16_t* runFileNames[kStagedFileCount + 2];
  for (int i = 0; i < kStagedFileCount; ++i) runFileNames[i] = StagedFileSet[i];
  runFileNames[kStagedFileCount] = kProgramFileName;
  runFileNames[kStagedFileCount + 1] = kTypeLibraryFileName;
  const SetupLog log(line.logPath, {argc, argv, runFileNames, kStagedFileCount + 2});
  ReportIgnoredArguments(argc, argv, ReportTo::kLog);
  const int exitCode = RunOperation(line);
  LogExitCode(exitCode);
  return exitCode;
}
