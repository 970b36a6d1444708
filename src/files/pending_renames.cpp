#include "files/pending_renames.h"

#include "common/product_layout.h"
#include "common/setup_log.h"
#include "common/strings.h"
#include "platform/handles.h"

namespace {

constexpr char16_t kSessionManagerKey[] = u"System\\CurrentControlSet\\Control\\Session Manager";
constexpr char16_t kPendingValue[] = u"PendingFileRenameOperations";

// Characters of the longest list handled (2 MiB); a longer one is left as it
// is. Lists grow long after large updates, so the buffer is static storage
// rather than stack, with room for what completes a list: a last string's
// NUL, a lone source's empty target and the closing empty string.
constexpr DWORD kListCapacity = 1u << 20;
char16_t list[kListCapacity + 3];

constexpr char16_t kNtPrefix[] = u"\\??\\";
constexpr char16_t kNtNetworkPrefix[] = u"\\??\\UNC\\";
constexpr int kNtPrefixLength = 4;
constexpr int kNtNetworkPrefixLength = 8;

enum class Withdraw { Nothing, OperationsOnPath };

// A path as MoveFileExW records it in the list: "\??\" and the completed
// path, "\??\UNC\server\..." for a network path. A "\\?\" path is recorded as
// given, without completion: completing it could name another folder.
struct RecordedPath {
  char16_t text[kNtNetworkPrefixLength + kProductPathCapacity] = {};
  int length = 0;
  bool network = false;
};

bool SameName(const char16_t* a, int aLength, const char16_t* b, int bLength) {
  return aLength == bLength && plat::CompareStringOrdinal(a, aLength, b, bLength, TRUE) == CSTR_EQUAL;
}

void Append(RecordedPath* path, const char16_t* text) {
  constexpr int kCapacity = sizeof path->text / sizeof path->text[0];
  while (*text != u'\0' && path->length + 1 < kCapacity) path->text[path->length++] = *text++;
  path->text[path->length] = u'\0';
}

void RecordedFormOf(const char16_t* path, RecordedPath* recorded) {
  recorded->length = 0;
  if (TextStartsWith(path, u"\\\\?\\")) {
    Append(recorded, kNtPrefix);
    Append(recorded, path + 4);
    recorded->network = TextLength(path + 4) >= 4 && SameName(path + 4, 4, u"UNC\\", 4);
    return;
  }
  char16_t full[kProductPathCapacity];
  const DWORD length = plat::GetFullPathNameW(path, kProductPathCapacity, full);
  // A path the system cannot complete is compared as composed.
  const char16_t* completed = length != 0 && length < kProductPathCapacity ? full : path;
  if (TextStartsWith(completed, u"\\\\.\\")) {
    Append(recorded, kNtPrefix);
    Append(recorded, completed + 4);
  } else if (TextStartsWith(completed, u"\\\\")) {
    Append(recorded, kNtNetworkPrefix);
    Append(recorded, completed + 2);
    recorded->network = true;
  } else {
    Append(recorded, kNtPrefix);
    Append(recorded, completed);
  }
}

// Entries are written "\??\...", and by some tools "\\?\..." or as plain
// local or network paths; each form is compared with its part of the
// recorded path.
bool Names(const RecordedPath& path, const char16_t* entry, int length) {
  if (TextStartsWith(entry, kNtPrefix) || TextStartsWith(entry, u"\\\\?\\"))
    return SameName(entry + 4, length - 4, path.text + kNtPrefixLength, path.length - kNtPrefixLength);
  if (TextStartsWith(entry, u"\\\\"))
    return path.network &&
           SameName(entry + 2, length - 2, path.text + kNtNetworkPrefixLength, path.length - kNtNetworkPrefixLength);
  return !path.network && SameName(entry, length, path.text + kNtPrefixLength, path.length - kNtPrefixLength);
}

// An empty target is a deletion; a target may carry "!" for replace-existing.
bool Withdrawn(Withdraw which, const RecordedPath* path, const char16_t* source, int sourceLength,
               const char16_t* target, int targetLength) {
  if (which == Withdraw::Nothing) return false;
  if (targetLength == 0) return Names(*path, source, sourceLength);
  if (target[0] == u'!') return Names(*path, target + 1, targetLength - 1);
  return Names(*path, target, targetLength);
}

// Index of the NUL that ends the string starting at `at`, or `length` when
// the data ends first.
DWORD EndOfString(DWORD length, DWORD at) {
  while (at < length && list[at] != u'\0') ++at;
  return at;
}

struct Filtered {
  DWORD length = 0;  // characters kept, the closing empty string included
  int keptEntries = 0;
  int withdrawnEntries = 0;
  bool completed = false;    // the stored list lacked part of the form the system reads
  bool deadStrings = false;  // strings after the closing one, which the system never reads
};

// The system reads the list two strings at a time, source then target, up to
// an empty source; a target missing at the end of the data reads as empty (a
// deletion), and a last string without its NUL reads to the end of the data.
// Windows drops the list's last NUL before it appends, so only a list in
// exactly that form, each string with its NUL and one closing empty string,
// takes an appended entry as a pair of its own.
//
// Moves the pairs that stay to the front, unchanged and in order, each with
// its NUL and a lone last source with its empty target, then closes the list.
// Empty strings after the closing one are dropped; other strings there are
// kept where they stand, after it, and reported as dead.
void FilterList(DWORD length, Withdraw which, const RecordedPath* path, Filtered* result) {
  DWORD read = 0;
  DWORD write = 0;
  while (read < length && list[read] != u'\0') {
    const DWORD sourceEnd = EndOfString(length, read);
    const DWORD target = sourceEnd < length ? sourceEnd + 1 : length;
    const DWORD targetEnd = EndOfString(length, target);
    if (targetEnd == length) result->completed = true;
    const int sourceLength = static_cast<int>(sourceEnd - read);
    const int targetLength = static_cast<int>(targetEnd - target);
    if (Withdrawn(which, path, list + read, sourceLength, list + target, targetLength)) {
      ++result->withdrawnEntries;
    } else {
      for (DWORD i = read; i < sourceEnd; ++i) list[write++] = list[i];
      list[write++] = u'\0';
      for (DWORD i = target; i < targetEnd; ++i) list[write++] = list[i];
      list[write++] = u'\0';
      ++result->keptEntries;
    }
    read = targetEnd < length ? targetEnd + 1 : length;
  }
  if (read == length) result->completed = true;  // no closing empty string
  list[write++] = u'\0';
  const DWORD tail = read + 1;
  DWORD firstText = tail;
  while (firstText < length && list[firstText] == u'\0') ++firstText;
  if (firstText < length) {
    result->deadStrings = true;
    for (DWORD i = tail; i < length; ++i) list[write++] = list[i];
  } else if (tail < length) {
    result->completed = true;
  }
  result->length = write;
}

// Opens the list's key for reading and writing and reads the list into
// `list`. False when there is no list or it cannot be used, with the reason
// in *error (ERROR_FILE_NOT_FOUND when there is no list at all).
bool ReadList(plat::UniqueKey* key, DWORD* characters, DWORD* error) {
  *error = plat::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, key->put());
  if (*error != ERROR_SUCCESS) {
    LogResult(*error, u"restart-time list: key not opened for writing");
    return false;
  }
  DWORD bytes = kListCapacity * sizeof(char16_t);
  DWORD type = REG_NONE;
  *error = plat::RegQueryValueExW(key->get(), kPendingValue, &type, list, &bytes);
  // No list is the usual case and not worth a line.
  if (*error == ERROR_FILE_NOT_FOUND) return false;
  if (*error != ERROR_SUCCESS) {
    LogResult(*error, u"restart-time list: not read");
    return false;
  }
  if (type != REG_MULTI_SZ || bytes % 2 != 0 || bytes > kListCapacity * sizeof(char16_t)) {
    Log(u"restart-time list: type %lu, %lu bytes: not a list, left as it is", type, bytes);
    *error = ERROR_INVALID_DATA;
    return false;
  }
  *characters = bytes / 2;
  return true;
}

