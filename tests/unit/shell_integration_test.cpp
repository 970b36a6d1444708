/*
 * Runs the shell registration against a simulated Windows and checks both the calls it makes and
 * the registry it leaves. The expected entries stand in one ordered table, built for a given tool
 * folder, and the tests compare it with the recorded calls or the stored values under either root.
 * Failures are provoked by the number of a call: a good run is made first, the number is looked up
 * in its record, and a later run is told to fail there. The simulated machine is shared state, so
 * a number must be looked up before sim::Reset() starts a new one. Removal, single values and the
 * change notification are tested the same way.
 */
#include <string>
#include <vector>

#include "common/hresult.h"
#include "platform/sim/sim.h"
#include "shellreg/shell_integration.h"
#include "sim_fixture.h"

namespace {

// The keys are relative to a root, so the same text serves both scopes; lookups in the simulated
// registry put the scope's name in front.
const std::u16string kClassKey = u"Software\\Classes\\CLSID\\{4B7D2E91-3A6C-4F08-9D15-72C3E8A0B6F4}";
const std::u16string kProgIdKey = u"Software\\Classes\\CorvaneConnection";
const std::u16string kExtensionKey = u"Software\\Classes\\.cvn";
const std::u16string kClassText = u"{4B7D2E91-3A6C-4F08-9D15-72C3E8A0B6F4}";

// Pairs the handle that the tested functions take with the name under which the simulated registry
// and its call records show the same root.
struct Scope {
  HKEY root;
  std::u16string name;
};
const Scope kScopes[] = {{HKEY_CURRENT_USER, u"HKCU"}, {HKEY_LOCAL_MACHINE, u"HKLM"}};

// An empty valueName means the key's default value. data is the text without its terminating NUL.
struct Row {
  std::u16string key;  // relative to the root
  std::u16string valueName;
  std::u16string data;
};

// The 13 entries in the order they must be written, for a tool in folder.
std::vector<Row> ExpectedRows(const std::u16string& folder) {
  // The folder must end with a backslash or be empty, since the names are simply added:
  // "D:\Tools\bin\" gives "D:\Tools\bin\Corvane.exe", and an empty folder gives the bare name.
  const std::u16string program = folder + u"Corvane.exe";
  return {
      {kClassKey, u"", u"Pelko Properties"},
      {kClassKey + u"\\InprocServer32", u"", folder + u"corvcore.dll"},
      {kClassKey + u"\\InprocServer32", u"ThreadingModel", u"Apartment"},
      {kExtensionKey, u"", u"CorvaneConnection"},
      {kExtensionKey + u"\\ShellNew", u"Command", u"\"" + program + u"\" \"/newfile\" \"%2\""},
      {kProgIdKey, u"", u"Corvane Connection"},
      {kProgIdKey + u"\\DefaultIcon", u"", program},
      {kProgIdKey + u"\\CLSID", u"", kClassText},
      {kProgIdKey + u"\\shell\\open\\command", u"", u"\"" + program + u"\" \"%1\""},
      {kProgIdKey + u"\\shellex\\{00021500-0000-0000-C000-000000000046}", u"", kClassText},
      {kProgIdKey + u"\\shellex\\ContextMenuHandlers\\PelkoSheet", u"", kClassText},
      {kProgIdKey + u"\\shellex\\IconHandler", u"", kClassText},
      {kProgIdKey + u"\\shellex\\PropertySheetHandlers\\PelkoSheet", u"", kClassText},
  };
}

// The number the fault plan gives to the nth call of this name in the run
// just made (release calls are never numbered).
long NumberOfCall(const std::string& name, int nth) {
  // Both nth and the result count from 0. With the calls A, B, A, asking for A with nth 1 gives 2.
  // If there is no such call the result is -1, which as failAt would make nothing fail, so callers
  // should check it.
  long number = 0;
  for (const sim::Call& call : sim::machine().calls) {
    if (call.name == "RegCloseKey" || call.name == "SHChangeNotify") continue;
    // nth goes down for calls with the right name alone, because the right side of && is not
    // evaluated for others.
    if (call.name == name && nth-- == 0) return number;
    ++number;
  }
  return -1;
}

class ShellIntegrationTest : public SimTest {
 protected:
  void ExpectRows(const Scope& scope, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      auto value = reg().GetValue(scope.name + u"\\" + row.key, row.valueName);
      // A missing value ends this helper, since there is nothing to dereference, but the calling
      // test goes on.
      ASSERT_TRUE(value.has_value()) << sim::Utf8(row.key) << " value \"" << sim::Utf8(row.valueName) << "\" missing";
      EXPECT_EQ(value->type, REG_SZ) << sim::Utf8(row.key);
      EXPECT_EQ(value->data, Sz(row.data)) << sim::Utf8(row.key) << " value \"" << sim::Utf8(row.valueName) << "\"";
    }
  }
};

