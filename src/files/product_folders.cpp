#include "files/product_folders.h"

#include "common/final_path.h"
#include "common/refusal.h"
#include "common/setup_log.h"
#include "common/strings.h"
#include "platform/api.h"

namespace {

// Held folders may be read and written in, never renamed or deleted.
constexpr DWORD kShareAllButDeletion = FILE_SHARE_READ | FILE_SHARE_WRITE;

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
  // Missing until checked: a folder that was not there is never used.
  for (Held* held : {&appFolder_, &program_, &temp_}) held->missing = true;
  if (appPath == nullptr || appPath[0] == u'\0') return ERROR_SUCCESS;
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
  appFolder_.missing = false;
  Log(u"%s: final path %s", appPath, appFolder_.finalPath);
  for (ProductFolder folder : {ProductFolder::Program, ProductFolder::Temp})
    if (DWORD refused = OpenFolder(folder); refused != ERROR_SUCCESS) return refused;
  return ERROR_SUCCESS;
}

DWORD ProductFolders::OpenFolder(ProductFolder folder) {
  char16_t path[kFinalPathCapacity];
  if (!ComposeInFinalPath(path, appFolder_.finalPath, NameOf(folder)))
    return Refuse(path, u"cannot be checked", plat::GetLastError());
  Held& held = Of(folder);
  DWORD attributes = 0;
  if (DWORD error = OpenNameItself(path, kShareAllButDeletion, &held.handle, &attributes); error != ERROR_SUCCESS) {
    held.handle.reset();
    return IsNotFound(error) ? ERROR_SUCCESS : Refuse(path, u"cannot be checked", error);
  }
  if (NameIsLink(path, attributes)) {
    held.handle.reset();
    return Refuse(path, u"a link", ERROR_REPARSE_POINT_ENCOUNTERED);
  }
  // Not a folder: nothing is done in it.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    held.handle.reset();
    return ERROR_SUCCESS;
  }
  if (DWORD error = FinalPathOf(held.handle.get(), held.finalPath); error != ERROR_SUCCESS)
    return Refuse(path, u"cannot be checked", error);
  if (!IsDirectlyIn(held.finalPath, appFolder_.finalPath, NameOf(folder)))
    return Refuse(path, u"outside the product's folder", ERROR_REPARSE_POINT_ENCOUNTERED);
  held.missing = false;
  return ERROR_SUCCESS;
}

bool ProductFolders::Missing(ProductFolder folder) const { return Of(folder).missing; }

bool ProductFolders::Compose(ProductFolder folder, const char16_t* name, char16_t (&path)[kFinalPathCapacity]) const {
  path[0] = u'\0';
  const Held& held = Of(folder);
  if (held.missing || !held.handle) {
    plat::SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  return ComposeInFinalPath(path, held.finalPath, name);
}

DWORD ProductFolders::CheckFile(ProductFolder folder, const char16_t* name) const {
  char16_t path[kFinalPathCapacity];
  if (!Compose(folder, name, path)) return Refuse(name, u"cannot be checked", plat::GetLastError());
  plat::UniqueFile file;
  DWORD attributes = 0;
  if (DWORD error = OpenNameItself(path, kShareAll, &file, &attributes); error != ERROR_SUCCESS) {
    if (IsNotFound(error)) return ERROR_SUCCESS;
    return Refuse(path, u"cannot be checked", error);
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Refuse(path, u"a link", ERROR_REPARSE_POINT_ENCOUNTERED);
  char16_t finalPath[kFinalPathCapacity];
  if (DWORD error = FinalPathOf(file.get(), finalPath); error != ERROR_SUCCESS)
    return Refuse(path, u"cannot be checked", error);
  if (!IsDirectlyIn(finalPath, Of(folder).finalPath, name))
    return Refuse(path, u"outside the product's folder", ERROR_REPARSE_POINT_ENCOUNTERED);
  return ERROR_SUCCESS;
}

DWORD ProductFolders::CheckFiles(ProductFolder folder) const {
  if (!Of(folder).handle) return ERROR_SUCCESS;
  for (const char16_t* name : kLibraryNames)
    if (DWORD refused = CheckFile(folder, name); refused != ERROR_SUCCESS) return refused;
  return ERROR_SUCCESS;
}
