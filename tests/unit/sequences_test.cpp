// The install and uninstall sequences against the simulated Windows: files,
// shell registration, notifications, messages and exit codes, and the
// restart-time operations that a later run must not let undo it.
#include "driver/sequences.h"

#include <algorithm>
#include <string>
#include <vector>

#include "product_files_fixture.h"
#include "settings/product_values.h"

namespace {

constexpr char16_t kShellKeys[][64] = {
    u"Software\\Classes\\CLSID\\{4B7D2E91-3A6C-4F08-9D15-72C3E8A0B6F4}",
    u"Software\\Classes\\.cvn",
    u"Software\\Classes\\CorvaneConnection",
};

const std::pair<LONG, UINT> kAssociationsChanged{SHCNE_ASSOCCHANGED, SHCNF_FLUSH};

struct Root {
  const char* name;
  HKEY key;
  std::u16string prefix;
};
const Root kRoots[] = {{"per user", HKEY_CURRENT_USER, u"HKCU\\"}, {"per machine", HKEY_LOCAL_MACHINE, u"HKLM\\"}};

class SequencesTest : public ProductTest {
 protected:
  // Which of the three registration keys exist under the root.
  std::vector<bool> ShellKeys(const std::u16string& prefix) {
    std::vector<bool> present;
    for (const char16_t* key : kShellKeys) present.push_back(reg().KeyExists(prefix + key));
    return present;
  }
  const std::vector<bool> allKeys{true, true, true};
  const std::vector<bool> noKeys{false, false, false};

  // Position of the first (or last) call of this name in the log; -1 if none.
  static long FirstCall(const std::string& name) {
    const auto& calls = sim::machine().calls;
    auto it = std::find_if(calls.begin(), calls.end(), [&](const sim::Call& c) { return c.name == name; });
    return it == calls.end() ? -1 : static_cast<long>(it - calls.begin());
  }
  static long LastCall(const std::string& name) {
    const auto& calls = sim::machine().calls;
    auto it = std::find_if(calls.rbegin(), calls.rend(), [&](const sim::Call& c) { return c.name == name; });
    return it == calls.rend() ? -1 : static_cast<long>(calls.rend() - it - 1);
  }

  // The fault-plan number of the nth call of this name, or -1.
  static long InjectableNumberOf(const std::string& name, int nth) {
    for (const sim::Call& call : sim::machine().calls)
      if (call.name == name && call.number >= 0 && nth-- == 0) return call.number;
    return -1;
  }

