#include <string>

#include "automation_server_fixture.h"
#include "platform/api.h"
#include "platform/sim/sim.h"

namespace {

// The simulated loader, on its own.
TEST_F(TypeLibraryFileTest, SimulatedLoaderRegistersAndUnregistersAsTheSystemDoes) {
  const std::u16string version = u"HKCR\\TypeLib\\" + kLibraryText + u"\\1.0";
  AddTypeLibrary(u"D:\\Lib\\Corvane.tlb", u"Corvane 1.0 Type Library");
  ITypeLib* typeLib = nullptr;
  EXPECT_EQ(plat::LoadTypeLibEx(u"d:\\lib\\CORVANE.TLB", REGKIND_NONE, &typeLib), S_OK) << "names ignore case";
  EXPECT_FALSE(reg().KeyExists(u"HKCR\\TypeLib\\" + kLibraryText)) << "REGKIND_NONE registers nothing";
  EXPECT_EQ(m().typeLibraries.OpenInterfaces(), 1);
  plat::ReleaseTypeLib(typeLib);
  EXPECT_EQ(m().typeLibraries.OpenInterfaces(), 0);

  ASSERT_EQ(plat::LoadTypeLibEx(u"D:\\Lib\\Corvane.tlb", REGKIND_REGISTER, &typeLib), S_OK);
  plat::ReleaseTypeLib(typeLib);
  EXPECT_EQ(reg().GetString(version, u""), u"Corvane 1.0 Type Library");
  EXPECT_EQ(reg().GetString(version + u"\\0\\win64", u""), u"D:\\Lib\\Corvane.tlb");
  EXPECT_EQ(reg().GetString(version + u"\\FLAGS", u""), u"0");
  EXPECT_EQ(reg().GetString(version + u"\\HELPDIR", u""), u"D:\\Lib");
  EXPECT_EQ(reg().GetString(kInterfaceKey + u"\\TypeLib", u""), kLibraryText);
  EXPECT_TRUE(reg().KeyExists(u"HKLM\\Software\\Classes\\TypeLib\\" + kLibraryText)) << "HKCR is per machine";

  // Only the platform asked for is unregistered, and only through an entry
  // that names the library file.
  EXPECT_EQ(plat::UnRegisterTypeLib(kLibraryId, 1, 0, 0, SYS_WIN32), TYPE_E_REGISTRYACCESS);
  EXPECT_TRUE(reg().KeyExists(version + u"\\0\\win64"));
  reg().SetString(version + u"\\0\\win32", u"", u"D:\\Lib\\Corvane.exe");
  EXPECT_EQ(plat::UnRegisterTypeLib(kLibraryId, 1, 0, 0, SYS_WIN32), TYPE_E_INVALIDSTATE);
  EXPECT_TRUE(reg().KeyExists(version + u"\\0\\win32"));
  EXPECT_TRUE(reg().KeyExists(kInterfaceKey));
  reg().DeleteTree(version + u"\\0\\win32");
  reg().SetString(version + u"\\9\\win64", u"", u"D:\\Lib\\Corvane.tlb");
  EXPECT_EQ(plat::UnRegisterTypeLib(kLibraryId, 1, 0, 0, SYS_WIN64), S_OK);
  EXPECT_FALSE(reg().KeyExists(version + u"\\0"));
  EXPECT_FALSE(reg().KeyExists(kInterfaceKey));
  EXPECT_TRUE(reg().KeyExists(version + u"\\FLAGS")) << "kept while another locale is registered";
  EXPECT_EQ(plat::UnRegisterTypeLib(kLibraryId, 1, 0, 9, SYS_WIN64), S_OK);
  EXPECT_FALSE(reg().KeyExists(u"HKCR\\TypeLib\\" + kLibraryText));
  EXPECT_TRUE(reg().KeyExists(u"HKCR\\TypeLib"));
  EXPECT_EQ(plat::UnRegisterTypeLib(kLibraryId, 1, 0, 0, SYS_WIN64), TYPE_E_REGISTRYACCESS);

  // A machine whose classes the user may not write refuses the registration.
  reg().Mark(u"HKCR\\TypeLib", sim::kDenyWrite);
  EXPECT_EQ(plat::LoadTypeLibEx(u"D:\\Lib\\Corvane.tlb", REGKIND_REGISTER, &typeLib), TYPE_E_REGISTRYACCESS);
  EXPECT_EQ(typeLib, nullptr);
  plat::ReleaseTypeLib(reinterpret_cast<ITypeLib*>(0x1));
  EXPECT_EQ(m().typeLibraries.StrayReleases(), 1);
}

}  // namespace
