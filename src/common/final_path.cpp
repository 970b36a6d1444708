#include "common/final_path.h"

#include "common/strings.h"
#include "platform/api.h"

namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsDriveLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// Index of the first component after the root: "X:\" of a drive, or "\\" of
// a network path followed by its server and share, which must both be
// named; 0 for anything else. Relative and drive-relative paths name a folder
// that depends on the current directory; "\\?\", "\\.\" and "\??\" reach
// devices or skip the system's completion of the path.
int PlainRootLength(const char16_t* path) {
  if (IsDriveLetter(path[0]) && path[1] == u':' && IsSeparator(path[2])) return 3;
  if (!IsSeparator(path[0]) || !IsSeparator(path[1])) return 0;
  int at = 2;
  if ((path[at] == u'?' || path[at] == u'.') && (path[at + 1] == u'\0' || IsSeparator(path[at + 1]))) return 0;
  for (int part = 0; part < 2; ++part) {
    const int start = at;
    while (path[at] != u'\0' && !IsSeparator(path[at])) ++at;
    if (at == start) return 0;
    if (part == 0 && path[at] == u'\0') return 0;
    if (path[at] != u'\0') ++at;
  }
  return 2;  // server and share are checked as components too
}

bool SameName(const char16_t* a, int aChars, const char16_t* b, int bChars) {
  return plat::CompareStringOrdinal(a, aChars, b, bChars, TRUE) == CSTR_EQUAL;
}

}  // namespace

bool IsPlainFolderPath(const char16_t* path) {
  const int root = PlainRootLength(path);
  if (root == 0) return false;
  int start = root;
  for (int i = root;; ++i) {
    const char16_t c = path[i];
    if (c == u':') return false;  // a stream of the file, not a folder
    if (c != u'\0' && !IsSeparator(c)) continue;
    // Windows drops a trailing dot or blank and resolves "." and "..", so such
    // a component would name another folder than the one stored.
    if (i > start && (path[i - 1] == u'.' || path[i - 1] == u' ')) return false;
    if (c == u'\0') return true;
    start = i + 1;
  }
}

DWORD OpenNameItself(const char16_t* path, DWORD share, plat::UniqueFile* opened,
                     BY_HANDLE_FILE_INFORMATION* information) {
  opened->reset(plat::CreateFileW(path, FILE_READ_ATTRIBUTES, share, OPEN_EXISTING, kOpenTheNameItself));
  if (!*opened) return plat::GetLastError();
  if (!plat::GetFileInformationByHandle(opened->get(), information)) return plat::GetLastError();
  return ERROR_SUCCESS;
}

DWORD FinalPathOf(HANDLE handle, char16_t (&path)[kFinalPathCapacity]) {
  const DWORD length =
      plat::GetFinalPathNameByHandleW(handle, path, kFinalPathCapacity, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (length == 0) return plat::GetLastError();
  return length < kFinalPathCapacity ? ERROR_SUCCESS : ERROR_FILENAME_EXCED_RANGE;
}

bool NameIsLink(const char16_t* path, DWORD handleAttributes) {
  const DWORD nameAttributes = plat::GetFileAttributesW(path);
  const DWORD attributes = handleAttributes | (nameAttributes != INVALID_FILE_ATTRIBUTES ? nameAttributes : 0);
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

const char16_t* NameDirectlyIn(const char16_t* path, const char16_t* folder) {
  std::size_t folderLength = TextLength(folder);
  if (folderLength > 0 && folder[folderLength - 1] == u'\\') --folderLength;  // the root of a drive
  const char16_t* name = path;
  for (const char16_t* c = path; *c != u'\0'; ++c)
    if (*c == u'\\') name = c + 1;
  if (name == path) return nullptr;
  const auto parentLength = static_cast<std::size_t>(name - path) - 1;
  if (parentLength != folderLength ||
      !SameName(path, static_cast<int>(parentLength), folder, static_cast<int>(folderLength)))
    return nullptr;
  return name;
}

bool IsDirectlyIn(const char16_t* path, const char16_t* folder, const char16_t* name) {
  const char16_t* found = NameDirectlyIn(path, folder);
  return found != nullptr && SameName(found, -1, name, -1);
}
