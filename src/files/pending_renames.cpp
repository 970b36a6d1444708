#include "files/pending_renames.h"

#include "common/strings.h"
#include "files/staged_files.h"
#include "platform/handles.h"

namespace {

constexpr char16_t kSessionManagerKey[] = u"System\\CurrentControlSet\\Control\\Session Manager";
constexpr char16_t kPendingValue[] = u"PendingFileRenameOperations";

// Characters of the longest list handled (2 MiB); a longer one is left as it
// is. Lists grow long after large updates, so the buffer is static storage
// rather than stack.
constexpr DWORD kListCapacity = 1u << 20;

struct InstalledPaths {
  char16_t paths[kStagedFileCount][kPathCapacity];
  int count = 0;
};

// The list holds paths as Windows completed them when they were scheduled
// ("/" as "\", no doubled or trailing separators, no "." or ".."), so the
// installed paths are completed the same way before they are compared. A
// path the system cannot complete is compared as composed.
void ComposeInstalledPaths(const char16_t* appPath, InstalledPaths* installed) {
  for (const char16_t* name : StagedFileSet) {
    char16_t* path = installed->paths[installed->count];
    if (!ComposeProductPath(installed->paths[installed->count], appPath, u"program", name)) continue;
    char16_t full[kPathCapacity];
    const DWORD length = plat::GetFullPathNameW(path, kPathCapacity, full);
    if (length != 0 && length < kPathCapacity) StringCopy(path, kPathCapacity, full);
    ++installed->count;
  }
}

// The list names files by object-manager paths ("\??\C:\...",
// "\??\UNC\server\share\..."), and an installer may store AppPath with the
// "\\?\" prefix or as a network path. Each form is reduced to the path after
// its prefix, and whether that names a network share.
struct PlainPath {
  const char16_t* text;
  bool network;
};

bool StartsWith(const char16_t* text, const char16_t* prefix) {
  while (*prefix != u'\0' && FoldCase(*text) == FoldCase(*prefix)) ++text, ++prefix;
  return *prefix == u'\0';
}

PlainPath PlainFormOf(const char16_t* path) {
  if (StartsWith(path, u"\\??\\") || StartsWith(path, u"\\\\?\\")) {
    path += 4;
    if (StartsWith(path, u"UNC\\")) return {path + 4, true};
    return {path, false};
  }
  if (StartsWith(path, u"\\\\")) return {path + 2, true};
  return {path, false};
}

bool SamePath(const char16_t* a, const char16_t* b) {
  const PlainPath x = PlainFormOf(a);
  const PlainPath y = PlainFormOf(b);
  return x.network == y.network && TextEqualNoCase(x.text, y.text);
}

bool NamesInstalledFile(const InstalledPaths& installed, const char16_t* entryPath) {
  for (int i = 0; i < installed.count; ++i)
    if (SamePath(entryPath, installed.paths[i])) return true;
  return false;
}

// An empty target is a deletion; a target may carry "!" for replace-existing.
bool IsStale(const InstalledPaths& installed, const char16_t* source, const char16_t* target) {
  if (target[0] == u'\0') return NamesInstalledFile(installed, source);
  return NamesInstalledFile(installed, target[0] == u'!' ? target + 1 : target);
}

// Index just past the NUL that ends the string starting at `at`; 0 when the
// list ends first.
DWORD PastString(const char16_t* list, DWORD length, DWORD at) {
  while (at < length && list[at] != u'\0') ++at;
  return at < length ? at + 1 : 0;
}

struct Filtered {
  DWORD length = 0;  // characters kept, the closing empty string included
  int keptEntries = 0;
  bool withdrewAny = false;
};

// Walks the (source, target) pairs and moves those that stay to the front,
// unchanged and in order. False when the list is not a run of pairs ended by
// an empty string or by the end of the data.
bool FilterList(char16_t* list, DWORD length, const InstalledPaths& installed, Filtered* result) {
  DWORD read = 0;
  DWORD write = 0;
  while (read < length) {
    if (list[read] == u'\0') {
      if (read + 1 != length) return false;
      list[write++] = u'\0';
      break;
    }
    DWORD target = PastString(list, length, read);
    if (target == 0) return false;
    DWORD next = PastString(list, length, target);
    if (next == 0) return false;
    if (IsStale(installed, list + read, list + target)) {
      result->withdrewAny = true;
    } else {
      for (DWORD i = read; i < next; ++i) list[write++] = list[i];
      ++result->keptEntries;
    }
    read = next;
  }
  result->length = write;
  return true;
}

}  // namespace

void WithdrawStaleOperations(const char16_t* appPath) {
  InstalledPaths installed;
  ComposeInstalledPaths(appPath, &installed);
  if (installed.count == 0) return;

  // A user without write access to the list has nothing to withdraw.
  plat::UniqueKey key;
  if (plat::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, key.put()) !=
      ERROR_SUCCESS)
    return;

  static char16_t list[kListCapacity];
  DWORD bytes = sizeof list;
  DWORD type = REG_NONE;
  if (plat::RegQueryValueExW(key.get(), kPendingValue, &type, list, &bytes) != ERROR_SUCCESS) return;
  if (type != REG_MULTI_SZ || bytes % 2 != 0) return;

  Filtered filtered;
  if (!FilterList(list, bytes / 2, installed, &filtered) || !filtered.withdrewAny) return;
  // Other tools take the value's mere presence as a pending restart.
  if (filtered.keptEntries == 0) {
    plat::RegDeleteValueW(key.get(), kPendingValue);
    return;
  }
  plat::RegSetValueExW(key.get(), kPendingValue, REG_MULTI_SZ, list, filtered.length * 2);
}
