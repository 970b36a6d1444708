/*
 * Runs registration and unregistration of a type library against a simulated machine and checks
 * that records belonging to the system or to another product survive. A fixture seeds the system's
 * library and two interfaces, then the tests put a library file in the product's folder, run the
 * tool or the server functions, and compare registry contents, recorded system calls and standard
 * error. The tests loop over cases and call SetUp again for a new arrangement, so order matters:
 * arrange, add the file, take the "before" picture, act, compare. A refusal shows up as a message
 * on standard error, while the exit code or result still reports success.
 */
#include <algorithm>
#include <optional>
#include <sstream>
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
// Text form of kSystemLibraryId as it appears in registry keys and values; the two must change
// together.
const std::u16string kSystemLibraryText = u"{00020430-0000-0000-C000-000000000046}";
const GUID kSystemInterfaces[] = {
    {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}},
    {0x00020404, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}},
};
// Same order as kSystemInterfaces: the tests pair the two arrays by index, as when interface 0 is
// declared in a file and key 0 is then read back.
const std::u16string kSystemInterfaceKeys[] = {u"HKCR\\Interface\\{00020400-0000-0000-C000-000000000046}",
                                               u"HKCR\\Interface\\{00020404-0000-0000-C000-000000000046}"};
const std::u16string kSystemLibraryFile = u"C:\\windows\\system32\\stdole2.tlb";

