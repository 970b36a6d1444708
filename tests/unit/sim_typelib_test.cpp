// The simulated type libraries: the loader registering and unregistering as
// the system does, and what registering one writes, as Wine writes it.
#include <string>

#include "automation_server_fixture.h"
#include "platform/api.h"
#include "platform/sim/sim.h"

namespace {

// The simulated loader, on its own.
TEST_F(TypeLibraryFileTest, SimulatedLoaderRegistersAndUnregistersAsTheSystemDoes) {
  // Below the version key come the locale and then the platform, so locale 0 on 64-bit Windows is
  // "\\0\\win64". The UnRegisterTypeLib calls below name the same parts as arguments.
  const std::u16string version = u"HKCR\\TypeLib\\" + kLibraryText + u"\\1.0";
  AddTypeLibrary(u"D:\\Lib\\Corvane.tlb", u"Corvane 1.0 Type Library");
  ITypeLib* typeLib = nullptr;
  EXPECT_EQ(plat::LoadTypeLibEx(u"d:\\lib\\CORVANE.TLB", REGKIND_NONE, &typeLib), S_OK) << "names ignore case";
  EXPECT_FALSE(reg().KeyExists(u"HKCR\\TypeLib\\" + kLibraryText)) << "REGKIND_NONE registers nothing";
  // A load hands out an interface even when it registers nothing, and the count falls back only
  // when the caller releases it.
  EXPECT_EQ(m().typeLibraries.OpenInterfaces(), 1);
  plat::ReleaseTypeLib(typeLib);
  EXPECT_EQ(m().typeLibraries.OpenInterfaces(), 0);

  ASSERT_EQ(plat::LoadTypeLibEx(u"D:\\Lib\\Corvane.tlb", REGKIND_REGISTER, &typeLib), S_OK);
  plat::ReleaseTypeLib(typeLib);
  EXPECT_EQ(reg().GetString(version, u""), u"Corvane 1.0 Type Library");
  EXPECT_EQ(reg().GetString(version + u"\\0\\win64", u""), u"D:\\Lib\\Corvane.tlb");
  EXPECT_EQ(reg().GetString(version + u"\\FLAGS", u""), u"0");
  // HELPDIR is the folder of the library file: "D:\\Lib\\Corvane.tlb" gives "D:\\Lib".
  EXPECT_EQ(reg().GetString(version + u"\\HELPDIR", u""), u"D:\\Lib");
  EXPECT_EQ(reg().GetString(kInterfaceKey + u"\\TypeLib", u""), kLibraryText);
  EXPECT_TRUE(reg().KeyExists(u"HKLM\\Software\\Classes\\TypeLib\\" + kLibraryText)) << "HKCR is per machine";

  // Only the platform asked for is unregistered, and only through an entry
  // that names the library file.
  EXPECT_EQ(plat::UnRegisterTypeLib(kLibraryId, 1, 0, 0, SYS_WIN32), TYPE_E_REGISTRYACCESS);
  EXPECT_TRUE(reg().KeyExists(version + u"\\0\\win64"));
  // This win32 entry exists but names another file, so the error differs from that of a missing
  // entry, and neither the entry nor the interface key is touched.
  reg().SetString(version + u"\\0\\win32", u"", u"D:\\Lib\\Corvane.exe");
  EXPECT_EQ(plat::UnRegisterTypeLib(kLibraryId, 1, 0, 0, SYS_WIN32), TYPE_E_INVALIDSTATE);
  EXPECT_TRUE(reg().KeyExists(version + u"\\0\\win32"));
  EXPECT_TRUE(reg().KeyExists(kInterfaceKey));
  reg().DeleteTree(version + u"\\0\\win32");
  // A second locale, 9, under the same version. With it in place, removing locale 0 must spare
  // what the two locales share.
  reg().SetString(version + u"\\9\\win64", u"", u"D:\\Lib\\Corvane.tlb");
  EXPECT_EQ(plat::UnRegisterTypeLib(kLibraryId, 1, 0, 0, SYS_WIN64), S_OK);
  EXPECT_FALSE(reg().KeyExists(version + u"\\0"));
  // The interface key goes with the first successful unregistration, although locale 9 is still
  // registered.
  EXPECT_FALSE(reg().KeyExists(kInterfaceKey));
  EXPECT_TRUE(reg().KeyExists(version + u"\\FLAGS")) << "kept while another locale is registered";
  // With the last locale gone the whole library key goes too, but the TypeLib key above it, common
  // to all libraries, stays.
  EXPECT_EQ(plat::UnRegisterTypeLib(kLibraryId, 1, 0, 9, SYS_WIN64), S_OK);
  EXPECT_FALSE(reg().KeyExists(u"HKCR\\TypeLib\\" + kLibraryText));
  EXPECT_TRUE(reg().KeyExists(u"HKCR\\TypeLib"));
  EXPECT_EQ(plat::UnRegisterTypeLib(kLibraryId, 1, 0, 0, SYS_WIN64), TYPE_E_REGISTRYACCESS);

  // A machine whose classes the user may not write refuses the registration.
  reg().Mark(u"HKCR\\TypeLib", sim::kDenyWrite);
  EXPECT_EQ(plat::LoadTypeLibEx(u"D:\\Lib\\Corvane.tlb", REGKIND_REGISTER, &typeLib), TYPE_E_REGISTRYACCESS);
  // The variable still held the pointer released after the earlier load, so null here shows that a
  // failed load clears it.
  EXPECT_EQ(typeLib, nullptr);
  // A pointer the loader never gave out is counted as a stray release, and the count of open
  // interfaces is not what records it.
  plat::ReleaseTypeLib(reinterpret_cast<ITypeLib*>(0x1));
  EXPECT_EQ(m().typeLibraries.StrayReleases(), 1);
}

TEST_F(TypeLibraryFileTest, AnAutomationInterfaceIsRegisteredWithItsNameBothMarshalersAndTheLibraryVersion) {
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

  // The text form of kInterface: its last eight bytes are split two and six, so 0xB2, 0x08 become
  // "B208" and the rest "91E7D3C5A4F6".
  const std::u16string key = u"HKCR\\Interface\\{6A1D4F82-3C5B-4E97-B208-91E7D3C5A4F6}";
  const std::u16string marshaler = u"{00020424-0000-0000-C000-000000000046}";
  EXPECT_EQ(reg().GetString(key, u"").value_or(u"(none)"), u"ICorvaneConnection");
  EXPECT_EQ(reg().GetString(key + u"\\ProxyStubClsid", u"").value_or(u"(none)"), marshaler);
  EXPECT_EQ(reg().GetString(key + u"\\ProxyStubClsid32", u"").value_or(u"(none)"), marshaler);
  EXPECT_EQ(reg().GetString(key + u"\\TypeLib", u"").value_or(u"(none)"), u"{2F8A6C13-D94E-4B71-A5C8-0E3B69D2F715}");
  // The test gives the file no version, so "1.0" is the simulation's default.
  EXPECT_EQ(reg().GetString(key + u"\\TypeLib", u"Version").value_or(u"(none)"), u"1.0");
}

}  // namespace
