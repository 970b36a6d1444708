#include "files/pending_renames.h"

#include "common/setup_log.h"
#include "common/strings.h"
#include "files/staged_files.h"
#include "platform/handles.h"

namespace {

constexpr char16_t kSessionManagerKey[] = u"System\\CurrentControlSet\\Control\\Session Manager";
constexpr char16_t kPendingValue[] = u"PendingFileRenameOperations";

// Characters of the longest list handled (2 MiB); a longer one is left as it
// is. Lists grow long after large updates, so the buffer is static storage
// rather than stack, with room for a closing empty string the list lacked.
constexpr DWORD kListCapacity = 1u << 20;
char16_t list[kListCapacity + 1];

constexpr char16_t kNtPrefix[] = u"\\??\\";
constexpr char16_t kNtNetworkPrefix[] = u"\\??\\UNC\\";
constexpr int kNtPrefixLength = 4;
constexpr int kNtNetworkPrefixLength = 8;

enum class Withdraw { Nothing, OperationsOnPath };

// A path as MoveFileExW records it in the list: "\??\" and the completed
// path, "\??\UNC\server\..." for a network path. A "\\?\" path is recorded as
// given, without completion: completing it could name another folder.
struct RecordedPath {
  char16_t text[kNtNetworkPrefixLength + kPathCapacity] = {};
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
  char16_t full[kPathCapacity];
  const DWORD length = plat::GetFullPathNameW(path, kPathCapacity, full);
  // A path the system cannot complete is compared as composed.
  const char16_t* completed = length != 0 && length < kPathCapacity ? full : path;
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

// Index just past the NUL that ends the string starting at `at`; 0 when the
// list ends first.
DWORD PastString(DWORD length, DWORD at) {
  while (at < length && list[at] != u'\0') ++at;
  return at < length ? at + 1 : 0;
}

struct Filtered {
  DWORD length = 0;  // characters kept, the closing empty string included
  int keptEntries = 0;
  int withdrawnEntries = 0;
  bool wasTerminated = false;
};

// Walks the (source, target) pairs and moves those that stay to the front,
// unchanged and in order, then closes the list with its empty string. False
// when the list is not a run of pairs ended by an empty string or by the end
// of the data.
bool FilterList(DWORD length, Withdraw which, const RecordedPath* path, Filtered* result) {
  DWORD read = 0;
  DWORD write = 0;
  while (read < length) {
    if (list[read] == u'\0') {
      if (read + 1 != length) return false;
      result->wasTerminated = true;
      break;
    }
    const DWORD target = PastString(length, read);
    if (target == 0) return false;
    const DWORD next = PastString(length, target);
    if (next == 0) return false;
    const int sourceLength = static_cast<int>(target - read - 1);
    const int targetLength = static_cast<int>(next - target - 1);
    if (Withdrawn(which, path, list + read, sourceLength, list + target, targetLength)) {
      ++result->withdrawnEntries;
    } else {
      for (DWORD i = read; i < next; ++i) list[write++] = list[i];
      ++result->keptEntries;
    }
    read = next;
  }
  list[write++] = u'\0';
  result->length = write;
  return true;
}

// installedPath is completed only once there is a list to compare it with.
void Rewrite(Withdraw which, const char16_t* installedPath) {
  // A user without write access to the list has nothing to withdraw.
  plat::UniqueKey key;
  const LSTATUS opened =
      plat::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, key.put());
  if (opened != ERROR_SUCCESS) {
    LogResult(opened, u"restart-time list: key not opened for writing, nothing withdrawn");
    return;
  }

  DWORD bytes = kListCapacity * sizeof(char16_t);
  DWORD type = REG_NONE;
  const LSTATUS read = plat::RegQueryValueExW(key.get(), kPendingValue, &type, list, &bytes);
  // No list is the usual case and not worth a line.
  if (read != ERROR_SUCCESS && read != ERROR_FILE_NOT_FOUND) LogResult(read, u"restart-time list: not read");
  if (read != ERROR_SUCCESS) return;
  if (type != REG_MULTI_SZ || bytes % 2 != 0 || bytes > kListCapacity * sizeof(char16_t)) {
    Log(u"restart-time list: type %lu, %lu bytes: not a list, left as it is", type, bytes);
    return;
  }

  RecordedPath path;
  if (which != Withdraw::Nothing && bytes != 0) RecordedFormOf(installedPath, &path);
  Filtered filtered;
  if (!FilterList(bytes / 2, which, &path, &filtered)) {
    Log(u"restart-time list: not a list of pairs, left as it is");
    return;
  }
  const bool unterminated = filtered.keptEntries != 0 && !filtered.wasTerminated;
  if (filtered.withdrawnEntries == 0 && !(which == Withdraw::Nothing && unterminated)) return;
  if (filtered.withdrawnEntries != 0)
    Log(u"restart-time list: %i entries on %s withdrawn, %i kept as other programs'", filtered.withdrawnEntries,
        installedPath, filtered.keptEntries);
  else
    Log(u"restart-time list: %i entries kept, the closing empty string added", filtered.keptEntries);
  // Other tools take the value's mere presence as a pending restart.
  if (filtered.keptEntries == 0) {
    const LSTATUS deleted = plat::RegDeleteValueW(key.get(), kPendingValue);
    LogResult(deleted, u"restart-time list: value deleted");
    return;
  }
  const LSTATUS rewritten =
      plat::RegSetValueExW(key.get(), kPendingValue, REG_MULTI_SZ, list, filtered.length * sizeof(char16_t));
  LogResult(rewritten, u"restart-time list: rewritten");
}

}  // namespace

void WithdrawPendingOperationsOn(const char16_t* installedPath) {
  if (installedPath == nullptr || installedPath[0] == u'\0') return;
  Rewrite(Withdraw::OperationsOnPath, installedPath);
}

void TerminatePendingList() { Rewrite(Withdraw::Nothing, nullptr); }
