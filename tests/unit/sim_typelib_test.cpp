// The simulated type libraries: what registering one writes, as Wine writes
// it.
#include "platform/api.h"
#include "sim_fixture.h"

namespace {

class SimTypeLibTest : public SimTest {};

TEST_F(SimTypeLibTest, AnAutomationInterfaceIsRegisteredWithItsNameBothMarshalersAndTheLibraryVersion) {
  constexpr GUID kLibrary = {0x2F8A6C13, 0xD94E, 0x4B71, {0xA5, 0xC8, 0x0E, 0x3B, 0x69, 0xD2, 0xF7, 0x15}};
  constexpr GUID kInterface = {0x6A1D4F82, 0x3C5B, 0x4E97, {0xB2, 0x08, 0x91, 0xE7, 0xD3, 0xC5, 0xA4, 0xF6}};
  sim::TypeLibraryFile file;
  file.id = kLibrary;
  file.interfaces = {kInterface};
  file.interfaceNames = {u"ICorvaneConnection"};
  m().typeLibraries.AddFile(u"C:\\Corvane\\Corvane.tlb", file);
  ITypeLib* library = nullptr;
  ASSERT_EQ(plat::LoadTypeLibEx(u"C:\\Corvane\\Corvane.tlb", REGKIND_REGISTER, &library), S_OK);
  plat::ReleaseTypeLib(library);

  const std::u16string key = u"HKCR\\Interface\\{6A1D4F82-3C5B-4E97-B208-91E7D3C5A4F6}";
  const std::u16string marshaler = u"{00020424-0000-0000-C000-000000000046}";
  EXPECT_EQ(reg().GetString(key, u"").value_or(u"(none)"), u"ICorvaneConnection");
  EXPECT_EQ(reg().GetString(key + u"\\ProxyStubClsid", u"").value_or(u"(none)"), marshaler);
  EXPECT_EQ(reg().GetString(key + u"\\ProxyStubClsid32", u"").value_or(u"(none)"), marshaler);
  EXPECT_EQ(reg().GetString(key + u"\\TypeLib", u"").value_or(u"(none)"), u"{2F8A6C13-D94E-4B71-A5C8-0E3B69D2F715}");
  EXPECT_EQ(reg().GetString(key + u"\\TypeLib", u"Version").value_or(u"(none)"), u"1.0");
}

}  // namespace
