#include <algorithm>
#include <string>
#include <vector>

#include "automation_server_fixture.h"
#include "comreg/automation_server.h"
#include "driver/command_line.h"
#include "platform/sim/sim.h"

namespace {

// The system's own library and two of its interfaces, as a machine has them
// recorded before the product comes.
const GUID kSystemLibraryId = {0x00020430, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const std::u16string kSystemLibraryText = u"{00020430-0000-0000-C000-000000000046}";
const GUID kSystemInterfaces[] = {
    {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}},
    {0x00020404, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}},
};
const std::u16string kSystemInterfaceKeys[] = {u"HKCR\\Interface\\{00020400-0000-0000-C000-000000000046}",
                                               u"HKCR\\Interface\\{00020404-0000-0000-C000-000000000046}"};
const std::u16string kSystemLibraryFile = u"C:\\windows\\system32\\stdole2.tlb";

class ForeignTypeLibraryTest : public TypeLibraryFileTest {
 protected:
  void SetUp() override {
    TypeLibraryFileTest::SetUp();
    reg().SetString(u"HKCR\\TypeLib\\" + kSystemLibraryText + u"\\2.0\\0\\win32", u"", kSystemLibraryFile);
    for (const std::u16string& key : kSystemInterfaceKeys) {
      reg().SetString(key, u"", u"system interface");
      reg().SetString(key + u"\\TypeLib", u"", kSystemLibraryText);
    }
  }

  // Files that must never reach the system's registration calls.
  struct Foreign {
    const char* why;
    sim::TypeLibraryFile file;
    bool declaresOwnInterface = false;
  };
  static std::vector<Foreign> ForeignFiles() {
    sim::TypeLibraryFile system;  // the system's identity
    system.id = kSystemLibraryId;
    system.major = 2;
    system.interfaces = {kSystemInterfaces[0], kSystemInterfaces[1]};
    sim::TypeLibraryFile otherVersion;
    otherVersion.id = kLibraryId;
    otherVersion.major = 2;
    sim::TypeLibraryFile declaresSystemInterfaces;  // the product's identity, with the system's interfaces
    declaresSystemInterfaces.id = kLibraryId;
    declaresSystemInterfaces.interfaces = {kInterfaceId, kSystemInterfaces[0], kSystemInterfaces[1]};
    return {{"the system's library", system},
            {"the product's library in another version", otherVersion},
            {"the product's identity declaring system interfaces", declaresSystemInterfaces, true}};
  }

  std::string SystemRecords() {
    auto text = [&](const std::u16string& key) { return sim::Utf8(reg().GetString(key, u"").value_or(u"(none)")); };
    std::string records = text(u"HKCR\\TypeLib\\" + kSystemLibraryText + u"\\2.0\\0\\win32");
    for (const std::u16string& key : kSystemInterfaceKeys) records += " " + text(key) + " " + text(key + u"\\TypeLib");
    return records;
  }
};

TEST_F(ForeignTypeLibraryTest, RegistrationWritesNothingForAnotherLibrary) {
  const std::u16string path = kFolder + u"Corvane.tlb";
  for (const Foreign& foreign : ForeignFiles()) {
    for (const char16_t* scope : {u"--scope=user", u"--scope=machine"}) {
      SCOPED_TRACE(std::string(foreign.why) + " " + sim::Utf8(scope));
      SetUp();
      m().typeLibraries.AddFile(path, foreign.file);
      const std::string before = reg().Dump();
      const char16_t* args[] = {u"corvsetup.exe", u"--installRegister", scope};
      EXPECT_EQ(RunTool(3, args), 0);
      EXPECT_EQ(reg().Dump(), before) << "the registration wrote entries";
      EXPECT_TRUE(sim::CallsOf("RegisterTypeLib").empty());
      EXPECT_EQ(sim::Utf8(m().standardError).rfind("refused \"" + sim::Utf8(path) + "\": ", 0), 0u)
          << sim::Utf8(m().standardError);
      EXPECT_EQ(std::count(m().standardError.begin(), m().standardError.end(), u'\n'), 1);
      EXPECT_EQ(m().standardError.back(), u'\n');
    }
  }
  // The product's own library with a plain interface of no one's is registered.
  SetUp();
  sim::TypeLibraryFile own;
  own.id = kLibraryId;
  own.interfaces = {kInterfaceId};
  own.plainInterfaces = {kSystemInterfaces[0]};  // declared for the compiler, never recorded
  m().typeLibraries.AddFile(path, own);
  ASSERT_EQ(RegisterAutomationServer(HKEY_LOCAL_MACHINE), S_OK);
  EXPECT_EQ(reg().GetString(kInterfaceKey + u"\\TypeLib", u""), kLibraryText);
  EXPECT_EQ(reg().GetString(kSystemInterfaceKeys[0] + u"\\TypeLib", u""), kSystemLibraryText);
  EXPECT_EQ(m().standardError, u"");
}

TEST_F(ForeignTypeLibraryTest, UnregistrationNeverHandsTheSystemAnotherLibrary) {
  const std::u16string path = kFolder + u"Corvane.tlb";
  for (const Foreign& foreign : ForeignFiles()) {
    for (const Scope& scope : kScopes) {
      SCOPED_TRACE(std::string(foreign.why) + " " + sim::Utf8(scope.name));
      SetUp();
      AddTypeLibrary(path);
      ASSERT_EQ(RegisterAutomationServer(scope.root), S_OK);
      const std::string systemBefore = SystemRecords();
      // Swapped after the registration.
      m().typeLibraries.AddFile(path, foreign.file);
      m().calls.clear();

      EXPECT_EQ(UnregisterAutomationServer(scope.root), S_OK);
      EXPECT_TRUE(sim::CallsOf("UnRegisterTypeLib").empty());
      EXPECT_EQ(SystemRecords(), systemBefore);
      // The product's own keys are gone all the same.
      for (const std::u16string& tree : kTrees)
        EXPECT_FALSE(reg().KeyExists(scope.name + u"\\" + tree)) << sim::Utf8(tree);
      EXPECT_FALSE(reg().KeyExists(u"HKCR\\TypeLib\\" + kLibraryText));
      // Its interface goes when the file still declares it; otherwise the tool cannot know it.
      EXPECT_EQ(reg().KeyExists(kInterfaceKey), !foreign.declaresOwnInterface);
      EXPECT_EQ(sim::Utf8(m().standardError).rfind("refused \"" + sim::Utf8(path) + "\": ", 0), 0u)
          << sim::Utf8(m().standardError);
      EXPECT_EQ(sim::Leaks(), "");
    }
  }
}

}  // namespace
