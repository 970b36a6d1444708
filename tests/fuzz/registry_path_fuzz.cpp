// Any registry path over a small simulated registry: the walk must never
// write past its component buffer and must close every key it opens.
#include "fuzz_input.h"
#include "platform/sim/sim.h"
#include "settings/registry_path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  sim::Reset();
  sim::Registry& reg = sim::machine().registry;
  reg.SetString(u"HKCU\\A\\B", u"V", u"value");
  reg.SetString(u"HKLM\\Software\\Halvorn Software\\Corvane", u"EventID", u"id");
  reg.SetString(u"HKCU\\Locked\\Inner", u"V", u"hidden");
  reg.Mark(u"HKCU\\Locked", sim::kDenyRead | sim::kDenyWrite);

  const std::u16string path = TextFrom(data + 1, size - 1);
  const char16_t* names[] = {u"V", u"(Default)", u"", u"EventID"};
  const char16_t* name = names[data[0] % 4];

  char16_t buffer[8];
  DWORD bytes = sizeof buffer;
  DWORD type = 0;
  ReadRegistryPathValue(path.c_str(), name, buffer, &bytes, &type);
  const char16_t written[] = u"w";
  WriteRegistryPathValue(path.c_str(), name, written, sizeof written, REG_SZ);
  { plat::UniqueKey key = OpenRegistryPath(HKEY_CURRENT_USER, path.c_str(), KEY_QUERY_VALUE); }
  FUZZ_CHECK(sim::Leaks().empty());
  FUZZ_CHECK(!reg.KeyExists(u"HKCU\\Locked\\Inner") || reg.GetString(u"HKCU\\Locked\\Inner", u"V") == u"hidden");
  return 0;
}
