#include "comreg/automation_server.h"

#include <optional>
#include <string>
#include <vector>

#include "automation_server_fixture.h"
#include "common/hresult.h"
#include "comreg/automation_server_internal.h"
#include "driver/command_line.h"
#include "platform/api.h"
#include "platform/sim/sim.h"

namespace {

struct Row {
  std::u16string key;                  // relative to the root
  std::optional<std::u16string> data;  // the default value; none: the key alone
};

// Entries 1 to 14 in write order, for a server at serverPath.
std::vector<Row> LocalServerRows(const std::u16string& serverPath) {
  return {
      {kClassKey, u"Corvane Library"},
      {kClassKey + u"\\LocalServer32", u"\"" + serverPath + u"\""},
      {kClassKey + u"\\ProgID", u"Corvane.object.1"},
      {kClassKey + u"\\VersionIndependentProgID", u"Corvane.object"},
      {kClassKey + u"\\TypeLib", kLibraryText},
      {kVersionIndependentKey, u"Corvane Library"},
      {kVersionIndependentKey + u"\\CLSID", kClassText},
      {kVersionIndependentKey + u"\\CurVer", u"Corvane.object.1"},
      {kProgIdKey, u"Corvane Library"},
      {kProgIdKey + u"\\CLSID", kClassText},
      {kTypeLibraryKey, std::nullopt},
      {kTypeLibraryKey + u"\\1.0", u"Corvane Library"},
      {kTypeLibraryKey + u"\\1.0\\0", std::nullopt},
      {kTypeLibraryKey + u"\\1.0\\0\\win32", serverPath},
  };
}

std::string SetCall(const std::u16string& key, const std::u16string& text, const char* name = "(null)") {
  return sim::Utf8(key) + ", \"" + name + "\", type 1, " + std::to_string((text.size() + 1) * 2) + " bytes";
}

class AutomationServerTest : public TypeLibraryFileTest {
 protected:
  void ExpectRows(const Scope& scope, const std::vector<Row>& rows) {
    std::vector<std::string> creates, sets;
    for (const Row& row : rows) {
      const std::u16string path = scope.name + u"\\" + row.key;
      creates.push_back(sim::Utf8(scope.name + u", \"" + row.key + u"\", KEY_ALL_ACCESS"));
      EXPECT_TRUE(reg().KeyExists(path)) << sim::Utf8(path) << " missing";
      if (!row.data) continue;
      sets.push_back(SetCall(path, *row.data));
      EXPECT_EQ(reg().GetValue(path, u"").value_or(sim::Value{}).data, Sz(*row.data)) << sim::Utf8(path);
    }
    EXPECT_EQ(sim::CallsOf("RegCreateKeyExW"), creates);
    EXPECT_EQ(sim::CallsOf("RegSetValueExW"), sets);
  }
};

TEST_F(AutomationServerTest, RegistersEntriesInOrderAndTheTypeLibraryUnderEitherRoot) {
  for (const Scope& scope : kScopes) {
    SCOPED_TRACE(sim::Utf8(scope.name));
    sim::Reset();
    AddTypeLibrary(kFolder + u"Corvane.tlb");
    ASSERT_EQ(RegisterAutomationServer(scope.root), S_OK);

    // The local server entry is a command line and is quoted; the rest are plain paths.
    ExpectRows(scope, LocalServerRows(kFolder + u"Corvane.exe"));
    EXPECT_EQ(sim::CallsOf("LoadTypeLibEx"),
              std::vector<std::string>{sim::Utf8(kFolder) + "Corvane.tlb, REGKIND_NONE"});
    const std::vector<std::string> names = sim::CallNames();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2] + " " + names.back(), "RegisterTypeLib ReleaseTypeLib") << "not released at once";
    EXPECT_EQ(m().typeLibraries.StrayReleases(), 0);
    // The system's own record, always below HKEY_CLASSES_ROOT.
    EXPECT_EQ(reg().GetString(u"HKCR\\TypeLib\\" + kLibraryText + u"\\1.0\\0\\win64", u""), kFolder + u"Corvane.tlb");
    EXPECT_EQ(sim::Leaks(), "");
  }
}

