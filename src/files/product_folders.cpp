#include "files/product_folders.h"

#include "common/refusal.h"
#include "common/setup_log.h"
#include "common/strings.h"
#include "files/staged_files.h"
#include "platform/api.h"

namespace {

// Held folders may be read and written in, never renamed or deleted.
constexpr DWORD kShareAllButDeletion = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The link itself, never what it points to.
constexpr DWORD kOpenTheNameItself = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

const char16_t* NameOf(ProductFolder folder) {
  return folder == ProductFolder::Program ? kProgramFolderName : kStagedFolderName;
}

bool IsNotFound(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// The handle's final path, every link resolved.
DWORD FinalPathOf(HANDLE handle, char16_t (&path)[kFinalPathCapacity]) {
  const DWORD length =
      plat::GetFinalPathNameByHandleW(handle, path, kFinalPathCapacity, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0) return plat::GetLastError();
  return length < kFinalPathCapacity ? ERROR_SUCCESS : ERROR_FILENAME_EXCED_RANGE;
}

// Whether path is folder\name, as the system compares names.
bool IsDirectlyIn(const char16_t* path, const char16_t* folder, const char16_t* name) {
  const std::size_t folderLength = TextLength(folder);
  return plat::CompareStringOrdinal(path, static_cast<int>(folderLength), folder, static_cast<int>(folderLength),
                                    TRUE) == CSTR_EQUAL &&
         path[folderLength] == u'\\' &&
         plat::CompareStringOrdinal(path + folderLength + 1, -1, name, -1, TRUE) == CSTR_EQUAL;
}

DWORD Refuse(const char16_t* path, const char16_t* reason, DWORD error) {
  ReportRefusal(path, reason);
  return error;
}

// Opens a name itself for a look at it; nothing is refused by its holders.
DWORD OpenName(const char16_t* path, DWORD share, plat::UniqueFile* opened, BY_HANDLE_FILE_INFORMATION* information) {
  HANDLE handle = plat::CreateFileW(path, FILE_READ_ATTRIBUTES, share, OPEN_EXISTING, kOpenTheNameItself);
  if (handle == INVALID_HANDLE_VALUE) return plat::GetLastError();
  opened->reset(handle);
  if (!plat::GetFileInformationByHandle(handle, information)) return plat::GetLastError();
  return ERROR_SUCCESS;
}

}  // namespace

DWORD ProductFolders::Open(const char16_t* appPath) {
  if (appPath == nullptr || appPath[0] == u'\0') return ERROR_SUCCESS;
  appPath_ = appPath;
  // AppPath itself may be reached through a link; it is resolved once, here.
  HANDLE handle =
      plat::CreateFileW(appPath, FILE_READ_ATTRIBUTES, kShareAllButDeletion, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = plat::GetLastError();
    LogResult(error, u"%s: not opened to be checked", appPath);
    return IsNotFound(error) ? ERROR_SUCCESS : Refuse(appPath, u"cannot be checked", error);
  }
  appFolder_.handle.reset(handle);
  if (DWORD error = FinalPathOf(handle, appFolder_.finalPath); error != ERROR_SUCCESS)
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
  if (DWORD error = OpenName(path, kShareAllButDeletion, &held.handle, &information); error != ERROR_SUCCESS) {
    held.handle.reset();
    held.missing = IsNotFound(error);
    return held.missing ? ERROR_SUCCESS : Refuse(path, u"cannot be checked", error);
  }
  // The name's own attributes too: a handle through a link may show only the
  // target's (Wine opens what a folder link points to).
  const DWORD nameAttributes = plat::GetFileAttributesW(path);
  if (((information.dwFileAttributes | (nameAttributes != INVALID_FILE_ATTRIBUTES ? nameAttributes : 0)) &
       FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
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
    if (DWORD error = OpenName(path, kShareAll, &file, &information); error != ERROR_SUCCESS) {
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