// Compares the recorded calls with the table one to one. Rows that share a key, such as the two
// for InprocServer32, therefore need a create call each.
TEST_F(ShellIntegrationTest, WritesTheThirteenEntriesInOrderUnderEitherRoot) {
  for (const Scope& scope : kScopes) {
    SCOPED_TRACE(sim::Utf8(scope.name));
    sim::Reset();
    m().modulePath = u"D:\\Tools\\bin\\corvsetup.exe";
    ASSERT_EQ(RegisterShellIntegration(scope.root), S_OK);

    const std::vector<Row> rows = ExpectedRows(u"D:\\Tools\\bin\\");
    std::vector<std::string> creates, sets;
    for (const Row& row : rows) {
      creates.push_back(sim::Utf8(scope.name + u", \"" + row.key + u"\", KEY_WRITE"));
      std::string name = row.valueName.empty() ? "(null)" : sim::Utf8(row.valueName);
      // The size counts the terminating NUL in two-byte characters: "Apartment" has 9 characters,
      // so (9 + 1) * 2 = 20 bytes. A default value must be passed with a null name, which the
      // record shows as "(null)".
      sets.push_back(sim::Utf8(scope.name + u"\\" + row.key) + ", \"" + name + "\", type 1, " +
                     std::to_string((row.data.size() + 1) * 2) + " bytes");
    }
    EXPECT_EQ(sim::CallsOf("RegCreateKeyExW"), creates);
    EXPECT_EQ(sim::CallsOf("RegSetValueExW"), sets);
    ExpectRows(scope, rows);
    EXPECT_EQ(sim::Leaks(), "");
  }
}