// Writes the filtered list back. A list with nothing left goes: other tools
// take the value's mere presence as a pending restart.
LSTATUS WriteList(HKEY key, const Filtered& filtered) {
  if (filtered.keptEntries == 0 && !filtered.deadStrings) {
    const LSTATUS deleted = plat::RegDeleteValueW(key, kPendingValue);
    LogResult(deleted, u"restart-time list: value deleted");
    return deleted;
  }
  const LSTATUS rewritten =
      plat::RegSetValueExW(key, kPendingValue, REG_MULTI_SZ, list, filtered.length * sizeof(char16_t));
  LogResult(rewritten, u"restart-time list: rewritten");
  return rewritten;
}

}  // namespace

void WithdrawPendingOperationsOn(const char16_t* installedPath) {
  if (installedPath == nullptr || installedPath[0] == u'\0') return;
  // A user without write access to the list has nothing to withdraw; a list
  // that cannot be read is left as it is.
  plat::UniqueKey key;
  DWORD characters = 0;
  DWORD error = ERROR_SUCCESS;
  if (!ReadList(&key, &characters, &error)) return;

  // installedPath is completed only once there is a list to compare it with.
  RecordedPath path;
  if (characters != 0) RecordedFormOf(installedPath, &path);
  Filtered filtered;
  FilterList(characters, Withdraw::OperationsOnPath, &path, &filtered);
  if (filtered.withdrawnEntries == 0) return;
  Log(u"restart-time list: %i entries on %s withdrawn, %i kept as other programs'", filtered.withdrawnEntries,
      installedPath, filtered.keptEntries);
  if (WriteList(key.get(), filtered) != ERROR_SUCCESS) return;
  // The move or deletion this withdrawal protects reaches the disk at once,
  // the registry only when the system gets to it: a power loss in between
  // would bring the entry back for the restart to undo the new state.
  const LSTATUS flushed = plat::RegFlushKey(key.get());
  LogResult(flushed, u"restart-time list: flushed to disk");
}

bool PreparePendingListForAppend() {
  plat::UniqueKey key;
  DWORD characters = 0;
  DWORD error = ERROR_SUCCESS;
  if (!ReadList(&key, &characters, &error)) {
    if (error == ERROR_FILE_NOT_FOUND) return true;
    plat::SetLastError(error);
    return false;
  }
  Filtered filtered;
  FilterList(characters, Withdraw::Nothing, nullptr, &filtered);
  if (filtered.deadStrings) {
    Log(u"restart-time list: strings after its closing empty string: nothing can be appended");
    plat::SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  if (characters == 0 || !filtered.completed) return true;
  Log(u"restart-time list: %i entries kept, brought to the form the system reads", filtered.keptEntries);
  const LSTATUS written = WriteList(key.get(), filtered);
  if (written == ERROR_SUCCESS) return true;
  plat::SetLastError(written);
  return false;
}
