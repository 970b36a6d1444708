#include "files/aside_copies.h"

#include "common/setup_log.h"
#include "common/strings.h"
#include "files/pending_renames.h"
#include "platform/api.h"
#include "platform/handles.h"

namespace {

constexpr char16_t kAsideSuffix[] = u".aside";
constexpr int kRunIdLength = 8;

// The library an aside name belongs to: "<library>.<8 hex digits>.aside",
// the library's name compared as the system compares names; -1 for any other.
int LibraryOfAsideName(const char16_t* name) {
  const int length = static_cast<int>(TextLength(name));
  const int suffixLength = static_cast<int>(TextLength(kAsideSuffix));
  const int libraryLength = length - suffixLength - kRunIdLength - 1;
  if (libraryLength <= 0 || name[libraryLength] != u'.') return -1;
  if (plat::CompareStringOrdinal(name + length - suffixLength, suffixLength, kAsideSuffix, suffixLength, TRUE) !=
      CSTR_EQUAL)
    return -1;
  for (int i = libraryLength + 1; i < libraryLength + 1 + kRunIdLength; ++i) {
    const char16_t c = name[i];
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return -1;
  }
  for (int i = 0; i < kLibraryCount; ++i) {
    const int nameLength = static_cast<int>(TextLength(kLibraryNames[i]));
    if (nameLength == libraryLength &&
        plat::CompareStringOrdinal(name, libraryLength, kLibraryNames[i], nameLength, TRUE) == CSTR_EQUAL)
      return i;
  }
  return -1;
}

}  // namespace

void NewRunId(char16_t (&runId)[9]) {
  UUID uuid{};
  DWORD bits = 0;
  if (plat::UuidCreate(&uuid) == RPC_S_OK) {
    bits = uuid.Data1 ^ (static_cast<DWORD>(uuid.Data2) << 16 | uuid.Data3);
    for (int i = 0; i < 8; ++i) bits ^= static_cast<DWORD>(uuid.Data4[i]) << (8 * (i % 4));
  } else {
    bits = static_cast<DWORD>(plat::GetTickCount64());
  }
  StringPrintf(runId, 9, u"%08lx", static_cast<unsigned long>(bits));
}

void ComposeAsideName(const char16_t* library, const char16_t* runId, char16_t (&name)[kAsideNameCapacity]) {
  StringPrintf(name, kAsideNameCapacity, u"%s.%s%s", library, runId, kAsideSuffix);
}

int FindAsideCopies(const ProductFolders& folders, AsideCopy (&found)[kAsideCopyCapacity]) {
  char16_t pattern[kFinalPathCapacity];
  if (!folders.Compose(ProductFolder::Program, u"*", pattern)) return 0;
  WIN32_FIND_DATAW entry{};
  plat::UniqueSearch search(plat::FindFirstFileW(pattern, &entry));
  if (!search) return 0;
  int count = 0;
  do {
    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    char16_t name[kAsideNameCapacity];
    int length = 0;
    for (; length + 1 < kAsideNameCapacity && entry.cFileName[length] != 0; ++length)
      name[length] = static_cast<char16_t>(entry.cFileName[length]);
    name[length] = u'\0';
    if (entry.cFileName[length] != 0) continue;  // longer than any aside name
    const int library = LibraryOfAsideName(name);
    if (library < 0) continue;
    if (count == kAsideCopyCapacity) {
      Log(u"more than %i aside copies: the others are left for a later run", kAsideCopyCapacity);
      break;
    }
    found[count].library = library;
    StringCopy(found[count].name, kAsideNameCapacity, name);
    ++count;
  } while (plat::FindNextFileW(search.get(), &entry));
  return count;
}

void DeleteAtRestartOrLeave(const char16_t* path, DWORD* rebootRequired) {
  *rebootRequired = 1;
  // A run cut off after it scheduled the deletion left it scheduled.
  if (DeletionPendingOf(path)) {
    Log(u"%s: still loaded by an application, deleted at the next restart as already scheduled", path);
    return;
  }
  if (PreparePendingListForAppend() && plat::MoveFileExW(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
    Log(u"%s: still loaded by an application, deleted at the next restart", path);
    return;
  }
  LogLastError(u"%s: still loaded by an application and not scheduled for deletion: left for the next run", path);
}

void SettleAsideCopies(const ProductFolders& folders, DWORD* rebootRequired) {
  AsideCopy found[kAsideCopyCapacity];
  const int count = FindAsideCopies(folders, found);
  for (int i = 0; i < count; ++i) {
    char16_t aside[kFinalPathCapacity];
    char16_t installed[kFinalPathCapacity];
    if (folders.CheckFile(ProductFolder::Program, found[i].name) != ERROR_SUCCESS ||
        !folders.Compose(ProductFolder::Program, found[i].name, aside) ||
        !folders.Compose(ProductFolder::Program, kLibraryNames[found[i].library], installed))
      continue;
    // Never the only copy of a library: one whose library is missing is that
    // library, set aside by a run that was cut off.
    if (plat::GetFileAttributesW(installed) == INVALID_FILE_ATTRIBUTES &&
        plat::GetLastError() == ERROR_FILE_NOT_FOUND) {
      if (plat::MoveFileExW(aside, installed, 0))
        Log(u"%s: put back as %s", aside, installed);
      else
        LogLastError(u"%s: not put back as %s", aside, installed);
      continue;
    }
    if (plat::DeleteFileW(aside)) {
      Log(u"%s: aside copy of an earlier run deleted", aside);
      continue;
    }
    const DWORD error = plat::GetLastError();
    LogResult(error, u"%s: aside copy of an earlier run not deleted", aside);
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) DeleteAtRestartOrLeave(aside, rebootRequired);
  }
}
