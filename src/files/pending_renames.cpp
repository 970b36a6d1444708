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
// The entries this run withdrew, in their order and form, so that a run that
// rolls back can put them back; never more than the list held.
char16_t withdrawnEntries[kListCapacity + 3];
DWORD withdrawnLength = 0;

constexpr char16_t kNtPrefix[] = u"\\??\\";
constexpr char16_t kNtNetworkPrefix[] = u"\\??\\UNC\\";
constexpr int kNtPrefixLength = 4;
constexpr int kNtNetworkPrefixLength = 8;

enum class Withdraw { Nothing, OperationsOnPaths };

// A path as MoveFileExW records it in the list: "\??\" and the completed
// path, "\??\UNC\server\..." for a network path. A "\\?\" path is recorded as
// given, without completion: completing it could name another folder.
struct RecordedPath {
  char16_t text[kNtNetworkPrefixLength + kFinalPathCapacity] = {};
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
  char16_t full[kFinalPathCapacity];
  const DWORD length = plat::GetFullPathNameW(path, kFinalPathCapacity, full);
  // A path the system cannot complete is compared as composed.
  const char16_t* completed = length != 0 && length < kFinalPathCapacity ? full : path;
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

// The paths whose pending operations are withdrawn.
struct WithdrawnPaths {
  RecordedPath paths[kLibraryCount];
  int count = 0;
};

// An empty target is a deletion; a target may carry "!" for replace-existing.
bool Withdrawn(Withdraw which, const WithdrawnPaths* paths, const char16_t* source, int sourceLength,
               const char16_t* target, int targetLength) {
  if (which == Withdraw::Nothing) return false;
  for (int i = 0; i < paths->count; ++i) {
    const RecordedPath& path = paths->paths[i];
    if (targetLength == 0   ? Names(path, source, sourceLength)
        : target[0] == u'!' ? Names(path, target + 1, targetLength - 1)
                            : Names(path, target, targetLength))
      return true;
  }
  return false;
}

void KeepWithdrawn(const char16_t* text, DWORD length) {
  for (DWORD i = 0; i < length && withdrawnLength < kListCapacity; ++i) withdrawnEntries[withdrawnLength++] = text[i];
  if (withdrawnLength < kListCapacity) withdrawnEntries[withdrawnLength++] = u'\0';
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
void FilterList(DWORD length, Withdraw which, const WithdrawnPaths* paths, Filtered* result) {
  DWORD read = 0;
  DWORD write = 0;
  while (read < length && list[read] != u'\0') {
    const DWORD sourceEnd = EndOfString(length, read);
    const DWORD target = sourceEnd < length ? sourceEnd + 1 : length;
    const DWORD targetEnd = EndOfString(length, target);
    if (targetEnd == length) result->completed = true;
    const int sourceLength = static_cast<int>(sourceEnd - read);
    const int targetLength = static_cast<int>(targetEnd - target);
    if (Withdrawn(which, paths, list + read, sourceLength, list + target, targetLength)) {
      ++result->withdrawnEntries;
      KeepWithdrawn(list + read, sourceEnd - read);
      KeepWithdrawn(list + target, targetEnd - target);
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

// The list read and brought to the form the system reads, with `length`
// characters before its closing empty string, ready for entries to be
// appended there. ERROR_SUCCESS, or why nothing can be appended.
struct ListForAppend {
  plat::UniqueKey key;
  DWORD length = 0;
  bool completed = false;  // the stored list lacked part of that form
  int entries = 0;
};

DWORD ReadListForAppend(ListForAppend* read) {
  DWORD characters = 0;
  DWORD error = ERROR_SUCCESS;
  if (!ReadList(&read->key, &characters, &error)) {
    if (error != ERROR_FILE_NOT_FOUND) return error;
    // No list yet; the key is made as MoveFileExW makes it.
    if (!read->key)
      return plat::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, REG_OPTION_NON_VOLATILE,
                                   KEY_QUERY_VALUE | KEY_SET_VALUE, read->key.put());
    return ERROR_SUCCESS;
  }
  Filtered filtered;
  FilterList(characters, Withdraw::Nothing, nullptr, &filtered);
  if (filtered.deadStrings) {
    Log(u"restart-time list: strings after its closing empty string: nothing can be appended");
    return ERROR_INVALID_DATA;
  }
  read->length = filtered.length - 1;
  read->completed = characters != 0 && filtered.completed;
  read->entries = filtered.keptEntries;
  return ERROR_SUCCESS;
}

bool AppendString(DWORD* length, const char16_t* prefix, const char16_t* text) {
  for (const char16_t* part : {prefix, text})
    for (; *part != u'\0'; ++part) {
      if (*length + 2 > kListCapacity) return false;
      list[(*length)++] = *part;
    }
  list[(*length)++] = u'\0';
  return true;
}

// Closes the list after what was appended, writes it in one value and flushes
// it: a power loss leaves either none of the appended entries or all of them.
DWORD WriteAppended(const ListForAppend& read, DWORD length) {
  list[length++] = u'\0';
  DWORD error = plat::RegSetValueExW(read.key.get(), kPendingValue, REG_MULTI_SZ, list, length * sizeof(char16_t));
  LogResult(error, u"restart-time list: written");
  if (error != ERROR_SUCCESS) return error;
  error = plat::RegFlushKey(read.key.get());
  LogResult(error, u"restart-time list: flushed to disk");
  return error;
}

}  // namespace

void WithdrawPendingOperationsOn(const char16_t* const* installedPaths, int count) {
  withdrawnLength = 0;
  bool anyPath = false;
  for (int i = 0; i < count; ++i) anyPath = anyPath || (installedPaths[i] != nullptr && installedPaths[i][0] != u'\0');
  if (!anyPath) return;
  // A user without write access to the list has nothing to withdraw; a list
  // that cannot be read is left as it is.
  plat::UniqueKey key;
  DWORD characters = 0;
  DWORD error = ERROR_SUCCESS;
  if (!ReadList(&key, &characters, &error) || characters == 0) return;

  // The paths are completed only once there is a list to compare them with.
  static WithdrawnPaths paths;
  paths.count = 0;
  for (int i = 0; i < count && paths.count < kLibraryCount; ++i)
    if (installedPaths[i] != nullptr && installedPaths[i][0] != u'\0')
      RecordedFormOf(installedPaths[i], &paths.paths[paths.count++]);
  Filtered filtered;
  FilterList(characters, Withdraw::OperationsOnPaths, &paths, &filtered);
  if (filtered.withdrawnEntries == 0) return;
  Log(u"restart-time list: %i entries on the libraries withdrawn, %i kept as other programs'",
      filtered.withdrawnEntries, filtered.keptEntries);
  if (WriteList(key.get(), filtered) != ERROR_SUCCESS) {
    withdrawnLength = 0;
    return;
  }
  // The moves or deletions this withdrawal protects reach the disk at once,
  // the registry only when the system gets to it: a power loss in between
  // would bring the entries back for the restart to undo the new state.
  const LSTATUS flushed = plat::RegFlushKey(key.get());
  LogResult(flushed, u"restart-time list: flushed to disk");
}

void PutBackWithdrawnOperations() {
  if (withdrawnLength == 0) return;
  ListForAppend read;
  DWORD error = ReadListForAppend(&read);
  DWORD length = read.length;
  for (DWORD i = 0; error == ERROR_SUCCESS && i < withdrawnLength; ++i) {
    if (length + 2 > kListCapacity) {
      error = ERROR_INSUFFICIENT_BUFFER;
      break;
    }
    list[length++] = withdrawnEntries[i];
  }
  if (error == ERROR_SUCCESS) error = WriteAppended(read, length);
  LogResult(error, u"restart-time list: the entries withdrawn put back");
  if (error == ERROR_SUCCESS) withdrawnLength = 0;
}

DWORD ScheduleMovesAtRestart(const char16_t* const* sources, const char16_t* const* targets, int count) {
  ListForAppend read;
  if (DWORD error = ReadListForAppend(&read); error != ERROR_SUCCESS) return error;
  DWORD length = read.length;
  for (int i = 0; i < count; ++i) {
    RecordedPath source, target;
    RecordedFormOf(sources[i], &source);
    RecordedFormOf(targets[i], &target);
    // "!" asks the system to replace what the target holds.
    if (!AppendString(&length, u"", source.text) || !AppendString(&length, u"!", target.text))
      return ERROR_INSUFFICIENT_BUFFER;
    Log(u"%s: to be replaced by %s at the next restart", targets[i], sources[i]);
  }
  return WriteAppended(read, length);
}

bool DeletionPendingOf(const char16_t* path) {
  plat::UniqueKey key;
  DWORD characters = 0;
  DWORD error = ERROR_SUCCESS;
  if (!ReadList(&key, &characters, &error) || characters == 0) return false;
  RecordedPath recorded;
  RecordedFormOf(path, &recorded);
  for (DWORD at = 0; at < characters && list[at] != u'\0';) {
    const DWORD sourceEnd = EndOfString(characters, at);
    const DWORD target = sourceEnd < characters ? sourceEnd + 1 : characters;
    const DWORD targetEnd = EndOfString(characters, target);
    if (targetEnd == target && Names(recorded, list + at, static_cast<int>(sourceEnd - at))) return true;
    at = targetEnd < characters ? targetEnd + 1 : characters;
  }
  return false;
}

bool PreparePendingListForAppend() {
  ListForAppend read;
  DWORD error = ReadListForAppend(&read);
  if (error == ERROR_SUCCESS && read.completed) {
    Log(u"restart-time list: %i entries kept, brought to the form the system reads", read.entries);
    Filtered filtered;
    filtered.length = read.length + 1;
    filtered.keptEntries = read.entries;
    error = WriteList(read.key.get(), filtered);
  }
  if (error == ERROR_SUCCESS) return true;
  plat::SetLastError(error);
  return false;
}
