#include "platform/sim/restart_list.h"

#include <algorithm>
#include <cstring>

#include "platform/sim/files.h"
#include "platform/sim/names.h"
#include "platform/sim/paths.h"
#include "platform/sim/registry.h"

namespace sim {
namespace {

std::u16string SessionManagerRelativePath() { return std::u16string(kSessionManagerPath).substr(5); }

Value* PendingValue(Key* key) {
  if (key == nullptr) return nullptr;
  for (Value& v : key->values)
    if (SameName(v.name, kPendingRenamesValue)) return &v;
  return nullptr;
}

std::u16string Chars(const std::vector<std::uint8_t>& bytes) {
  std::u16string text(bytes.size() / 2, u'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * 2);
  return text;
}

std::vector<std::uint8_t> Bytes(const std::u16string& text) {
  std::vector<std::uint8_t> bytes(text.size() * 2);
  std::memcpy(bytes.data(), text.data(), bytes.size());
  return bytes;
}

}  // namespace

std::optional<std::vector<PendingOperation>> RestartList::Operations() const {
  const Value* value = PendingValue(registry_.Find(registry_.RootOf(HKEY_LOCAL_MACHINE), SessionManagerRelativePath()));
  if (value == nullptr || value->type != REG_MULTI_SZ || value->data.size() % 2 != 0) return std::nullopt;
  std::u16string list = Chars(value->data);
  std::vector<PendingOperation> operations;
  std::size_t at = 0;
  auto next = [&](std::u16string* text) {
    auto end = list.find(u'\0', at);
    if (end == std::u16string::npos) return false;
    *text = list.substr(at, end - at);
    at = end + 1;
    return true;
  };
  while (at < list.size()) {
    if (list[at] == u'\0') {
      if (at + 1 != list.size()) return std::nullopt;
      break;
    }
    PendingOperation operation;
    if (!next(&operation.source) || !next(&operation.target)) return std::nullopt;
    operations.push_back(operation);
  }
  return operations;
}

// As Wine carries the list out when it starts: the value is read whatever
// its type, as strings taken two at a time until an empty source; a target
// that is empty (or missing at the end of the data) means a deletion. Every
// operation that cannot be done is skipped, and the value is removed; one
// whose data is not whole characters is left alone.
void RestartList::CarryOut() {
  Key* key = registry_.Find(registry_.RootOf(HKEY_LOCAL_MACHINE), SessionManagerRelativePath());
  Value* value = PendingValue(key);
  if (value == nullptr || value->data.size() % 2 != 0) return;
  const std::u16string list = Chars(value->data);
  std::size_t at = 0;
  auto next = [&] {
    std::size_t end = std::min(list.find(u'\0', at), list.size());
    std::u16string text = at < list.size() ? list.substr(at, end - at) : std::u16string();
    at = end + 1;
    return text;
  };
  // At boot, as any call, through whatever links the paths hold then.
  for (std::u16string source = next(); !source.empty(); source = next()) {
    const std::u16string target = next();
    if (target.empty()) {
      files_.RemoveAtRestart(PathOfNtPath(source));
      continue;
    }
    const bool replace = target[0] == u'!';
    files_.MoveAtRestart(PathOfNtPath(source), PathOfNtPath(replace ? target.substr(1) : target), replace);
  }
  key->values.erase(key->values.begin() + (value - key->values.data()));
}

// As Windows does: the pair is appended to PendingFileRenameOperations under
// the Session Manager key, "\??\source" then "!\??\target" (replace-existing),
// "\??\target", or the empty string for a deletion; the list ends with an
// empty string.
// Only an administrator may add to the list (MoveFileExW): a process that is
// not elevated is refused before anything is looked at.
DWORD RestartList::Schedule(const char16_t* from, const char16_t* to, DWORD flags, bool elevated) {
  if (from == nullptr || (flags & MOVEFILE_COPY_ALLOWED) != 0) return ERROR_INVALID_PARAMETER;
  if (DWORD refused = files_.Refusal(FileCall::DelayedMove, from)) return refused;
  if (DWORD refused = to != nullptr ? files_.Refusal(FileCall::DelayedMove, to) : 0) return refused;
  if (!elevated) return ERROR_ACCESS_DENIED;
  if (delayedChecksSource && !files_.FileExists(from))
    return files_.ParentExists(from) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  DWORD error = ERROR_SUCCESS;
  Key* key = registry_.FindOrCreate(registry_.RootOf(HKEY_LOCAL_MACHINE), SessionManagerRelativePath(), &error);
  if (key == nullptr || key->denyWrite || key->denyRead) return ERROR_ACCESS_DENIED;

  std::u16string list;
  Value* value = PendingValue(key);
  // Wine adds nothing to a list stored as another type, and fails.
  if (value != nullptr && value->type != REG_MULTI_SZ) return ERROR_INVALID_DATA;
  if (value != nullptr) {
    list = Chars(value->data);
    if (!list.empty() && list.back() == u'\0') list.pop_back();
  }
  list += NtPath(from);
  list += u'\0';
  if (to != nullptr) {
    if ((flags & MOVEFILE_REPLACE_EXISTING) != 0) list += u'!';
    list += NtPath(to);
  }
  list += u'\0';
  list += u'\0';

  if (value != nullptr) {
    value->type = REG_MULTI_SZ;
    value->data = Bytes(list);
  } else {
    key->values.push_back(Value{kPendingRenamesValue, REG_MULTI_SZ, Bytes(list)});
  }
  return ERROR_SUCCESS;
}

}  // namespace sim
