#include "settings/product_values.h"

#include "common/final_path.h"
#include "common/setup_log.h"
#include "common/strings.h"
#include "platform/handles.h"
#include "settings/registry_path.h"

namespace {

// Keeps the byte count (capacity × 2) within 32 bits.
constexpr int kLargestCapacity = 0x3FFFFFFF;

DWORD MultiStringChars(const char16_t* list) {
  if (list[0] == u'\0') return 1;
  DWORD i = 0;
  while (!(list[i] == u'\0' && list[i + 1] == u'\0')) ++i;
  return i + 2;
}

}  // namespace

const char16_t* ProductKeyPath(bool machine) {
  return machine ? u"HKEY_LOCAL_MACHINE\\Software\\Halvorn Software\\Corvane\\"
                 : u"HKEY_CURRENT_USER\\Software\\Halvorn Software\\Corvane\\";
}

bool ReadProductValue(bool machine, const char16_t* name, char16_t* buffer, int* count) {
  int capacity = *count;
  if (capacity < (buffer != nullptr ? 1 : 0) || capacity > kLargestCapacity) return false;
  if (buffer != nullptr) buffer[0] = u'\0';

  const DWORD capacityBytes = static_cast<DWORD>(capacity) * 2;
  DWORD bytes = capacityBytes;
  DWORD type = REG_NONE;
  if (ReadRegistryPathValue(ProductKeyPath(machine), name, buffer, &bytes, &type)) {
    // The count is the platform's word; a buffer is never written past its end.
    int n = static_cast<int>(bytes / 2);
    if (buffer != nullptr && n > capacity) n = capacity;
    if (buffer != nullptr) buffer[n == 0 ? 0 : n - 1] = u'\0';
    *count = n;
    return true;
  }
  if (bytes != capacityBytes) *count = static_cast<int>(bytes / 2);
  if (buffer != nullptr) buffer[0] = u'\0';
  return false;
}

bool WriteProductValue(bool machine, const char16_t* name, const void* data, DWORD type) {
  DWORD bytes = 4;
  if (type == REG_SZ)
    bytes = static_cast<DWORD>(TextLength(static_cast<const char16_t*>(data)) + 1) * 2;
  else if (type == REG_MULTI_SZ)
    bytes = MultiStringChars(static_cast<const char16_t*>(data)) * 2;
  return WriteRegistryPathValue(ProductKeyPath(machine), name, data, bytes, type);
}

int LongestAppPath() { return kLongestAppPath; }

bool ReadAppPath(char16_t* buffer, int capacity) {
  int count = capacity;
  if (!ReadProductValue(false, u"AppPath", buffer, &count) || buffer[0] == u'\0') {
    // A value that does not fit the buffer is there, only too long.
    plat::SetLastError(count > capacity ? ERROR_FILENAME_EXCED_RANGE : ERROR_PATH_NOT_FOUND);
    return false;
  }
  if (!IsPlainFolderPath(buffer)) {
    buffer[0] = u'\0';
    plat::SetLastError(ERROR_BAD_PATHNAME);
    return false;
  }
  if (static_cast<int>(TextLength(buffer)) > kLongestAppPath) {
    buffer[0] = u'\0';
    plat::SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return true;
}

EventId ReadEventId() {
  EventId id{};
  int count = kEventIdCapacity;
  if (ReadProductValue(true, u"EventID", id.text, &count)) return id;
  count = kEventIdCapacity;
  ReadProductValue(false, u"EventID", id.text, &count);
  return id;
}

void EnsureEventId() {
  EventId probe;
  int count = kEventIdCapacity;
  if (ReadProductValue(true, u"EventID", probe.text, &count)) {
    Log(u"EventID per machine: \"%s\"", probe.text);
    return;
  }
  count = kEventIdCapacity;
  if (ReadProductValue(false, u"EventID", probe.text, &count)) {
    Log(u"EventID per user: \"%s\"", probe.text);
    return;
  }

  UUID uuid{};
  const RPC_STATUS created = plat::UuidCreate(&uuid);
  LogResult(static_cast<DWORD>(created), u"no EventID found; UuidCreate");
  if (created != RPC_S_OK) return;
  plat::RpcString text;
  if (plat::UuidToStringW(&uuid, text.put()) != RPC_S_OK) return;
  if (WriteProductValue(true, u"EventID", text.get(), REG_SZ)) {
    Log(u"EventID \"%s\" stored per machine", text.get());
  } else {
    const bool stored = WriteProductValue(false, u"EventID", text.get(), REG_SZ);
    Log(u"EventID \"%s\" %s", text.get(), stored ? u"stored per user" : u"not stored");
  }
}

void LogAppPath(const char16_t* appPath) {
  if (!SetupLogOpen()) return;
  if (appPath[0] != u'\0') {
    Log(u"AppPath: \"%s\"", appPath);
    return;
  }
  // Read again as stored, to tell a refused path from a missing one.
  const DWORD savedError = plat::GetLastError();
  char16_t stored[kAppPathCapacity];
  int count = kAppPathCapacity;
  const bool read = ReadProductValue(false, u"AppPath", stored, &count) && stored[0] != u'\0';
  if (savedError == ERROR_FILENAME_EXCED_RANGE && read)
    Log(u"AppPath \"%s\" refused: too long, %i characters where the paths under it allow %i", stored,
        static_cast<int>(TextLength(stored)), kLongestAppPath);
  else if (savedError == ERROR_FILENAME_EXCED_RANGE)
    Log(u"AppPath refused: too long, %i characters stored where the paths under it allow %i", count - 1,
        kLongestAppPath);
  else if (read)
    Log(u"AppPath \"%s\" refused: not a plain folder path on a drive or a network share", stored);
  else
    Log(u"AppPath: none read from %s", ProductKeyPath(false));
  plat::SetLastError(savedError);
}