TEST_F(AutomationServerTest, GuidTextThatCannotBeMadeFailsTheRegistrationBeforeAnyWrite) {
  // Without its GUID text every key would name a parent of the one meant.
  for (const char* which : {"class", "library"}) {
    SCOPED_TRACE(which);
    sim::Reset();
    AddTypeLibrary(kFolder + u"Corvane.tlb");
    const std::string before = reg().Dump();
    ASSERT_EQ(RegisterAutomationServer(HKEY_CURRENT_USER), S_OK);  // a dry run finds the call to fail
    long number = -1;
    int seen = 0;
    for (const sim::Call& call : m().calls)
      if (call.name == "StringFromGUID2" && seen++ == (std::string(which) == "class" ? 0 : 1)) number = call.number;
    ASSERT_GE(number, 0);

    sim::Reset();
    AddTypeLibrary(kFolder + u"Corvane.tlb");
    m().failAt = number;
    EXPECT_EQ(RegisterAutomationServer(HKEY_CURRENT_USER), E_FAIL);
    EXPECT_EQ(reg().Dump(), before);
    EXPECT_TRUE(sim::CallsOf("LoadTypeLibEx").empty());
    EXPECT_EQ(sim::Leaks(), "");
  }
}

TEST_F(AutomationServerTest, RegisteringTwiceLeavesTheSameEntries) {
  AddTypeLibrary(kFolder + u"Corvane.tlb");
  ASSERT_EQ(RegisterAutomationServer(HKEY_CURRENT_USER), S_OK);
  const std::string once = reg().Dump();
  ASSERT_EQ(RegisterAutomationServer(HKEY_CURRENT_USER), S_OK);
  EXPECT_EQ(reg().Dump(), once);
}

std::optional<std::u16string> Text(const char16_t* text) {
  return text != nullptr ? std::optional<std::u16string>(text) : std::nullopt;
}