  // An installation in place: the previous run's files and registration.
  void InstallOnce(HKEY root) {
    StageAll(false);
    DWORD rebootRequired = 0;
    ASSERT_EQ(RunInstall(root, &rebootRequired), 0);
    m().calls.clear();
    m().notifications.clear();
    m().injectableCalls = 0;
  }
};

TEST_F(SequencesTest, FirstInstallMovesTheFilesRegistersAndNotifiesTwice) {
  for (const Root& root : kRoots) {
    SCOPED_TRACE(root.name);
    Fresh();
    StageAll(false);
    DWORD rebootRequired = 0;

    EXPECT_EQ(RunInstall(root.key, &rebootRequired), 0);

    EXPECT_EQ(m().standardError, u"");
    for (const char16_t* name : StagedFileSet) {
      EXPECT_EQ(files().Content(Program(name)).value_or("(none)"), "new " + sim::Utf8(name)) << sim::Utf8(name);
      EXPECT_FALSE(files().FileExists(Temp(name))) << sim::Utf8(name);
    }
    EXPECT_EQ(ShellKeys(root.prefix), allKeys);
    EXPECT_TRUE(sim::CallsOf("SHDeleteKeyW").empty()) << "no installation in place, nothing to withdraw";
    EXPECT_EQ(m().notifications, (std::vector{kAssociationsChanged, kAssociationsChanged}));
    EXPECT_LT(FirstCall("SHChangeNotify"), FirstCall("MoveFileExW")) << "notified before the replacement";
    EXPECT_GT(LastCall("SHChangeNotify"), LastCall("RegSetValueExW")) << "and again after the registration";
    EXPECT_EQ(m().clockMs, 0u) << "nothing was held, so nothing paused";
    EXPECT_EQ(sim::Leaks(), "");
  }
}

TEST_F(SequencesTest, InstallOverAnInstallationWithdrawsItsRegistrationFirst) {
  InstallOnce(HKEY_LOCAL_MACHINE);
  StageAll(false);
  DWORD rebootRequired = 0;

  EXPECT_EQ(RunInstall(HKEY_LOCAL_MACHINE, &rebootRequired), 0);

  EXPECT_EQ(sim::CallsOf("SHDeleteKeyW").size(), 3u);
  EXPECT_LT(LastCall("SHDeleteKeyW"), FirstCall("MoveFileExW"));
  EXPECT_EQ(ShellKeys(u"HKLM\\"), allKeys);
  EXPECT_EQ(m().standardError, u"");
}

TEST_F(SequencesTest, InstallMessagesAndExitCodes) {
  struct Case {
    const char* why;
    bool heldLibrary;           // corvcore.dll held by a process that stays
    int failGuid;               // fails the nth class text (-1: none); 0 is the withdrawal's, 1 the registration's
    const char* missingStaged;  // a staged file that is not there
    int exitCode;
    std::u16string message;
    std::size_t notifications;
    bool registered;
  };
  const Case cases[] = {
      {"restart needed", true, -1, nullptr, 3010, u"", 2, true},
      {"withdrawal fails: reported, install goes on", false, 0, nullptr, 0,
       u"DllUnregisterServer(old) 0x80004005 (continuing)\n", 2, true},
      {"registration fails: 1 over 3010, no second notice", true, 1, nullptr, 1, u"DllRegisterServer(new) 0x80004005\n",
       1, false},
      // Nothing changes, not even the integration, unless the whole set is staged.
      {"a library not staged: 1 before anything changes", false, -1, "xlat0419.dll", 1,
       u"ReplaceFileRobust failed: 2\n", 0, true},
      {"a library held, another not staged: 1 over 3010", true, -1, "xlat0419.dll", 1, u"ReplaceFileRobust failed: 2\n",
       0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    long failing = -1;
    for (int pass = 0; pass < 2; ++pass) {  // a dry run finds the call to fail
      Fresh();
      InstallOnce(HKEY_CURRENT_USER);
      for (const char16_t* name : StagedFileSet)
        if (c.missingStaged == nullptr || sim::Utf8(name) != c.missingStaged) files().AddFile(Temp(name), "newer");
      if (c.heldLibrary) processes().Hold(Program(u"corvcore.dll"), false);
      m().failAt = failing;
      DWORD rebootRequired = 0;

      int exitCode = RunInstall(HKEY_CURRENT_USER, &rebootRequired);

      if (pass == 0 && c.failGuid >= 0) {
        failing = InjectableNumberOf("StringFromGUID2", c.failGuid);
        ASSERT_GE(failing, 0);
        continue;
      }
      EXPECT_EQ(exitCode, c.exitCode);
      EXPECT_EQ(sim::Utf8(m().standardError), sim::Utf8(c.message));
      EXPECT_EQ(m().notifications.size(), c.notifications);
      EXPECT_EQ(ShellKeys(u"HKCU\\"), c.registered ? allKeys : noKeys);
      EXPECT_EQ(sim::Leaks(), "");
      break;
    }
  }
}

TEST_F(SequencesTest, InstallWithoutAppPathTouchesNoFileAndFails) {
  reg().DeleteTree(u"HKCU\\Software\\Halvorn Software\\Corvane");
  files().AddFile(u"\\program\\corvcore.dll");  // what an empty AppPath would name
  files().AddFile(u"\\temp\\corvcore.dll");
  DWORD rebootRequired = 0;

  EXPECT_EQ(RunInstall(HKEY_CURRENT_USER, &rebootRequired), 1);

  EXPECT_EQ(sim::Utf8(m().standardError), "ReplaceFileRobust failed: 3\n");
  EXPECT_TRUE(sim::CallsOf("GetFileAttributesW").empty());
  EXPECT_TRUE(sim::CallsOf("MoveFileExW").empty());
  EXPECT_EQ(ShellKeys(u"HKCU\\"), noKeys);
}

TEST_F(SequencesTest, UninstallDeletesTheLibrariesAndWithdrawsTheRegistration) {
  for (const Root& root : kRoots) {
    SCOPED_TRACE(root.name);
    Fresh();
    InstallOnce(root.key);
    files().AddFile(Temp(u"corvcore.dll"), "staged");
    DWORD rebootRequired = 0;

    EXPECT_EQ(RunUninstall(root.key, &rebootRequired, true), 0);

    EXPECT_EQ(m().standardError, u"");
    EXPECT_EQ(ShellKeys(root.prefix), noKeys);
    for (const char16_t* name : StagedFileSet) EXPECT_FALSE(files().FileExists(Program(name))) << sim::Utf8(name);
    EXPECT_TRUE(files().FileExists(Temp(u"corvcore.dll"))) << "temp is not touched";
    std::vector<std::string> deletions;
    for (const char16_t* name : StagedFileSet) deletions.push_back("\"" + sim::Utf8(Program(name)) + "\"");
    EXPECT_EQ(sim::CallsOf("DeleteFileW"), deletions) << "every file once, in the set's order";
    EXPECT_EQ(m().notifications, std::vector{kAssociationsChanged});
    EXPECT_EQ(m().clockMs, 0u);
    EXPECT_EQ(sim::Leaks(), "");
  }
}

TEST_F(SequencesTest, UninstallMessagesAndExitCodes) {
  struct Case {
    const char* why;
    bool installed;       // files and registration in place
    bool heldLibrary;     // corvcore.dll held by a process that stays
    bool deletesRefused;  // every deletion fails with an error not about use
    bool purge;
    bool failGuid;
    int exitCode;
    std::u16string message;
    std::size_t deletes;
    std::size_t pauses;
  };
  const Case cases[] = {
      {"held library: deletion scheduled", true, true, false, true, false, 3010, u"", 14, 1},
      {"every deletion fails, none scheduled", true, false, true, true, false, 0, u"", 13, 0},
      {"empty program folder: 13 tries, no pause", false, false, false, true, false, 0, u"", 13, 0},
      {"no purge: nothing deleted", true, false, false, false, false, 0, u"", 0, 0},
      {"withdrawal fails: reported, uninstall goes on", true, false, false, true, true, 0,
       u"DllUnregisterServer 0x80004005 (continuing)\n", 13, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    long failing = -1;
    for (int pass = 0; pass < 2; ++pass) {
      Fresh();
      if (c.installed) InstallOnce(HKEY_CURRENT_USER);
      if (c.heldLibrary) processes().Hold(Program(u"corvcore.dll"), false);
      if (c.deletesRefused)
        for (const char16_t* name : StagedFileSet)
          files().Refuse(sim::FileCall::Delete, Program(name), ERROR_WRITE_FAULT);
      m().failAt = failing;
      DWORD rebootRequired = 0;

      int exitCode = RunUninstall(HKEY_CURRENT_USER, &rebootRequired, c.purge);

      if (pass == 0 && c.failGuid) {
        failing = InjectableNumberOf("StringFromGUID2", 0);
        ASSERT_GE(failing, 0);
        continue;
      }
      EXPECT_EQ(exitCode, c.exitCode);
      EXPECT_EQ(sim::Utf8(m().standardError), sim::Utf8(c.message));
      EXPECT_EQ(sim::CallsOf("DeleteFileW").size(), c.deletes);
      EXPECT_EQ(m().sleeps.size(), c.pauses);
      EXPECT_EQ(m().notifications, std::vector{kAssociationsChanged});
      EXPECT_EQ(sim::Leaks(), "");
      break;
    }
  }
}

TEST_F(SequencesTest, UninstallWithoutCoreLibraryWithdrawsOnlyAnIntegrationNamingThisInstallation) {
  struct Case {
    const char* why;
    std::u16string registeredLibrary;  // empty: as this tool registers it
    bool withdrawn;
  };
  const Case cases[] = {
      {"names this installation's library: an earlier run was cut off after deleting it", u"", true},
      {"another installation's integration stays", u"D:\\Other\\corvcore.dll", false},
      {"only the exact text counts", u"C:\\PROGRAM FILES\\Halvorn Software\\Corvane\\corvcore.dll", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh();
    InstallOnce(HKEY_CURRENT_USER);
    if (!c.registeredLibrary.empty())
      reg().SetString(u"HKCU\\Software\\Classes\\CLSID\\{4B7D2E91-3A6C-4F08-9D15-72C3E8A0B6F4}\\InprocServer32", u"",
                      c.registeredLibrary);
    files().Delete(Program(u"corvcore.dll").c_str());
    m().calls.clear();
    DWORD rebootRequired = 0;

    EXPECT_EQ(RunUninstall(HKEY_CURRENT_USER, &rebootRequired, true), 0);

    EXPECT_EQ(ShellKeys(u"HKCU\\"), c.withdrawn ? noKeys : allKeys);
    EXPECT_EQ(sim::CallsOf("DeleteFileW").size(), 13u);
    EXPECT_EQ(m().notifications, std::vector{kAssociationsChanged});
    EXPECT_EQ(m().standardError, u"");
    EXPECT_EQ(sim::Leaks(), "");
  }
}

TEST_F(SequencesTest, UninstallPutsTheWithdrawalOnDiskBeforeTheFirstDeletion) {
  InstallOnce(HKEY_LOCAL_MACHINE);
  m().calls.clear();
  DWORD rebootRequired = 0;

  EXPECT_EQ(RunUninstall(HKEY_LOCAL_MACHINE, &rebootRequired, false), 0);
  EXPECT_EQ(sim::CallsOf("RegFlushKey"), std::vector<std::string>{"HKLM\\Software\\Classes"});
  EXPECT_TRUE(sim::CallsOf("DeleteFileW").empty()) << "no purge, no deletion";

  Fresh();
  InstallOnce(HKEY_LOCAL_MACHINE);
  m().calls.clear();
  EXPECT_EQ(RunUninstall(HKEY_LOCAL_MACHINE, &rebootRequired, true), 0);
  EXPECT_LT(LastCall("SHDeleteKeyW"), FirstCall("RegFlushKey"));
  EXPECT_LT(FirstCall("RegFlushKey"), FirstCall("DeleteFileW"));
  EXPECT_EQ(sim::CallsOf("RegFlushKey").size(), 1u) << "one flush per run";
}

TEST_F(SequencesTest, UninstallWithoutAppPathDeletesNothingButKeepsAnEarlierRestart) {
  reg().DeleteTree(u"HKCU\\Software\\Halvorn Software\\Corvane");
  files().AddFile(u"\\program\\corvcore.dll");
  DWORD rebootRequired = 1;

  EXPECT_EQ(RunUninstall(HKEY_CURRENT_USER, &rebootRequired, true), 3010);

  EXPECT_TRUE(sim::CallsOf("DeleteFileW").empty());
  EXPECT_TRUE(files().FileExists(u"\\program\\corvcore.dll"));
  EXPECT_EQ(m().standardError, u"");
}

// An AppPath that is not a plain folder path, or too long for the paths under
// it, is refused with its own error: nothing under it, beside it or at the
// root of the drive is looked at, moved or deleted, and the uninstall says so
// rather than end as if it had nothing to do.
TEST_F(SequencesTest, AppPathRefusedTouchesNothing) {
  const std::u16string tooLong = std::u16string(kAppPath) + u"\\" + std::u16string(LongestAppPath(), u'x');
  const struct {
    std::u16string stored;
    DWORD error;
  } kRefused[] = {
      {u"C:\\Program Files\\Halvorn Software\\.\\Corvane", ERROR_BAD_PATHNAME},
      {u"C:\\Program Files\\Halvorn Software\\Corvane\\..\\Corvane", ERROR_BAD_PATHNAME},
      {u"C:\\Program Files\\Halvorn Software\\Corvane\\..", ERROR_BAD_PATHNAME},
      {u"\\\\?\\C:\\Program Files\\Halvorn Software\\Corvane", ERROR_BAD_PATHNAME},
      {u"\\\\.\\C:\\Program Files\\Halvorn Software\\Corvane", ERROR_BAD_PATHNAME},
      {u"\\??\\C:\\Program Files\\Halvorn Software\\Corvane", ERROR_BAD_PATHNAME},
      {u"//?/C:/Program Files/Halvorn Software/Corvane", ERROR_BAD_PATHNAME},
      {u"\\\\?\\UNC\\server\\share\\Corvane", ERROR_BAD_PATHNAME},
      {u"C:\\Program Files\\Halvorn Software\\Corvane:stream", ERROR_BAD_PATHNAME},
      {u"C:\\Program Files\\Halvorn Software\\Corvane::$DATA", ERROR_BAD_PATHNAME},
      {u"C:\\Program Files\\Halvorn Software\\Corvane.", ERROR_BAD_PATHNAME},
      {u"C:\\Program Files\\Halvorn Software\\Corvane ", ERROR_BAD_PATHNAME},
      {u"C:\\Program Files\\Halvorn Software.\\Corvane", ERROR_BAD_PATHNAME},
      {u"C:\\Program Files \\Halvorn Software\\Corvane\\", ERROR_BAD_PATHNAME},
      {u"Corvane", ERROR_BAD_PATHNAME},
      {u"\\Program Files\\Halvorn Software\\Corvane", ERROR_BAD_PATHNAME},
      {u"C:Program Files\\Halvorn Software\\Corvane", ERROR_BAD_PATHNAME},
      {u"C:\\" + std::u16string(LongestAppPath() - 2, u'x'), ERROR_FILENAME_EXCED_RANGE},
      {tooLong.substr(0, kAppPathCapacity - 1), ERROR_FILENAME_EXCED_RANGE},
      {tooLong, ERROR_FILENAME_EXCED_RANGE},
  };
  for (const auto& [stored, error] : kRefused) {
    SCOPED_TRACE(sim::Utf8(stored));
    Fresh();
    InstallOnce(HKEY_CURRENT_USER);
    StageAll(false);
    SetAppPath(stored);
    SetPendingList(MultiSz({Nt(Temp(u"corvcore.dll")), u"!" + Nt(Program(u"corvcore.dll"))}));
    const std::vector<std::uint8_t> pendingBefore = PendingValue()->data;

    DWORD rebootRequired = 0;
    EXPECT_EQ(RunInstall(HKEY_CURRENT_USER, &rebootRequired), 1);
    EXPECT_EQ(sim::Utf8(m().standardError), "ReplaceFileRobust failed: " + std::to_string(error) + "\n");
    EXPECT_EQ(ShellKeys(u"HKCU\\"), allKeys) << "the install withdrew the registration";
    m().standardError.clear();
    rebootRequired = 0;
    EXPECT_EQ(RunUninstall(HKEY_CURRENT_USER, &rebootRequired, true), 1);
    EXPECT_EQ(sim::Utf8(m().standardError), "DeleteFileRobust failed: " + std::to_string(error) + "\n");
    EXPECT_EQ(ShellKeys(u"HKCU\\"), allKeys) << "the uninstall withdrew the registration";

    for (const char* call : {"GetFileAttributesW", "MoveFileExW", "DeleteFileW", "RmStartSession"})
      EXPECT_TRUE(sim::CallsOf(call).empty()) << call << " was called";
    EXPECT_EQ(PendingValue().value_or(sim::Value{}).data, pendingBefore) << "the restart-time list changed";
    for (const char16_t* name : StagedFileSet) {
      EXPECT_EQ(files().Content(Program(name)).value_or("(gone)"), "new " + sim::Utf8(name));
      EXPECT_TRUE(files().FileExists(Temp(name))) << sim::Utf8(name);
    }
  }
}

// Only an administrator may leave a file for the restart. A per-user
// installer that runs without elevation gets the new set now where an
// application that cannot be shut down has a library loaded (it keeps the old
// copy, which the next run deletes), and a failure, with nothing changed,
// where the library is held open and could only be replaced at the restart.
TEST_F(SequencesTest, UnelevatedRunReplacesALoadedLibraryAndFailsOnAnOpenOne) {
  for (sim::HoldKind hold : {sim::HoldKind::Image, sim::HoldKind::SharedRead}) {
    const bool loaded = hold == sim::HoldKind::Image;
    SCOPED_TRACE(loaded ? "loaded" : "open");
    Fresh();
    InstallOnce(HKEY_CURRENT_USER);
    for (const char16_t* name : StagedFileSet) files().AddFile(Temp(name), "newer " + sim::Utf8(name));
    m().elevated = false;
    processes().Hold(Program(u"corvcore.dll"), false, 1, u"keeper", hold);
    DWORD rebootRequired = 0;

    EXPECT_EQ(RunInstall(HKEY_CURRENT_USER, &rebootRequired), loaded ? 3010 : 1);
    EXPECT_EQ(sim::Utf8(m().standardError), loaded ? "" : "ReplaceFileRobust failed: 5\n");
    for (const char16_t* name : StagedFileSet) {
      EXPECT_EQ(files().Content(Program(name)).value_or("(none)"), (loaded ? "newer " : "new ") + sim::Utf8(name));
      EXPECT_EQ(files().FileExists(Temp(name)), !loaded) << sim::Utf8(name);
    }
    EXPECT_FALSE(PendingValue().has_value());
    EXPECT_EQ(ShellKeys(u"HKCU\\"), allKeys);

    // Once the application has ended, the next run leaves nothing behind.
    processes().End(u"keeper");
    m().standardError.clear();
    rebootRequired = 0;
    EXPECT_EQ(RunUninstall(HKEY_CURRENT_USER, &rebootRequired, true), 0);
    EXPECT_EQ(files().Listing().size(), loaded ? 0u : 13u) << "only the staged set is left";
  }
}

// A run before the restart must not be undone by what an earlier run left
// for the restart.
class StaleOperationsTest : public SequencesTest {
 protected:
  const std::vector<std::uint8_t> foreign =
      MultiSz({u"\\??\\D:\\Other Product\\update.dll", u"!\\??\\D:\\Other Product\\core.dll"});
};

TEST_F(StaleOperationsTest, InstallAfterAnUninstallLeftADeletionKeepsTheNewLibrary) {
  InstallOnce(HKEY_CURRENT_USER);
  SetPendingList(foreign);
  processes().Hold(Program(u"corvcore.dll"), false);
  DWORD rebootRequired = 0;
  ASSERT_EQ(RunUninstall(HKEY_CURRENT_USER, &rebootRequired, true), 3010);
  ASSERT_EQ(Pending().size(), 2u) << "the foreign move and the deletion of the held library";

  processes().Release(Program(u"corvcore.dll"));
  StageAll(false);
  rebootRequired = 0;
  EXPECT_EQ(RunInstall(HKEY_CURRENT_USER, &rebootRequired), 0);

  EXPECT_EQ(PendingValue().value_or(sim::Value{}).data, foreign) << "only the foreign entry is left, byte for byte";
  sim::Restart();
  EXPECT_EQ(files().Content(Program(u"corvcore.dll")).value_or("(deleted at restart)"), "new corvcore.dll");
}

TEST_F(StaleOperationsTest, InstallThatCannotRunLeavesTheUninstallsDeletionsAsTheyWere) {
  InstallOnce(HKEY_CURRENT_USER);
  for (const char16_t* name : {u"corvcore.dll", u"xlat0419.dll"}) processes().Hold(Program(name), false);
  DWORD rebootRequired = 0;
  ASSERT_EQ(RunUninstall(HKEY_CURRENT_USER, &rebootRequired, true), 3010);
  ASSERT_EQ(Pending().size(), 2u);

  for (const char16_t* name : {u"corvcore.dll", u"xlat0419.dll"}) processes().Release(Program(name));
  for (const char16_t* name : StagedFileSet)
    if (std::u16string(name) != u"xlat0419.dll") files().AddFile(Temp(name), "new " + sim::Utf8(name));
  rebootRequired = 0;
  EXPECT_EQ(RunInstall(HKEY_CURRENT_USER, &rebootRequired), 1);

  EXPECT_EQ(Pending(), (std::vector<sim::PendingOperation>{{Nt(Program(u"corvcore.dll")), u""},
                                                           {Nt(Program(u"xlat0419.dll")), u""}}))
      << "an install that changes nothing withdraws nothing";
  sim::Restart();
  EXPECT_FALSE(files().FileExists(Program(u"corvcore.dll")));
  EXPECT_FALSE(files().FileExists(Program(u"xlat0419.dll"))) << "the uninstalled library survived the restart";
}

TEST_F(StaleOperationsTest, ForeignListInAnyFormTheSystemReadsKeepsItsEntriesApartFromTheTools) {
  const std::u16string f = u"\\??\\C:\\Other Vendor\\f.dll";
  auto extraEmpty = MultiSz({f, u""});
  extraEmpty.insert(extraEmpty.end(), {0, 0});
  const auto deadStrings = MultiSz({f, u"", u"", u"\\??\\C:\\Other Vendor\\late.dll", u""});
  struct Case {
    const char* why;
    std::vector<std::uint8_t> list;
    int exitCode;
  };
  const Case cases[] = {
      {"a deletion without the closing empty string", MultiSz({f, u""}, false), 3010},
      {"a lone source: a deletion without even its empty target", MultiSz({f}, false), 3010},
      {"an empty string after the closing one", extraEmpty, 3010},
      // The tool's entry would never run there: the held library fails.
      {"strings after the closing one", deadStrings, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh();
    SetPendingList(c.list);
    files().AddFile(u"C:\\Other Vendor\\f.dll", "other");
    StageAll(true);
    // Held open: the whole set is put off to the restart.
    processes().Hold(Program(u"msvcp140.dll"), false, 1, {}, sim::HoldKind::SharedRead);
    DWORD rebootRequired = 0;

    EXPECT_EQ(RunInstall(HKEY_CURRENT_USER, &rebootRequired), c.exitCode);

    if (c.exitCode == 1) {
      EXPECT_EQ(sim::Utf8(m().standardError), "ReplaceFileRobust failed: 13\n");
      EXPECT_EQ(PendingValue().value_or(sim::Value{}).data, c.list) << "another program's list changed";
      continue;
    }
    std::vector<std::u16string> expected = {f, u""};
    for (const char16_t* name : StagedFileSet) {
      expected.push_back(Nt(Temp(name)));
      expected.push_back(u"!" + Nt(Program(name)));
    }
    EXPECT_EQ(PendingValue().value_or(sim::Value{}).data, MultiSz(expected));
    sim::Restart();
    EXPECT_FALSE(files().FileExists(u"C:\\Other Vendor\\f.dll")) << "the foreign deletion was lost";
    for (const char16_t* name : StagedFileSet) {
      EXPECT_EQ(files().Content(Program(name)).value_or("(none)"), "new " + sim::Utf8(name));
      EXPECT_FALSE(files().FileExists(Temp(name)));
    }
  }
}

TEST_F(StaleOperationsTest, AppPathStoredAnotherWayStillFindsItsStaleDeletion) {
  // Windows completes every path it schedules; AppPath is used as stored.
  const std::u16string forms[] = {
      std::u16string(kAppPath) + u"\\",
      u"C:/Program Files/Halvorn Software/Corvane/",
      u"c:\\program files\\Halvorn Software\\\\Corvane\\\\",
  };
  for (const std::u16string& stored : forms) {
    SCOPED_TRACE(sim::Utf8(stored));
    Fresh();
    SetAppPath(stored);
    InstallOnce(HKEY_CURRENT_USER);
    processes().Hold(Program(u"corvcore.dll"), false);
    DWORD rebootRequired = 0;
    ASSERT_EQ(RunUninstall(HKEY_CURRENT_USER, &rebootRequired, true), 3010);

    processes().Release(Program(u"corvcore.dll"));
    StageAll(false);
    rebootRequired = 0;
    EXPECT_EQ(RunInstall(HKEY_CURRENT_USER, &rebootRequired), 0);
    EXPECT_FALSE(PendingValue().has_value()) << "the stale deletion is still pending";
    sim::Restart();
    EXPECT_EQ(files().Content(Program(u"corvcore.dll")).value_or("(deleted at restart)"), "new corvcore.dll");
  }
}

TEST_F(StaleOperationsTest, UninstallAfterAnInstallLeftAMoveLeavesTheFolderEmpty) {
  StageAll(true);
  processes().Hold(Program(u"corvcore.dll"), false, 1, {}, sim::HoldKind::SharedRead);
  DWORD rebootRequired = 0;
  ASSERT_EQ(RunInstall(HKEY_CURRENT_USER, &rebootRequired), 3010);
  ASSERT_EQ(Pending().size(), 13u);

  processes().Release(Program(u"corvcore.dll"));
  rebootRequired = 0;
  EXPECT_EQ(RunUninstall(HKEY_CURRENT_USER, &rebootRequired, true), 0);

  EXPECT_FALSE(PendingValue().has_value()) << "the stale moves were the only entries";
  EXPECT_TRUE(files().FileExists(Temp(u"corvcore.dll"))) << "the staged copy stays in temp";
  sim::Restart();
  EXPECT_FALSE(files().FileExists(Program(u"corvcore.dll"))) << "nothing comes back at the restart";
}

TEST_F(StaleOperationsTest, ListThatCannotBeTouchedChangesNeitherListNorExitCode) {
  // A move onto an installed file: both the install and the uninstall would withdraw it.
  const std::u16string staleSource = u"\\??\\" + Temp(u"corvcore.dll");
  const std::u16string staleTarget = u"!\\??\\" + Program(u"corvcore.dll");
  struct Case {
    const char* why;
    std::vector<std::uint8_t> list;
    bool locked;
  };
  auto unreadable = MultiSz({staleSource, staleTarget});
  unreadable.push_back(0x41);
  const Case cases[] = {
      {"a list of no whole characters", unreadable, false},
      {"key the user may not write", MultiSz({staleSource, staleTarget}), true},
  };
  for (const Case& c : cases) {
    for (bool install : {true, false}) {
      SCOPED_TRACE(std::string(c.why) + (install ? ", install" : ", uninstall"));
      Fresh();
      StageAll(true);
      SetPendingList(c.list);
      if (c.locked) reg().Mark(sim::kSessionManagerPath, sim::kDenyWrite);
      DWORD rebootRequired = 0;

      int exitCode = install ? RunInstall(HKEY_CURRENT_USER, &rebootRequired)
                             : RunUninstall(HKEY_CURRENT_USER, &rebootRequired, true);

      EXPECT_EQ(exitCode, 0);
      EXPECT_EQ(m().standardError, u"");
      EXPECT_EQ(PendingValue().value_or(sim::Value{}).data, c.list);
      EXPECT_EQ(sim::Leaks(), "");
    }
  }
}

// An install whose look for the installed core library fails takes the
// library as absent: it withdraws no registration and carries on.
TEST_F(SequencesTest, CoreLibraryThatCannotBeLookedAtCountsAsAbsent) {
  struct Case {
    const char* why;
    DWORD refusal;  // of GetFileAttributesW on the installed core library
    std::size_t withdrawals;
  };
  const Case cases[] = {
      {"the library is seen: its registration is withdrawn first", ERROR_SUCCESS, 3},
      {"access denied", ERROR_ACCESS_DENIED, 0},
      {"sharing violation", ERROR_SHARING_VIOLATION, 0},
      {"out of memory", ERROR_NOT_ENOUGH_MEMORY, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh();
    StageAll(true);
    if (c.refusal != ERROR_SUCCESS) files().Refuse(sim::FileCall::Attributes, Program(u"corvcore.dll"), c.refusal);
    DWORD rebootRequired = 0;

    EXPECT_EQ(RunInstall(HKEY_CURRENT_USER, &rebootRequired), 0);

    const auto looks = sim::CallsOf("GetFileAttributesW");
    EXPECT_EQ(std::count(looks.begin(), looks.end(), "\"" + sim::Utf8(Program(u"corvcore.dll")) + "\""), 1);
    EXPECT_EQ(sim::CallsOf("SHDeleteKeyW").size(), c.withdrawals);
    EXPECT_EQ(sim::Utf8(m().standardError), "");
    for (const char16_t* name : StagedFileSet)
      EXPECT_EQ(files().Content(Program(name)).value_or("(none)"), "new " + sim::Utf8(name)) << sim::Utf8(name);
    EXPECT_TRUE(reg().KeyExists(u"HKCU\\Software\\Classes\\.cvn")) << "the install did not register";
    EXPECT_EQ(sim::Leaks(), "");
  }
}

}  // namespace