TEST_F(ShellIntegrationTest, PathsComeFromTheToolsOwnFolderOrAreRefused) {
  // The longest folder that works: 3 + 243 + 1 = 247 characters, and with the 12 of corvcore.dll
  // and the NUL exactly 260. One more "f" makes 261 and is refused.
  const std::u16string longFolder = u"C:\\" + std::u16string(243, u'f') + u"\\";  // 247 characters
  struct Case {
    const char* why;
    std::u16string modulePath;
    HRESULT result;
    std::u16string folder;  // where the written paths point
  } cases[] = {
      {"no backslash: bare names", u"corvsetup.exe", S_OK, u""},
      {"the longest folder that leaves room for corvcore.dll", longFolder + u"x.exe", S_OK, longFolder},
      {"corvcore.dll would not fit the folder's 260 characters", u"C:\\" + std::u16string(244, u'f') + u"\\x.exe",
       HResultFromWin32(ERROR_FILENAME_EXCED_RANGE), u""},
      {"a module path cut by the system", u"C:\\" + std::u16string(300, u'f') + u"\\corvsetup.exe",
       HResultFromWin32(ERROR_FILENAME_EXCED_RANGE), u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    sim::Reset();
    m().modulePath = c.modulePath;
    ASSERT_EQ(RegisterShellIntegration(HKEY_CURRENT_USER), c.result);
    if (c.result == S_OK) {
      ExpectRows(kScopes[0], ExpectedRows(c.folder));
    } else {
      // The path has to be checked before the first key is created, so that a refusal leaves no
      // partial registration.
      EXPECT_TRUE(sim::CallsOf("RegCreateKeyExW").empty()) << "a refused registration wrote something";
    }
    EXPECT_EQ(sim::Leaks(), "");
  }
}

// A failed lookup is treated differently from a path that is too long: registration goes on and
// succeeds, with the bare name for the library and the full path for the program.
TEST_F(ShellIntegrationTest, AModuleNameThatCannotBeHadGivesTheBareFileName) {
  m().failAt = 1;  // the library's GetModuleFileNameW; the program's still answers
  ASSERT_EQ(RegisterShellIntegration(HKEY_CURRENT_USER), S_OK);
  EXPECT_EQ(reg().GetString(u"HKCU\\" + kClassKey + u"\\InprocServer32", u""), u"corvcore.dll");
  EXPECT_EQ(reg().GetString(u"HKCU\\" + kProgIdKey + u"\\DefaultIcon", u""),
            u"C:\\Program Files\\Halvorn Software\\Corvane\\Corvane.exe");
}

// Comparing whole dumps also catches extra keys or values that a second registration might add.
TEST_F(ShellIntegrationTest, RegisteringTwiceLeavesTheSameEntries) {
  ASSERT_EQ(RegisterShellIntegration(HKEY_CURRENT_USER), S_OK);
  const std::string once = reg().Dump();
  ASSERT_EQ(RegisterShellIntegration(HKEY_CURRENT_USER), S_OK);
  EXPECT_EQ(reg().Dump(), once);
}

TEST_F(ShellIntegrationTest, AFailedWriteStopsNoOtherAndRegistrationSucceeds) {
  ASSERT_EQ(RegisterShellIntegration(HKEY_CURRENT_USER), S_OK);
  // Index 4 is the fifth write, which belongs to rows[4], the ShellNew command. The number is
  // taken before the reset, while the record of the good run still exists.
  long fifthSet = NumberOfCall("RegSetValueExW", 4);
  ASSERT_GE(fifthSet, 0);
  sim::Reset();
  m().failAt = fifthSet;
  ASSERT_EQ(RegisterShellIntegration(HKEY_CURRENT_USER), S_OK);
  std::vector<Row> rows = ExpectedRows(u"C:\\Program Files\\Halvorn Software\\Corvane\\");
  EXPECT_FALSE(reg().GetValue(u"HKCU\\" + rows[4].key, rows[4].valueName).has_value());
  // With the failed row taken out, the rest of the table must be complete, including the rows
  // written after the failure.
  rows.erase(rows.begin() + 4);
  ExpectRows(kScopes[0], rows);

  // Without write access to the machine's classes every entry fails quietly.
  reg().Mark(u"HKLM\\Software\\Classes", sim::kDenyWrite);
  const std::string before = reg().Dump();
  EXPECT_EQ(RegisterShellIntegration(HKEY_LOCAL_MACHINE), S_OK);
  EXPECT_EQ(reg().Dump(), before);
}

TEST_F(ShellIntegrationTest, NoClassTextNothingWrittenOrDeleted) {
  ASSERT_EQ(RegisterShellIntegration(HKEY_CURRENT_USER), S_OK);
  long guidCall = NumberOfCall("StringFromGUID2", 0);
  const std::string registered = reg().Dump();

  // Clears the record and the call counter by hand instead of using sim::Reset(), which would also
  // remove the entries that the failed removal must leave alone.
  m().calls.clear();
  m().injectableCalls = 0;
  m().failAt = guidCall;
  // The other root is used here, so that anything written in spite of the failure would change the
  // dump.
  EXPECT_EQ(RegisterShellIntegration(HKEY_LOCAL_MACHINE), E_FAIL);
  m().injectableCalls = 0;
  m().failAt = 0;  // the first call of removal makes the class text
  EXPECT_EQ(UnregisterShellIntegration(HKEY_CURRENT_USER), E_FAIL);
  EXPECT_EQ(reg().Dump(), registered);
  // The record was not cleared between the two failed calls, so these checks cover both of them.
  EXPECT_TRUE(sim::CallsOf("RegCreateKeyExW").empty());
  EXPECT_TRUE(sim::CallsOf("SHDeleteKeyW").empty());
}

TEST_F(ShellIntegrationTest, RemovalDeletesTheThreeKeysWithWhateverLiesBelow) {
  for (const Scope& scope : kScopes) {
    SCOPED_TRACE(sim::Utf8(scope.name));
    sim::Reset();
    reg().SetString(scope.name + u"\\Software\\Classes\\.txt", u"", u"txtfile");  // a neighbour that stays
    ASSERT_EQ(RegisterShellIntegration(scope.root), S_OK);
    // A key that registration does not write. It must go as well, because removal deletes whole
    // trees and not just its own entries.
    reg().SetString(scope.name + u"\\" + kProgIdKey + u"\\shell\\edit\\command", u"", u"added later");
    m().calls.clear();

    EXPECT_EQ(UnregisterShellIntegration(scope.root), S_OK);
    // The order is part of the check: the extension first, then the ProgID it points to, and the
    // class last.
    const std::vector<std::string> deletes = {
        sim::Utf8(scope.name + u", \"" + kExtensionKey + u"\""),
        sim::Utf8(scope.name + u", \"" + kProgIdKey + u"\""),
        sim::Utf8(scope.name + u", \"" + kClassKey + u"\""),
    };
    EXPECT_EQ(sim::CallsOf("SHDeleteKeyW"), deletes);
    for (const std::u16string& key : {kClassKey, kProgIdKey, kExtensionKey})
      EXPECT_FALSE(reg().KeyExists(scope.name + u"\\" + key)) << sim::Utf8(key) << " still there";
    EXPECT_TRUE(reg().KeyExists(scope.name + u"\\Software\\Classes\\.txt"));
    // The parent of the class key is shared with other classes, so it must stay.
    EXPECT_TRUE(reg().KeyExists(scope.name + u"\\Software\\Classes\\CLSID"));

    const std::string removed = reg().Dump();
    EXPECT_EQ(UnregisterShellIntegration(scope.root), S_OK) << "removing what is not there";
    EXPECT_EQ(reg().Dump(), removed);
    EXPECT_EQ(sim::Leaks(), "");
  }
}

// The key that cannot be deleted lies under the ProgID, the second of the three trees. The class
// key, third in order, must still go, so a failed deletion does not stop the ones after it.
TEST_F(ShellIntegrationTest, AKeyThatCannotBeDeletedIsIgnored) {
  ASSERT_EQ(RegisterShellIntegration(HKEY_CURRENT_USER), S_OK);
  reg().Mark(u"HKCU\\" + kProgIdKey + u"\\shellex\\IconHandler", sim::kDenyDelete);
  EXPECT_EQ(UnregisterShellIntegration(HKEY_CURRENT_USER), S_OK);
  EXPECT_TRUE(reg().KeyExists(u"HKCU\\" + kProgIdKey + u"\\shellex\\IconHandler"));
  EXPECT_FALSE(reg().KeyExists(u"HKCU\\" + kExtensionKey));
  EXPECT_FALSE(reg().KeyExists(u"HKCU\\" + kClassKey));
}

TEST_F(ShellIntegrationTest, SetRegistryStringCases) {
  // failAt counts the calls of this one function: 0 is the create and 1 the set. The sizes in
  // setCall include the NUL, so "text" gives (4 + 1) * 2 = 10 bytes and null data gives 2.
  struct Case {
    const char* why;
    const char16_t* subKey;
    const char16_t* valueName;
    const char16_t* data;
    long failAt;  // -1: nothing fails
    HRESULT result;
    const char* setCall;  // the RegSetValueExW made, or "" for none
  } cases[] = {
      {"empty name: default value", u"K", u"", u"text", -1, S_OK, "HKCU\\K, \"(null)\", type 1, 10 bytes"},
      {"null name: default value", u"K", nullptr, u"text", -1, S_OK, "HKCU\\K, \"(null)\", type 1, 10 bytes"},
      {"named value", u"K\\Sub", u"Name", u"t", -1, S_OK, "HKCU\\K\\Sub, \"Name\", type 1, 4 bytes"},
      {"null data: the empty string, its NUL alone", u"K", u"", nullptr, -1, S_OK,
       "HKCU\\K, \"(null)\", type 1, 2 bytes"},
      {"null subkey: nothing created", nullptr, u"", u"text", -1, E_INVALIDARG, ""},
      {"create refused", u"K", u"", u"text", 0, HResultFromWin32(ERROR_ACCESS_DENIED), ""},
      {"set refused, key still closed", u"K", u"", u"text", 1, HResultFromWin32(ERROR_ACCESS_DENIED),
       "HKCU\\K, \"(null)\", type 1, 10 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    sim::Reset();
    m().failAt = c.failAt;
    EXPECT_EQ(SetRegistryString(HKEY_CURRENT_USER, c.subKey, c.valueName, c.data), c.result);
    std::vector<std::string> expectedSets;
    if (*c.setCall != '\0') expectedSets.push_back(c.setCall);
    EXPECT_EQ(sim::CallsOf("RegSetValueExW"), expectedSets);
    if (c.subKey == nullptr) {
      EXPECT_TRUE(sim::CallsOf("RegCreateKeyExW").empty());
    }
    if (c.result == S_OK) {
      // Null data is stored as an empty string, so it is replaced here before the comparison;
      // building a string from a null pointer is not allowed.
      std::u16string expected = c.data != nullptr ? c.data : u"";
      EXPECT_EQ(reg().GetString(u"HKCU\\" + std::u16string(c.subKey), c.valueName ? c.valueName : u""), expected);
    }
    EXPECT_EQ(sim::Leaks(), "");
  }
}

TEST_F(ShellIntegrationTest, DeleteKeyIfNamedSkipsMissingNames) {
  // The child shows that the deletion takes the whole tree, while null and empty names must not
  // reach the delete call at all.
  reg().CreateKey(u"HKCU\\Doomed\\Child");
  DeleteKeyIfNamed(HKEY_CURRENT_USER, nullptr);
  DeleteKeyIfNamed(HKEY_CURRENT_USER, u"");
  EXPECT_TRUE(sim::CallsOf("SHDeleteKeyW").empty());
  DeleteKeyIfNamed(HKEY_CURRENT_USER, u"Doomed");
  EXPECT_FALSE(reg().KeyExists(u"HKCU\\Doomed"));
}

TEST_F(ShellIntegrationTest, EveryFailingCallStillClosesEveryKey) {
  ASSERT_EQ(RegisterShellIntegration(HKEY_CURRENT_USER), S_OK);
  // The number of calls in one good registration, so that each of them fails once in the loop. The
  // removal that follows then works on whatever was written.
  const long calls = m().injectableCalls;
  for (long n = 0; n < calls; ++n) {
    sim::Reset();
    m().failAt = n;
    // The results are not checked, because they depend on which call fails; what counts is that no
    // handle stays open.
    RegisterShellIntegration(HKEY_CURRENT_USER);
    UnregisterShellIntegration(HKEY_CURRENT_USER);
    EXPECT_EQ(sim::Leaks(), "") << "with call " << n << " failing";
  }
}

TEST_F(ShellIntegrationTest, NotifiesThatAssociationsChanged) {
  // True asks for SHCNF_FLUSH, which waits until the notification has been delivered, and false
  // for a plain one. The event is the same in both.
  NotifyAssociationsChanged(true);
  NotifyAssociationsChanged(false);
  const std::vector<std::pair<LONG, UINT>> expected = {{SHCNE_ASSOCCHANGED, SHCNF_FLUSH},
                                                       {SHCNE_ASSOCCHANGED, SHCNF_IDLIST}};
  EXPECT_EQ(m().notifications, expected);
}

}  // namespace
