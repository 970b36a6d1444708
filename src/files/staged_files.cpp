#include "files/staged_files.h"

#include "common/setup_log.h"
#include "common/strings.h"
#include "files/pending_renames.h"
#include "platform/api.h"
#include "settings/product_values.h"

bool ComposeProductPath(char16_t (&path)[kProductPathCapacity], const char16_t* appPath, const char16_t* folder,
                        const char16_t* name) {
  path[0] = u'\0';
  // Without AppPath the path would name a folder at the root of the drive.
  if (appPath == nullptr || appPath[0] == u'\0') {
    plat::SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  // A path cut short would name some other file.
  if (StringPrintf(path, kProductPathCapacity, u"%s\\%s\\%s", appPath, folder, name) != S_OK) {
    path[0] = u'\0';
    plat::SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return true;
}

namespace {

// One file's two paths under AppPath, read anew for each file.
bool ComposeStagedPaths(const char16_t* name, char16_t (&installed)[kProductPathCapacity],
                        char16_t (&staged)[kProductPathCapacity]) {
  char16_t appPath[kAppPathCapacity];
  if (!ReadAppPath(appPath, kAppPathCapacity)) return false;
  if (!ComposeProductPath(installed, appPath, kProgramFolderName, name) ||
      !ComposeProductPath(staged, appPath, kStagedFolderName, name)) {
    LogLastError(u"%s: no path for it under AppPath", name);
    return false;
  }
  return true;
}

}  // namespace

bool ReplaceStagedFiles(DWORD* rebootRequired, HolderSession& holders) {
  char16_t installed[kStagedFileCount][kProductPathCapacity];
  char16_t staged[kStagedFileCount][kProductPathCapacity];
  PassFile files[kStagedFileCount];
  DWORD unpathed[kStagedFileCount] = {};  // the error of a file left out of the pass
  int passIndex[kStagedFileCount];
  int count = 0;
  for (int i = 0; i < kStagedFileCount; ++i) {
    passIndex[i] = -1;
    if (!ComposeStagedPaths(StagedFileSet[i], installed[count], staged[count])) {
      unpathed[i] = plat::GetLastError();
      continue;
    }
    // What an earlier run left pending for this file would undo the new copy
    // at the restart; a file this run cannot replace keeps it.
    if (plat::GetFileAttributesW(staged[count]) != INVALID_FILE_ATTRIBUTES)
      WithdrawPendingOperationsOn(installed[count]);
    files[count].staged = staged[count];
    files[count].installed = installed[count];
    passIndex[i] = count++;
  }
  RunRobustPass(files, count, holders, rebootRequired);

  for (int i = 0; i < kStagedFileCount; ++i) {
    if (passIndex[i] >= 0 && files[passIndex[i]].result) continue;
    plat::SetLastError(passIndex[i] >= 0 ? files[passIndex[i]].error : unpathed[i]);
    return false;
  }
  return true;
}

void DeleteInstalledFiles(const char16_t* appPath, DWORD* rebootRequired, HolderSession& holders) {
  char16_t paths[kStagedFileCount][kProductPathCapacity];
  PassFile files[kStagedFileCount];
  int count = 0;
  for (const char16_t* name : StagedFileSet) {
    if (!ComposeProductPath(paths[count], appPath, kProgramFolderName, name)) continue;
    // What an earlier run left pending for this file would undo this deletion at the restart.
    WithdrawPendingOperationsOn(paths[count]);
    files[count].installed = paths[count];
    ++count;
  }
  RunRobustPass(files, count, holders, rebootRequired);
}
