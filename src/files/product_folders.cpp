#include "files/product_folders.h"

#include "common/final_path.h"
#include "common/refusal.h"
#include "common/setup_log.h"
#include "common/strings.h"
#include "files/staged_files.h"
#include "platform/api.h"

namespace {

// Held folders may be read and written in, never renamed or deleted.
constexpr DWORD kShareAllButDeletion = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

const char16_t* NameOf(ProductFolder folder) {
  return folder == ProductFolder::Program ? kProgramFolderName : kStagedFolderName;
}

bool IsNotFound(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

DWORD Refuse(const char16_t* path, const char16_t* reason, DWORD error) {
  ReportRefusal(path, reason);
  return error;
}

}  // namespace

DWORD ProductFolders::Open(const char16_t* appPath) {
  if (appPath == nullptr || appPath[0] == u'\0') return ERROR_SUCCESS;
  appPath_ = appPath;
  // AppPath itself may be reached through a link; it is resolved once, here.
  appFolder_.handle.reset(plat::CreateFileW(appPath, FILE_READ_ATTRIBUTES, kShareAllButDeletion, OPEN_EXISTING,
                                            FILE_FLAG_BACKUP_SEMANTICS));
  if (!appFolder_.handle) {
    const DWORD error = plat::GetLastError();
    LogResult(error, u"%s: not opened to be checked", appPath);
    return IsNotFound(error) ? ERROR_SUCCESS : Refuse(appPath, u"cannot be checked", error);
  }
  if (DWORD error = FinalPathOf(appFolder_.handle.get(), appFolder_.finalPath); error != ERROR_SUCCESS)
    return Refuse(appPath, u"cannot be checked", error);
  Log(u"%s: final path %s", appPath, appFolder_.finalPath);
  for (ProductFolder folder : {ProductFolder::Program, ProductFolder::Temp})
    if (DWORD refused = OpenFolder(folder); refused != ERROR_SUCCESS) return refused;
  return ERROR_SUCCESS;
}

DWORD ProductFolders::OpenFolder(ProductFolder folder) {
  char16_t path[kProductPathCapacity];
  if (StringPrintf(path, kProductPathCapacity, u"%s\\%s", appPath_, NameOf(folder)) != S_OK) return ERROR_SUCCESS;
  Held& held = Of(folder);
  BY_HANDLE_FILE_INFORMATION information{};
  if (DWORD error = OpenNameItself(path, kShareAllButDeletion, &held.handle, &information); error != ERROR_SUCCESS) {
    held.handle.reset();
    held.missing = IsNotFound(error);
    return held.missing ? ERROR_SUCCESS : Refuse(path, u"cannot be checked", error);
  }
  if (NameIsLink(path, information.dwFileAttributes)) {
    held.handle.reset();
    return Refuse(path, u"a link", ERROR_REPARSE_POINT_ENCOUNTERED);
  }
  // Not a folder: nothing is done in it.
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    held.handle.reset();
    held.missing = true;
    return ERROR_SUCCESS;
  }
  if (DWORD error = FinalPathOf(held.handle.get(), held.finalPath); error != ERROR_SUCCESS)
    return Refuse(path, u"cannot be checked", error);
  if (!IsDirectlyIn(held.finalPath, appFolder_.finalPath, NameOf(folder)))
    return Refuse(path, u"outside the product's folder", ERROR_REPARSE_POINT_ENCOUNTERED);
  return ERROR_SUCCESS;
}

bool ProductFolders::Missing(ProductFolder folder) const { return Of(folder).missing; }

DWORD ProductFolders::CheckFiles(ProductFolder folder) const {
  if (!Of(folder).handle) return ERROR_SUCCESS;
  for (const char16_t* name : StagedFileSet) {
    char16_t path[kProductPathCapacity];
    if (!ComposeProductPath(path, appPath_, NameOf(folder), name)) continue;
    plat::UniqueFile file;
    BY_HANDLE_FILE_INFORMATION information{};
    if (DWORD error = OpenNameItself(path, kShareAll, &file, &information); error != ERROR_SUCCESS) {
      if (IsNotFound(error)) continue;
      return Refuse(path, u"cannot be checked", error);
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      return Refuse(path, u"a link", ERROR_REPARSE_POINT_ENCOUNTERED);
    char16_t finalPath[kFinalPathCapacity];
    if (DWORD error = FinalPathOf(file.get(), finalPath); error != ERROR_SUCCESS)
      return Refuse(path, u"cannot be checked", error);
    if (!IsDirectlyIn(finalPath, Of(folder).finalPath, name))
      return Refuse(path, u"outside the product's folder", ERROR_REPARSE_POINT_ENCOUNTERED);
  }
  return ERROR_SUCCESS;
}
