#include "files/staged_files.h"

#include "common/setup_log.h"
#include "common/strings.h"
#include "files/pending_renames.h"
#include "platform/api.h"
#include "settings/product_values.h"

const char16_t* const StagedFileSet[kStagedFileCount] = {
    u"corvcore.dll", u"concrt140.dll",    u"xlat040c.dll",       u"xlat0407.dll", u"xlat0409.dll",
    u"xlat0414.dll", u"xlat0416.dll",     u"xlat0419.dll",       u"xlat0804.dll", u"xlat0816.dll",
    u"msvcp140.dll", u"vcruntime140.dll", u"vcruntime140_1.dll",
};

bool ComposeProductPath(char16_t (&path)[kPathCapacity], const char16_t* appPath, const char16_t* folder,
                        const char16_t* name) {
  path[0] = u'\0';
  // Without AppPath the path would name a folder at the root of the drive.
  if (appPath == nullptr || appPath[0] == u'\0') {
    plat::SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  // A path cut short would name some other file.
  if (StringPrintf(path, kPathCapacity, u"%s\\%s\\%s", appPath, folder, name) != S_OK) {
    path[0] = u'\0';
    plat::SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return true;
}

namespace {

// One file's two paths under AppPath, read anew for each file.
bool ComposeStagedPaths(const char16_t* name, char16_t (&installed)[kPathCapacity], char16_t (&staged)[kPathCapacity]) {
  char16_t appPath[kAppPathCapacity];
  if (!ReadAppPath(appPath, kAppPathCapacity)) return false;
  if (!ComposeProductPath(installed, appPath, u"program", name) ||
      !ComposeProductPath(staged, appPath, u"temp", name)) {
    LogLastError(u"%s: no path for it under AppPath", name);
    return false;
  }
  return true;
}

}  // namespace

bool ReplaceStagedFiles(DWORD* rebootRequired, HolderSession& holders) {
  char16_t installed[kStagedFileCount][kPathCapacity];
  char16_t staged[kStagedFileCount][kPathCapacity];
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
  char16_t paths[kStagedFileCount][kPathCapacity];
  PassFile files[kStagedFileCount];
  int count = 0;
  for (const char16_t* name : StagedFileSet) {
    if (!ComposeProductPath(paths[count], appPath, u"program", name)) continue;
    // What an earlier run left pending for this file would undo this deletion at the restart.
    WithdrawPendingOperationsOn(paths[count]);
    files[count].installed = paths[count];
    ++count;
  }
  RunRobustPass(files, count, holders, rebootRequired);
}
