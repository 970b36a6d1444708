#include "files/staged_files.h"

#include "common/strings.h"
#include "files/pending_renames.h"
#include "files/robust_file.h"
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

bool ReplaceStagedFile(const char16_t* name, DWORD* rebootRequired) {
  char16_t appPath[kAppPathCapacity];
  if (!ReadAppPath(appPath, kAppPathCapacity)) return false;

  char16_t installed[kPathCapacity];
  char16_t staged[kPathCapacity];
  if (!ComposeProductPath(installed, appPath, u"program", name)) return false;
  if (!ComposeProductPath(staged, appPath, u"temp", name)) return false;
  // What an earlier run left pending for this file would undo the new copy at
  // the restart; a file this run cannot replace keeps it.
  if (plat::GetFileAttributesW(staged) != INVALID_FILE_ATTRIBUTES) WithdrawPendingOperationsOn(installed);
  return ReplaceFileRobust(staged, installed, rebootRequired);
}

bool ReplaceStagedFiles(DWORD* rebootRequired) {
  bool allReplaced = true;
  DWORD firstError = ERROR_SUCCESS;
  for (const char16_t* name : StagedFileSet) {
    if (ReplaceStagedFile(name, rebootRequired)) continue;
    if (allReplaced) firstError = plat::GetLastError();
    allReplaced = false;
  }
  if (!allReplaced) plat::SetLastError(firstError);
  return allReplaced;
}
