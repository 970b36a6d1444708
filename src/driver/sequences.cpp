#include "driver/sequences.h"

#include "common/setup_log.h"
#include "common/strings.h"
#include "driver/command_line.h"
#include "files/product_folders.h"
#include "files/robust_file.h"
#include "files/staged_files.h"
#include "platform/api.h"
#include "settings/product_values.h"
#include "shellreg/shell_integration.h"

namespace {

constexpr int kMessageCapacity = 128;

// The shell handles the notification before the call returns.
constexpr bool kFlushNotification = true;

// One line on standard error.
void Report(const char16_t* format, FormatArg value) {
  char16_t message[kMessageCapacity];
  StringPrintfArgs(message, kMessageCapacity, format, {value});
  plat::WriteStandardError(message);
  Log(u"message: %s", message);
}

// A "program" folder missing when checked holds no core library.
bool CoreLibraryInstalled(const ProductFolders& folders) {
  char16_t path[kFinalPathCapacity];
  if (!folders.Compose(ProductFolder::Program, kCoreLibraryName, path)) return false;
  return plat::GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

// Withdraws the integration of the installation in place before its files
// change; a failure is reported and the sequence goes on.
void WithdrawIntegration(HKEY root, const char16_t* failureFormat) {
  HRESULT result = UnregisterShellIntegration(root);
  if (result < 0) Report(failureFormat, result);
}

int ExitCodeOf(const DWORD* rebootRequired) { return *rebootRequired != 0 ? kExitRestartNeeded : kExitDone; }

}  // namespace

namespace {

// folders: checked and held by the caller; a folder that was missing then is
// never used, since by now it might be a link.
// missingError: what a missing folder fails the install with (AppPath's
// refusal when it has none).
int Install(HKEY root, const ProductFolders& folders, DWORD missingError, DWORD* rebootRequired,
            HolderSession& holders) {
  // Nothing changes unless the whole new set is there to be installed.
  DWORD unstaged = missingError;
  if (!folders.Missing(ProductFolder::Program) && !folders.Missing(ProductFolder::Temp))
    unstaged = CheckStagedSet(folders);
  if (unstaged != ERROR_SUCCESS) {
    Report(u"ReplaceFileRobust failed: %lu\n", unstaged);
    return kExitFailed;
  }

  const bool foundInstalled = CoreLibraryInstalled(folders);
  if (foundInstalled) WithdrawIntegration(root, u"DllUnregisterServer(old) 0x%08X (continuing)\n");
  NotifyAssociationsChanged(kFlushNotification);

  if (!ReplaceStagedFiles(folders, rebootRequired, holders)) {
    Report(u"ReplaceFileRobust failed: %lu\n", plat::GetLastError());
    // The pass put the installation back as it found it; so is its shell
    // integration.
    if (foundInstalled && CoreLibraryInstalled(folders)) {
      RegisterShellIntegration(root);
      NotifyAssociationsChanged(kFlushNotification);
    }
    return kExitFailed;
  }

  HRESULT result = RegisterShellIntegration(root);
  if (result < 0) {
    Report(u"DllRegisterServer(new) 0x%08X\n", result);
    return kExitFailed;
  }
  NotifyAssociationsChanged(kFlushNotification);
  return ExitCodeOf(rebootRequired);
}

}  // namespace

int RunInstall(HKEY root, DWORD* rebootRequired) {
  char16_t appPath[kAppPathCapacity];
  const DWORD missingError = ReadAppPath(appPath, kAppPathCapacity) ? ERROR_PATH_NOT_FOUND : plat::GetLastError();
  LogAppPath(appPath);

  // Nothing is touched through a link inside the product's folder; the
  // folders stay held until the work is done.
  ProductFolders folders;
  DWORD refused = folders.Open(appPath);
  if (refused == ERROR_SUCCESS) refused = folders.CheckFiles(ProductFolder::Temp);
  if (refused == ERROR_SUCCESS) refused = folders.CheckFiles(ProductFolder::Program);
  if (refused != ERROR_SUCCESS) {
    Report(u"ReplaceFileRobust failed: %lu\n", refused);
    return kExitFailed;
  }

  // The applications shut down for the pass come back once, after the new
  // libraries and the shell integration are in place; also after a failure.
  HolderSession holders;
  const int exitCode = Install(root, folders, missingError, rebootRequired, holders);
  holders.RestartApplications(nullptr);
  return exitCode;
}

int RunUninstall(HKEY root, DWORD* rebootRequired, bool purge) {
  char16_t appPath[kAppPathCapacity];
  const bool appPathRead = ReadAppPath(appPath, kAppPathCapacity);
  const DWORD appPathError = plat::GetLastError();
  LogAppPath(appPath);
  // An AppPath that is there but refused names an installation this run
  // cannot reach: the uninstaller must not take "nothing done" for "done".
  // Without one, nothing is installed.
  if (!appPathRead && appPathError != ERROR_PATH_NOT_FOUND) {
    Report(u"DeleteFileRobust failed: %lu\n", appPathError);
    return kExitFailed;
  }

  // A link inside the product's folder stops the uninstall before it changes
  // anything: it deletes nothing and ends with 1.
  ProductFolders folders;
  DWORD refused = folders.Open(appPath);
  if (refused == ERROR_SUCCESS) refused = folders.CheckFiles(ProductFolder::Program);
  if (refused != ERROR_SUCCESS) {
    Report(u"DeleteFileRobust failed: %lu\n", refused);
    return kExitFailed;
  }

  // An earlier run cut off after deleting the library leaves an integration
  // that names it; one that names exactly this installation's library goes too.
  if (CoreLibraryInstalled(folders) || ShellIntegrationNamesThisInstallation(root)) {
    WithdrawIntegration(root, u"DllUnregisterServer 0x%08X (continuing)\n");
    // On disk before the first deletion, so no power loss can leave an
    // integration naming deleted files.
    FlushShellIntegration(root);
  }
  NotifyAssociationsChanged(kFlushNotification);

  if (purge) {
    // A file that cannot be deleted is not reported; the restart may finish it.
    // A folder missing when checked might be a link by now.
    HolderSession holders;
    if (!folders.Missing(ProductFolder::Program)) DeleteInstalledFiles(folders, rebootRequired, holders);
    // The product's program would start against its deleted libraries; the
    // other applications shut down (the shell, for one) come back.
    char16_t program[kFinalPathCapacity];
    holders.RestartApplications(folders.Compose(ProductFolder::Program, kProgramFileName, program) ? program : nullptr);
  }
  return ExitCodeOf(rebootRequired);
}
