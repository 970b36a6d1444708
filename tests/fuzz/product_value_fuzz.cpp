// Any stored product value (any type, any length, odd lengths, no NUL) read
// into a buffer of any small capacity: the buffer always ends holding a
// terminated string within its capacity, and the count says what it should;
// AppPath itself is read only in plain form.
#include <memory>

#include "fuzz_input.h"
#include "platform/sim/sim.h"
#include "common/final_path.h"
#include "settings/product_values.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  sim::Reset();
  const DWORD type = data[0] % 12;
  const int capacity = data[1] % 64;  // 0 included: no room even for the NUL
  std::vector<std::uint8_t> stored(data + 2, data + size);
  const std::size_t storedBytes = stored.size();
  sim::machine().registry.SetValue(u"HKCU\\Software\\Halvorn Software\\Corvane", u"AppPath", type, std::move(stored));

  // Exactly the capacity on the heap, so a write one past it is caught.
  auto buffer = std::make_unique<char16_t[]>(static_cast<std::size_t>(capacity > 0 ? capacity : 1));
  int count = capacity;
  const bool read = ReadProductValue(false, u"AppPath", capacity > 0 ? buffer.get() : nullptr, &count);
  if (read) {
    FUZZ_CHECK(count == static_cast<int>(storedBytes / 2));
    if (capacity > 0) FUZZ_CHECK(count <= capacity);  // without a buffer only the size is asked
  } else if (capacity > 0) {
    FUZZ_CHECK(buffer[0] == u'\0');
    FUZZ_CHECK(count == capacity || count == static_cast<int>(storedBytes / 2));
  }
  if (capacity > 0) {
    bool terminated = false;
    for (int i = 0; i < capacity && !terminated; ++i) terminated = buffer[i] == u'\0';
    FUZZ_CHECK(terminated);
  }

  // AppPath is taken only in plain form; anything else leaves nothing to compose with.
  char16_t path[kAppPathCapacity];
  if (ReadAppPath(path, kAppPathCapacity))
    FUZZ_CHECK(path[0] != u'\0' && IsPlainFolderPath(path));
  else
    FUZZ_CHECK(path[0] == u'\0');
  FUZZ_CHECK(sim::Leaks().empty());
  return 0;
}