TEST_F(AutomationServerTest, ServerPathDecidesTheEntries) {
  struct Case {
    const char* why;
    std::u16string modulePath;
    HRESULT result;
    const char16_t* localServer;   // entry 2, or nullptr when not written
    const char16_t* inProcServer;  // entry 2a, with 2b "ThreadingModel" "Both"; nullptr when not written
    const char16_t* win32;         // entry 14
    const char16_t* typeLibrary;   // the path loaded
  } cases[] = {
      {"3 characters: entry 1 alone", u"abc", E_FAIL, nullptr, nullptr, nullptr, nullptr},
      {"4 characters go on", u"abcd", S_OK, nullptr, u"abcd", u"abcd", u"abcd"},
      {"a bare dll name is used unchanged", u"corvsetup.dll", S_OK, nullptr, u"corvsetup.dll", u"corvsetup.dll",
       u"corvsetup.dll"},
      {"EXE counts as exe", u"SETUP.EXE", S_OK, u"\"SETUP.EXE\"", nullptr, u"SETUP.EXE", u"SETUP.EXE"},
      {"Exe counts as exe", u"x.Exe", S_OK, u"\"x.Exe\"", nullptr, u"x.Exe", u"x.Exe"},
      {"only ASCII letters fold", u"setup.\u00C9xe", S_OK, nullptr, u"setup.\u00C9xe", u"setup.\u00C9xe",
       u"setup.\u00C9xe"},
      {"a blank in the folder: quoted only where it is a command line", u"C:\\My Tools\\s.exe", S_OK,
       u"\"C:\\My Tools\\Corvane.exe\"", nullptr, u"C:\\My Tools\\Corvane.exe", u"C:\\My Tools\\Corvane.tlb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    sim::Reset();
    m().modulePath = c.modulePath;
    ASSERT_EQ(RegisterAutomationServer(HKEY_CURRENT_USER), c.result);
    const std::u16string cls = u"HKCU\\" + kClassKey;
    EXPECT_EQ(reg().GetString(cls, u""), u"Corvane Library");
    EXPECT_EQ(reg().GetString(cls + u"\\LocalServer32", u""), Text(c.localServer));
    EXPECT_EQ(reg().GetString(cls + u"\\InProcServer32", u""), Text(c.inProcServer));
    EXPECT_EQ(reg().GetString(cls + u"\\InProcServer32", u"ThreadingModel"), Text(c.inProcServer ? u"Both" : nullptr));
    EXPECT_EQ(reg().GetString(u"HKCU\\" + kTypeLibraryKey + u"\\1.0\\0\\win32", u""), Text(c.win32));
    std::vector<std::string> loads;
    if (c.typeLibrary) loads.push_back(sim::Utf8(c.typeLibrary) + ", REGKIND_NONE");
    EXPECT_EQ(sim::CallsOf("LoadTypeLibEx"), loads);
    if (c.result != S_OK) {
      EXPECT_EQ(reg().Subkeys(cls), std::vector<std::u16string>{}) << "written past entry 1";
      EXPECT_FALSE(reg().KeyExists(u"HKCU\\" + kVersionIndependentKey)) << "written past entry 1";
    }
    EXPECT_EQ(sim::Leaks(), "");
  }
}

TEST_F(AutomationServerTest, InProcessThreadingModelGoesOnTheExistingKey) {
  m().modulePath = u"corvsetup.dll";
  ASSERT_EQ(RegisterAutomationServer(HKEY_CURRENT_USER), S_OK);
  const std::vector<std::string> creates = sim::CallsOf("RegCreateKeyExW");
  ASSERT_GE(creates.size(), 3u);
  EXPECT_EQ(creates[1], sim::Utf8(u"HKCU, \"" + kClassKey + u"\\InProcServer32\", KEY_ALL_ACCESS"));
  EXPECT_EQ(creates[2], sim::Utf8(u"HKCU, \"" + kClassKey + u"\\ProgID\", KEY_ALL_ACCESS"));
  EXPECT_EQ(sim::CallsOf("RegOpenKeyExW"),
            std::vector<std::string>{sim::Utf8(u"HKCU, \"" + kClassKey + u"\\InProcServer32\", KEY_ALL_ACCESS")});
  const std::vector<std::string> sets = sim::CallsOf("RegSetValueExW");
  ASSERT_GE(sets.size(), 3u);
  EXPECT_EQ(sets[2], SetCall(u"HKCU\\" + kClassKey + u"\\InProcServer32", u"Both", "ThreadingModel"));
}

TEST_F(AutomationServerTest, ModulePathsTooLongForTheBufferAreRefused) {
  const std::u16string folder = u"C:\\" + std::u16string(1008, u'd') + u"\\";  // 1012 characters
  struct Case {
    const char* why;
    std::u16string modulePath;
    HRESULT result;
  } cases[] = {
      {"Corvane.exe fills the 1024 characters exactly", folder + u"s.exe", S_OK},
      {"Corvane.exe would not fit", u"C:\\" + std::u16string(1009, u'd') + u"\\s.exe",
       HResultFromWin32(ERROR_FILENAME_EXCED_RANGE)},
      {"the module path was cut by the system", u"C:\\" + std::u16string(1100, u'd') + u"\\s.exe",
       HResultFromWin32(ERROR_FILENAME_EXCED_RANGE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    sim::Reset();
    m().modulePath = c.modulePath;
    ASSERT_EQ(RegisterAutomationServer(HKEY_CURRENT_USER), c.result);
    if (c.result == S_OK) {
      EXPECT_EQ(reg().GetString(u"HKCU\\" + kClassKey + u"\\LocalServer32", u""), u"\"" + folder + u"Corvane.exe\"");
      EXPECT_EQ(sim::CallsOf("LoadTypeLibEx"),
                std::vector<std::string>{sim::Utf8(folder) + "Corvane.tlb, REGKIND_NONE"});
    } else {
      EXPECT_EQ(sim::CallsOf("RegCreateKeyExW"),
                std::vector<std::string>{sim::Utf8(u"HKCU, \"" + kClassKey + u"\", KEY_ALL_ACCESS")})
          << "written past entry 1";
      EXPECT_TRUE(sim::CallsOf("LoadTypeLibEx").empty());
    }
    EXPECT_EQ(sim::Leaks(), "");
  }
}

TEST_F(AutomationServerTest, TypeLibraryThatCannotBeLoadedLeavesTheEntries) {
  struct Case {
    const char* why;
    bool present;
    bool unreadable;
  } cases[] = {
      {"loads", true, false},
      {"missing", false, false},
      {"unreadable", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    sim::Reset();
    const std::u16string path = kFolder + u"Corvane.tlb";
    if (c.present) AddTypeLibrary(path);
    if (c.unreadable) m().typeLibraries.MarkUnreadable(path);
    ASSERT_EQ(RegisterAutomationServer(HKEY_CURRENT_USER), S_OK);
    ExpectRows(kScopes[0], LocalServerRows(kFolder + u"Corvane.exe"));
    const bool loads = c.present && !c.unreadable;
    EXPECT_EQ(reg().KeyExists(u"HKCR\\TypeLib\\" + kLibraryText), loads);
    EXPECT_EQ(sim::CallsOf("RegisterTypeLib").size(), loads ? 1u : 0u);
    EXPECT_EQ(m().standardError, u"");
    EXPECT_EQ(sim::Leaks(), "");
  }
}

TEST_F(AutomationServerTest, UnregisteringRemovesTheFourTreesThenTheTypeLibrary) {
  for (const Scope& scope : kScopes) {
    SCOPED_TRACE(sim::Utf8(scope.name));
    sim::Reset();
    AddTypeLibrary(kFolder + u"Corvane.tlb");
    reg().SetString(scope.name + u"\\Software\\Classes\\CLSID\\{00000000-0000-0000-0000-000000000001}", u"", u"other");
    ASSERT_EQ(RegisterAutomationServer(scope.root), S_OK);
    // Added after registration, by someone else: goes with its tree.
    reg().SetString(scope.name + u"\\" + kClassKey + u"\\Implemented Categories\\{X}\\Deeper", u"", u"x");
    reg().CreateKey(scope.name + u"\\" + kProgIdKey + u"\\Insertable");
    m().calls.clear();

    EXPECT_EQ(UnregisterAutomationServer(scope.root), S_OK);
    for (const std::u16string& tree : kTrees)
      EXPECT_FALSE(reg().KeyExists(scope.name + u"\\" + tree)) << sim::Utf8(tree) << " still there";
    EXPECT_TRUE(reg().KeyExists(scope.name + u"\\Software\\Classes\\CLSID\\{00000000-0000-0000-0000-000000000001}"));

    // The four trees in order, the 63-character library key whole, and
    // each one asked for subkey 0 only.
    std::vector<std::string> tops;
    for (const std::string& open : sim::CallsOf("RegOpenKeyExW"))
      if (open.rfind(sim::Utf8(scope.name) + ", ", 0) == 0) tops.push_back(open);
    std::vector<std::string> expectedTops;
    for (const std::u16string& tree : kTrees)
      expectedTops.push_back(sim::Utf8(scope.name + u", \"" + tree + u"\", KEY_ALL_ACCESS"));
    EXPECT_EQ(tops, expectedTops);
    for (const std::string& enumeration : sim::CallsOf("RegEnumKeyExW"))
      EXPECT_EQ(enumeration.substr(enumeration.size() - 3), ", 0") << enumeration;
    // The system finds its registration through the library's key: it goes
    // before that key's tree.
    long lastUnregister = -1;
    long libraryTreeOpened = -1;
    for (std::size_t i = 0; i < m().calls.size(); ++i) {
      if (m().calls[i].name == "UnRegisterTypeLib") lastUnregister = static_cast<long>(i);
      if (m().calls[i].name == "RegOpenKeyExW" && m().calls[i].detail == expectedTops.back())
        libraryTreeOpened = static_cast<long>(i);
    }
    EXPECT_LT(lastUnregister, libraryTreeOpened);
    EXPECT_GE(lastUnregister, 0);
    // Each key is deleted only after its own handle is closed.
    for (std::size_t i = 1; i < m().calls.size(); ++i) {
      const sim::Call& call = m().calls[i];
      if (call.name != "RegDeleteKeyW") continue;
      const std::size_t split = call.detail.find(", \"");
      const std::string key =
          call.detail.substr(0, split) + "\\" + call.detail.substr(split + 3, call.detail.size() - split - 4);
      EXPECT_EQ(m().calls[i - 1].name + " " + m().calls[i - 1].detail, "RegCloseKey " + key);
    }
    // Win64 only, where the system recorded this 64-bit library: the Win32
    // entry names the server, which is no type library to hand the system.
    const std::string version = sim::Utf8(u"TypeLib\\" + kLibraryText + u"\\1.0");
    EXPECT_EQ(sim::CallsOf("UnRegisterTypeLib"), (std::vector<std::string>{version + ", 0, win64"}));
    EXPECT_FALSE(reg().KeyExists(u"HKCR\\TypeLib\\" + kLibraryText)) << "the system's registration is left";
    EXPECT_FALSE(reg().KeyExists(kInterfaceKey)) << "the library's interface is still registered";

    const std::string gone = reg().Dump();
    EXPECT_EQ(UnregisterAutomationServer(scope.root), S_OK) << "unregistering what is not there";
    EXPECT_EQ(reg().Dump(), gone);
    EXPECT_EQ(sim::Leaks(), "");
  }
}

TEST_F(AutomationServerTest, AnUndeletableSubkeyStopsOnlyItsOwnTree) {
  AddTypeLibrary(kFolder + u"Corvane.tlb");
  ASSERT_EQ(RegisterAutomationServer(HKEY_CURRENT_USER), S_OK);
  reg().CreateKey(u"HKCU\\" + kClassKey + u"\\ProgID\\Below");
  reg().Mark(u"HKCU\\" + kClassKey + u"\\ProgID", sim::kDenyDelete);

  EXPECT_EQ(DeleteKeyTree(HKEY_CURRENT_USER, kClassKey.c_str()), LSTATUS(ERROR_ACCESS_DENIED));
  // Enumerated by name: LocalServer32 went first, ProgID stopped the tree.
  EXPECT_EQ(reg().Subkeys(u"HKCU\\" + kClassKey),
            (std::vector<std::u16string>{u"ProgID", u"TypeLib", u"VersionIndependentProgID"}));
  EXPECT_EQ(reg().Subkeys(u"HKCU\\" + kClassKey + u"\\ProgID"), std::vector<std::u16string>{});

  m().calls.clear();
  EXPECT_EQ(UnregisterAutomationServer(HKEY_CURRENT_USER), S_OK);
  EXPECT_TRUE(reg().KeyExists(u"HKCU\\" + kClassKey + u"\\ProgID"));
  for (const std::u16string& tree : {kVersionIndependentKey, kProgIdKey, kTypeLibraryKey})
    EXPECT_FALSE(reg().KeyExists(u"HKCU\\" + tree)) << sim::Utf8(tree) << " still there";
  EXPECT_EQ(sim::CallsOf("UnRegisterTypeLib").size(), 1u);

  EXPECT_EQ(DeleteKeyTree(HKEY_CURRENT_USER, u"Software\\Missing"), LSTATUS(ERROR_FILE_NOT_FOUND));
}

TEST_F(AutomationServerTest, KeyNamesThatDoNotFitAreNeitherWrittenNorDeleted) {
  const std::u16string longProgId(250, u'p');  // "Software\\Classes\\" makes it 267 characters
  const std::u16string cutName = u"HKCU\\Software\\Classes\\" + std::u16string(238, u'p');
  reg().SetString(cutName, u"", u"someone else's");
  const ComServerIdentity server = {kClassId, u"Corvane Library", longProgId.c_str(), u"Corvane.object.1", kLibraryId};
  ASSERT_EQ(RegisterComServer(HKEY_CURRENT_USER, plat::GetModuleHandleW(nullptr), server), S_OK);
  EXPECT_EQ(reg().GetString(cutName, u""), u"someone else's");
  EXPECT_TRUE(reg().KeyExists(u"HKCU\\" + kProgIdKey));
  EXPECT_EQ(UnregisterComServer(HKEY_CURRENT_USER, server), S_OK);
  EXPECT_TRUE(reg().KeyExists(cutName));
  EXPECT_FALSE(reg().KeyExists(u"HKCU\\" + kProgIdKey));
}

TEST_F(AutomationServerTest, HelpersCreateOpenAndReplace) {
  EXPECT_TRUE(CreateKeyWithDefault(HKEY_CURRENT_USER, u"A", u"B", u"text"));
  EXPECT_EQ(reg().GetString(u"HKCU\\A\\B", u""), u"text");
  EXPECT_TRUE(CreateKeyWithDefault(HKEY_CURRENT_USER, u"C", nullptr, nullptr));
  EXPECT_TRUE(reg().KeyExists(u"HKCU\\C"));
  EXPECT_FALSE(reg().GetValue(u"HKCU\\C", u"").has_value());
  EXPECT_FALSE(SetNamedValue(HKEY_CURRENT_USER, u"Absent", u"N", u"v")) << "SetNamedValue must not create";
  EXPECT_FALSE(reg().KeyExists(u"HKCU\\Absent"));
  EXPECT_TRUE(SetNamedValue(HKEY_CURRENT_USER, u"A", u"N", u"v"));
  EXPECT_EQ(reg().GetString(u"HKCU\\A", u"N"), u"v");
  m().failFrom = 0;
  EXPECT_FALSE(CreateKeyWithDefault(HKEY_CURRENT_USER, u"D", nullptr, u"x"));

  struct Case {
    const char16_t* path;
    const char16_t* replaced;
  } cases[] = {
      {u"C:\\a\\b.exe", u"C:\\a\\Corvane.tlb"},
      {u"C:\\a\\", u"C:\\a\\Corvane.tlb"},
      {u"b.exe", u"b.exe"},  // no folder: unchanged
  };
  for (const Case& c : cases) {
    char16_t path[32];
    std::u16string(c.path).copy(path, 31);
    path[std::u16string(c.path).size()] = u'\0';
    ReplaceFileName(path, u"Corvane.tlb");
    EXPECT_EQ(std::u16string(path), c.replaced) << sim::Utf8(c.path);
  }
}

TEST_F(AutomationServerTest, EveryFailingCallStillReleasesEverything) {
  AddTypeLibrary(kFolder + u"Corvane.tlb");
  ASSERT_EQ(RegisterAutomationServer(HKEY_CURRENT_USER), S_OK);
  ASSERT_EQ(UnregisterAutomationServer(HKEY_CURRENT_USER), S_OK);
  const long calls = m().injectableCalls;
  for (long n = 0; n < calls; ++n) {
    sim::Reset();
    AddTypeLibrary(kFolder + u"Corvane.tlb");
    reg().CreateKey(u"HKCU\\Software\\Classes\\CLSID\\{00000000-0000-0000-0000-000000000001}");
    reg().CreateKey(u"HKCU\\Software\\Classes\\TypeLib\\{00000000-0000-0000-0000-000000000002}");
    m().failAt = n;
    HRESULT registered = RegisterAutomationServer(HKEY_CURRENT_USER);
    EXPECT_TRUE(registered == S_OK || registered == E_FAIL) << "call " << n;
    EXPECT_EQ(UnregisterAutomationServer(HKEY_CURRENT_USER), S_OK) << "call " << n;
    EXPECT_EQ(sim::Leaks(), "") << "with call " << n << " failing";
    EXPECT_EQ(m().typeLibraries.StrayReleases(), 0) << "call " << n;
    // A key name that lost its GUID text would name these shared parents.
    EXPECT_TRUE(reg().KeyExists(u"HKCU\\Software\\Classes\\CLSID\\{00000000-0000-0000-0000-000000000001}")) << n;
    EXPECT_TRUE(reg().KeyExists(u"HKCU\\Software\\Classes\\TypeLib\\{00000000-0000-0000-0000-000000000002}")) << n;
  }
}

TEST_F(AutomationServerTest, TheRunEndsWithZeroWhateverTheRegistryGave) {
  reg().Mark(u"HKLM\\Software\\Classes", sim::kDenyWrite);
  const std::string before = reg().Dump();
  const char16_t* registerArgs[] = {u"corvsetup.exe", u"--installRegister", u"--scope=machine"};
  EXPECT_EQ(RunTool(3, registerArgs), 0);
  EXPECT_EQ(reg().Dump(), before);
  const char16_t* unregisterArgs[] = {u"corvsetup.exe", u"--uninstallUnregister"};
  EXPECT_EQ(RunTool(2, unregisterArgs), 0);
  EXPECT_EQ(m().standardError, u"");
}

}  // namespace
