#include "files/staged_files.h"

#include "common/setup_log.h"
#include "common/strings.h"
#include "files/pending_renames.h"
#include "platform/api.h"

namespace {

// One file's two paths, in the held folders.
bool ComposeStagedPaths(const ProductFolders& folders, const char16_t* name, char16_t (&installed)[kFinalPathCapacity],
                        char16_t (&staged)[kFinalPathCapacity]) {
  if (!folders.Compose(ProductFolder::Program, name, installed) ||
      !folders.Compose(ProductFolder::Temp, name, staged)) {
    LogLastError(u"%s: no path for it under AppPath", name);
    return false;
  }
  return true;
}

}  // namespace

bool ReplaceStagedFiles(const ProductFolders& folders, DWORD* rebootRequired, HolderSession& holders) {
  char16_t installed[kStagedFileCount][kFinalPathCapacity];
  char16_t staged[kStagedFileCount][kFinalPathCapacity];
  PassFile files[kStagedFileCount];
  DWORD unpathed[kStagedFileCount] = {};  // the error of a file left out of the pass
  int passIndex[kStagedFileCount];
  int count = 0;
  for (int i = 0; i < kStagedFileCount; ++i) {
    passIndex[i] = -1;
    if (!ComposeStagedPaths(folders, StagedFileSet[i], installed[count], staged[count])) {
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

void DeleteInstalledFiles(const ProductFolders& folders, DWORD* rebootRequired, HolderSession& holders) {
  char16_t paths[kStagedFileCount][kFinalPathCapacity];
  PassFile files[kStagedFileCount];
  int count = 0;
  for (const char16_t* name : StagedFileSet) {
    if (!folders.Compose(ProductFolder::Program, name, paths[count])) continue;
    // What an earlier run left pending for this file would undo this deletion at the restart.
    WithdrawPendingOperationsOn(paths[count]);
    files[count].installed = paths[count];
    ++count;
  }
  RunRobustPass(files, count, holders, rebootRequired);
}