class ForeignTypeLibraryTest : public TypeLibraryFileTest {
 protected:
  // The tests also call this directly in their loops, so it has to seed everything a case relies
  // on. The base runs first because the records go into the registry it prepares.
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
    // True when the file lists kInterfaceId. Unregistration learns which interfaces to remove from
    // the file, so this decides whether the product's interface key is expected to go.
    bool declaresOwnInterface = false;
  };
  static std::vector<Foreign> ForeignFiles() {
    sim::TypeLibraryFile system;  // the system's identity
    system.id = kSystemLibraryId;
    system.major = 2;
    system.interfaces = {kSystemInterfaces[0], kSystemInterfaces[1]};
    // The id matches the product's and only the major version sets it apart, so a check of the id
    // alone would let it through. It declares no interfaces.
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

  // Joins the default values of the library's path and of both interfaces with their TypeLib
  // subkeys into one string, five values in all. A missing value becomes "(none)", so a deleted
  // record differs from an empty one. Other values and keys are not covered.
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
      // Taken after the file is in place, so any difference in the dump comes from the tool's run.
      const std::string before = reg().Dump();
      const char16_t* args[] = {u"corvsetup.exe", u"--installRegister", scope};
      // Refusing the library does not fail the installation: the exit code stays 0 and only the
      // message tells.
      EXPECT_EQ(RunTool(3, args), 0);
      EXPECT_EQ(reg().Dump(), before) << "the registration wrote entries";
      EXPECT_TRUE(sim::CallsOf("RegisterTypeLib").empty());
      // rfind with position 0 can match only at the start, so this is a prefix test; the reason
      // after the colon is left open.
      EXPECT_EQ(sim::Utf8(m().standardError).rfind("refused \"" + sim::Utf8(path) + "\": ", 0), 0u)
          << sim::Utf8(m().standardError);
      // One newline in total, and it is the last character: the refusal is exactly one complete
      // line.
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
  // The interface still names the system's library, so declaring it as a plain interface neither
  // claimed it nor caused a refusal.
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
      // Read after registration, so the later comparison covers unregistration alone.
      const std::string systemBefore = SystemRecords();
      // Swapped after the registration.
      m().typeLibraries.AddFile(path, foreign.file);
      // Drops the calls made while registering; what is counted below belongs to unregistration.
      m().calls.clear();

      // Succeeds although the file is refused, since the product's own keys can be removed without
      // the system's call.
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

// IPersistFile, which the system records with its own proxy and no TypeLib
// subkey.
const GUID kPersistFileId = {0x0000010B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const std::u16string kPersistFileKey = u"HKCR\\Interface\\{0000010B-0000-0000-C000-000000000046}";
const std::u16string kSystemProxy = u"{00000320-0000-0000-C000-000000000046}";
// What the system writes for an automation interface of the product's library.
const std::u16string kAutomationMarshaler = u"{00020424-0000-0000-C000-000000000046}";

// The record's part of a registry dump: its keys and their values, bytes and all.
std::string RecordIn(const std::string& dump) {
  // The test writes the record through HKCR, but in the dump it is looked for under the machine
  // hive, which fits the machine scope used in the runs below.
  const std::string key = "HKLM\\Software\\Classes\\Interface\\{0000010B-0000-0000-C000-000000000046}";
  std::istringstream lines(dump);
  std::string record;
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    // A line indented by two spaces is a value and keeps the state of the key above it; any other
    // line is a key and decides anew. The key itself and "...046}\TypeLib" switch copying on, the
    // next unrelated key switches it off. Without the key the result is empty.
    if (line.rfind("  ", 0) != 0) inside = line == key || line.rfind(key + "\\", 0) == 0;
    if (inside) record += line + "\n";
  }
  return record;
}

// Each case is tried twice from the same starting record: once registering a library that declares
// the interface, once unregistering with it after a registration that did not touch the interface.
TEST_F(ForeignTypeLibraryTest, AnExistingInterfaceRecordIsTheProductsOnlyWhenItNamesItOrHoldsNothingElse) {
  // One entry of the record found before the run: a key (relative to the
  // interface's key) and one of its values, or the key alone.
  struct Entry {
    std::u16string subKey;
    std::u16string name;
    // No text means only the key is created, which is different from a default value holding an
    // empty string.
    std::optional<std::u16string> text;
    DWORD type = REG_SZ;
  };
  // Every value here equals what a registration would write for this interface, so the cases built
  // on it differ from a product's leftover in a single entry.
  const std::vector<Entry> leftover = {{u"", u"", u"IPersistFile"},
                                       {u"ProxyStubClsid", u"", kAutomationMarshaler},
                                       {u"ProxyStubClsid32", u"", kAutomationMarshaler}};
  // Works on a copy and appends last. Entries are written in order, so one with the same key and
  // name replaces the earlier value, as "IPersistFile2" does, while a new key or name is added
  // beside the rest.
  auto with = [](std::vector<Entry> entries, const Entry& more) {
    entries.push_back(more);
    return entries;
  };
  struct Case {
    const char* why;
    std::vector<Entry> record;
    // Whether the tool may treat the record as its own; the expectations of both halves follow
    // from it.
    bool products;
  } cases[] = {
      {"absent: the system makes it", {}, true},
      {"its TypeLib names the product's library", {{u"", u"", u"IPersistFile"}, {u"TypeLib", u"", kLibraryText}}, true},
      {"the system's own record, without a TypeLib subkey",
       {{u"", u"", u"IPersistFile"}, {u"NumMethods", u"", u"9"}, {u"ProxyStubClsid32", u"", kSystemProxy}},
       false},
      {"a TypeLib subkey naming another library", {{u"TypeLib", u"", kSystemLibraryText}}, false},
      {"an empty TypeLib subkey beside another's proxy",
       {{u"ProxyStubClsid32", u"", kSystemProxy}, {u"TypeLib", u"", std::nullopt}},
       false},
      // What an interrupted registration of the product's library leaves.
      {"the key alone", {{u"", u"", std::nullopt}}, true},
      {"its name and both proxies, no TypeLib subkey yet", leftover, true},
      {"the same with an empty TypeLib subkey", with(leftover, {u"TypeLib", u"", std::nullopt}), true},
      // Near that, but someone else's.
      {"another name", with(leftover, {u"", u"", u"IPersistFile2"}), false},
      {"another proxy", with(leftover, {u"ProxyStubClsid32", u"", kSystemProxy}), false},
      {"the name as another type", with(leftover, {u"", u"", u"IPersistFile", REG_EXPAND_SZ}), false},
      {"a value the system does not write", with(leftover, {u"", u"Extra", u"x"}), false},
      {"a subkey the system does not write", with(leftover, {u"NumMethods", u"", u"9"}), false},
      {"a key below a proxy", with(leftover, {u"ProxyStubClsid32\\Below", u"", std::nullopt}), false},
  };
  const std::u16string path = kFolder + u"Corvane.tlb";
  sim::TypeLibraryFile declaring;  // the product's identity, declaring IPersistFile as an automation interface
  declaring.id = kLibraryId;
  declaring.interfaces = {kInterfaceId, kPersistFileId};
  // Runs parallel to interfaces. The second name is what a leftover's default value has to match,
  // which is why "IPersistFile2" counts as someone else's.
  declaring.interfaceNames = {u"ICorvaneConnection", u"IPersistFile"};
  // Starts over and replays the case's entries. An empty subKey stands for the interface's key
  // itself, so no trailing backslash is added.
  auto arrange = [&](const Case& c) {
    SetUp();
    for (const Entry& entry : c.record) {
      const std::u16string key = entry.subKey.empty() ? kPersistFileKey : kPersistFileKey + u"\\" + entry.subKey;
      if (entry.text)
        reg().SetValue(key, entry.name, entry.type, Sz(*entry.text));
      else
        reg().CreateKey(key);
    }
  };
  const char16_t* registerArgs[] = {u"corvsetup.exe", u"--installRegister", u"--scope=machine"};
  const char16_t* unregisterArgs[] = {u"corvsetup.exe", u"--uninstallUnregister", u"--scope=machine"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    arrange(c);
    m().typeLibraries.AddFile(path, declaring);
    const std::string before = reg().Dump();
    EXPECT_EQ(RunTool(3, registerArgs), 0);
    if (c.products) {
      EXPECT_EQ(m().standardError, u"");
      EXPECT_EQ(reg().GetString(kPersistFileKey + u"\\TypeLib", u""), kLibraryText);
      EXPECT_EQ(reg().GetString(kPersistFileKey + u"\\ProxyStubClsid32", u""), kAutomationMarshaler);
    } else {
      // The whole dump is compared, so one foreign interface stops the entire library: the
      // product's own interface in the same file is not registered either.
      EXPECT_EQ(reg().Dump(), before) << "registered over another's interface";
      EXPECT_EQ(sim::Utf8(m().standardError).rfind("refused \"" + sim::Utf8(path) + "\": ", 0), 0u)
          << sim::Utf8(m().standardError);
      EXPECT_EQ(std::count(m().standardError.begin(), m().standardError.end(), u'\n'), 1);
    }

    // Registered by a library that did not declare it, then unregistered
    // with one that does.
    arrange(c);
    AddTypeLibrary(path);
    ASSERT_EQ(RunTool(3, registerArgs), 0);
    // The baseline is taken after registration and limited to this record, because the product's
    // own keys are expected to change.
    const std::string record = RecordIn(reg().Dump());
    m().typeLibraries.AddFile(path, declaring);
    m().standardError.clear();
    m().calls.clear();
    EXPECT_EQ(RunTool(3, unregisterArgs), 0);
    // The system's call would remove every interface the file declares, so it may be made only
    // when this record is the product's.
    EXPECT_EQ(sim::CallsOf("UnRegisterTypeLib").empty(), !c.products);
    // Goes in both outcomes: through the system's call, or by the tool's own removal when that
    // call is withheld.
    EXPECT_FALSE(reg().KeyExists(kInterfaceKey)) << "the product's own interface is left";
    if (c.products)
      EXPECT_FALSE(reg().KeyExists(kPersistFileKey));
    else
      EXPECT_EQ(RecordIn(reg().Dump()), record) << "another's interface was changed";
    // Silent when the record is the product's, a message when it is not.
    EXPECT_EQ(m().standardError.empty(), c.products) << sim::Utf8(m().standardError);
  }
}

}  // namespace
