#include "settings/product_values.h"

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

bool ReadAppPath(char16_t* buffer, int capacity) {
  int count = capacity;
  return ReadProductValue(false, u"AppPath", buffer, &count);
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
  if (ReadProductValue(true, u"EventID", probe.text, &count)) return;
  count = kEventIdCapacity;
  if (ReadProductValue(false, u"EventID", probe.text, &count)) return;

  UUID uuid{};
  if (plat::UuidCreate(&uuid) != RPC_S_OK) return;
  plat::RpcString text;
  if (plat::UuidToStringW(&uuid, text.put()) != RPC_S_OK) return;
  if (!WriteProductValue(true, u"EventID", text.get(), REG_SZ))
    WriteProductValue(false, u"EventID", text.get(), REG_SZ);
}
