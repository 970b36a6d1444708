// Replacement and deletion of product files against the simulated Windows:
// the Restart Manager session and every escalation road.
#include "files/robust_file.h"

#include <string>
#include <vector>

#include "files/staged_files.h"
#include "platform/api.h"
#include "product_files_fixture.h"

namespace {

using Ops = std::vector<sim::PendingOperation>;

// The Restart Manager calls and the pauses, in order, as "name: detail".
std::vector<std::string> SessionLog() {
  std::vector<std::string> log;
  for (const sim::Call& call : sim::machine().calls)
    if (call.name.rfind("Rm", 0) == 0 || call.name == "Sleep") log.push_back(call.name + ": " + call.detail);
  return log;
}

// The flags of every MoveFileExW call, in order ("0x3", ...).
std::vector<std::string> MoveFlags() {
  std::vector<std::string> flags;
  for (const std::string& detail : sim::CallsOf("MoveFileExW")) flags.push_back(detail.substr(detail.rfind(' ') + 1));
  return flags;
}

class HolderSessionTest : public ProductTest {
 protected:
  const std::u16string staged = Temp(u"corvcore.dll");
  const std::u16string path = Program(u"corvcore.dll");

  void SetUp() override {
    ProductTest::SetUp();
    Stage();
  }
  void Stage() {
    files().AddFile(staged, "new");
    files().AddFile(path, "old");
  }
  bool Replace() {
    DWORD rebootRequired = 0;
    return ReplaceFileRobust(staged.c_str(), path.c_str(), &rebootRequired);
  }
  // A session that got its list: shutdown, the pause, and the restart only
  // after the second attempt; then the end.
  std::vector<std::string> WholeSession() const {
    return {
        "RmStartSession: flags 0, key zeroed",
        "RmRegisterResources: session 0, files \"" + sim::Utf8(path) + "\", 0 applications, 0 services",
        "RmGetList: session 0, count 0",
        "RmShutdown: session 0, RmForceShutdown",
        "Sleep: 1500",
        "RmRestart: session 0, 0",
        "RmEndSession: session 0",
    };
  }
};

TEST_F(HolderSessionTest, InUseWithNobodyListedStillShutsDownPausesAndRestartsAfterTheSecondAttempt) {
  files().Refuse(sim::FileCall::Move, path, ERROR_SHARING_VIOLATION);

  EXPECT_TRUE(Replace());

  EXPECT_EQ(SessionLog(), WholeSession());
  EXPECT_EQ(m().clockMs, 1500u);
  const auto& calls = m().calls;
  auto at = [&](const char* name, int nth) {
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (calls[i].name == name && nth-- == 0) return i;
    return calls.size();
  };
  EXPECT_LT(at("MoveFileExW", 1), at("RmRestart", 0)) << "the second attempt comes before the restart";
}

TEST_F(HolderSessionTest, HoldersUpToTheListsRoomAreShutDown) {
  struct Case {
    const char* why;
    int closable;
    int needsReboot;
    std::vector<std::string> listCalls;
    bool shutdownTried;
    bool replaced;
    int holdersLeft;
    std::size_t restarted;
  };
  const Case cases[] = {
      {"one holder the Restart Manager can close",
       1,
       0,
       {"session 0, count 0", "session 0, count 1"},
       true,
       true,
       1,
       1},
      {"exactly 64 holders fit the list", 64, 0, {"session 0, count 0", "session 0, count 64"}, true, true, 64, 64},
      {"65 holders do not fit: nobody is shut down",
       65,
       0,
       {"session 0, count 0", "session 0, count 64"},
       false,
       false,
       65,
       0},
      // The file's own session finds the same holder, so no second session.
      {"a holder that needs a reboot: nothing is closed, nothing restarted",
       2,
       1,
       {"session 0, count 0", "session 0, count 3", "session 1, count 0", "session 1, count 3"},
       true,
       false,
       3,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh();
    Stage();
    processes().Hold(path, true, c.closable);
    processes().Hold(path, false, c.needsReboot);

    EXPECT_TRUE(Replace());

    EXPECT_EQ(files().Content(path), c.replaced ? "new" : "old");
    EXPECT_EQ(sim::CallsOf("RmGetList"), c.listCalls);
    EXPECT_EQ(sim::CallsOf("RmShutdown").size(), c.shutdownTried ? 1u : 0u);
    EXPECT_EQ(sim::CallsOf("RmRestart").size(), c.restarted != 0 ? 1u : 0u);
    EXPECT_EQ(m().sleeps, std::vector<DWORD>{1500});
    // Restarted holders open the new copy again.
    EXPECT_EQ(processes().HolderCount(path), c.holdersLeft);
    EXPECT_EQ(processes().restarted.size(), c.restarted);
    EXPECT_EQ(sim::Leaks(), "");
  }
}

TEST_F(HolderSessionTest, RefusedSessionEndsNothingAndDoesNotPause) {
  processes().Hold(path, true);
  processes().RefuseRestartManager("RmStartSession", ERROR_MAX_SESSIONS_REACHED);

  EXPECT_TRUE(Replace());

  EXPECT_EQ(SessionLog(), std::vector<std::string>{"RmStartSession: flags 0, key zeroed"});
  EXPECT_EQ(m().clockMs, 0u);
  EXPECT_EQ(processes().HolderCount(path), 1);
  EXPECT_EQ(Pending().size(), 1u);
}

// The holders' list is still asked for, and the session runs its course;
// a file left unregistered simply has no holders listed.
TEST_F(HolderSessionTest, FileThatCannotBeRegisteredStillRunsTheWholeSession) {
  files().Refuse(sim::FileCall::Move, path, ERROR_SHARING_VIOLATION);
  processes().RefuseRestartManager("RmRegisterResources", ERROR_OUTOFMEMORY);

  Replace();

  EXPECT_EQ(SessionLog(), WholeSession());
}

TEST_F(HolderSessionTest, ListThatCannotBeReadShutsNobodyDownButEndsAndPauses) {
  processes().Hold(path, true);
  processes().RefuseRestartManager("RmGetList", ERROR_SEM_TIMEOUT);

  Replace();

  EXPECT_TRUE(sim::CallsOf("RmShutdown").empty());
  EXPECT_TRUE(sim::CallsOf("RmRestart").empty());
  EXPECT_EQ(m().sleeps, std::vector<DWORD>{1500});
  EXPECT_EQ(sim::CallsOf("RmEndSession").size(), 1u);
  EXPECT_EQ(processes().HolderCount(path), 1);
}

// The Restart Manager takes files only, and a missing file has no holder:
// only the files of the run that exist are registered, all in one session.
TEST_F(HolderSessionTest, EveryExistingFileOfThePassIsRegisteredInOneSession) {
  StageAll(true);
  processes().Release(path);
  const std::u16string missing = Program(u"xlat0804.dll");
  files().Delete(missing.c_str());
  processes().Hold(Program(u"msvcp140.dll"), true);
  HolderSession holders;
  DWORD rebootRequired = 0;

  EXPECT_TRUE(ReplaceStaged(&rebootRequired, holders));
  holders.RestartApplications(nullptr);

  const std::vector<std::string> registered = sim::CallsOf("RmRegisterResources");
  ASSERT_EQ(registered.size(), 1u);
  for (const char16_t* name : StagedFileSet) {
    const bool expected = Program(name) != missing;
    EXPECT_EQ(registered[0].find("\\" + sim::Utf8(name) + "\"") != std::string::npos, expected) << sim::Utf8(name);
  }
  EXPECT_EQ(files().Content(Program(u"msvcp140.dll")), "new msvcp140.dll");
}

// How the installation looks before one replacement or deletion.
struct Arrangement {
  bool stagedExists = true;
  bool installedExists = true;
  bool programFolder = true;
  int closable = 0;
  int stubborn = 0;
  bool restartListLocked = false;
  bool sessionRefused = false;
  sim::FileCall refusedCall = sim::FileCall::Attributes;  // Attributes: none refused
  DWORD refusal = ERROR_SUCCESS;
};

class RobustFileTest : public ProductTest {
 protected:
  const std::u16string staged = Temp(u"msvcp140.dll");
  const std::u16string installed = Program(u"msvcp140.dll");

  void Apply(const Arrangement& a) {
    sim::Reset();
    SetAppPath(kAppPath);
    files().AddFolder(Temp(u""));
    if (a.programFolder) files().AddFolder(Program(u""));
    if (a.stagedExists) files().AddFile(staged, "new");
    if (a.installedExists && a.programFolder) files().AddFile(installed, "old");
    processes().Hold(installed, true, a.closable);
    processes().Hold(installed, false, a.stubborn);
    if (a.restartListLocked) reg().Mark(sim::kSessionManagerPath, sim::kDenyWrite);
    if (a.sessionRefused) processes().RefuseRestartManager("RmStartSession", ERROR_MAX_SESSIONS_REACHED);
    if (a.refusal != ERROR_SUCCESS) files().Refuse(a.refusedCall, installed, a.refusal);
  }
};

TEST_F(RobustFileTest, ReplacementEscalatesOnlyAsFarAsNeeded) {
  struct Case {
    const char* why;
    Arrangement arrange;
    bool result;
    DWORD error;  // last error when the result is false
    DWORD rebootRequired;
    std::vector<std::string> moveFlags;
    std::size_t pauses;
    const char* installedContent;  // nullptr: no installed copy
    Ops pending;
  };
  const std::u16string s = Nt(Temp(u"msvcp140.dll"));
  const std::u16string t = u"!" + Nt(Program(u"msvcp140.dll"));
  const Ops scheduled = {{s, t}};
  const std::vector<std::string> now = {"0x3"}, twice = {"0x3", "0x3"}, escalated = {"0x3", "0x3", "0x5"};
  // clang-format off
  const Case cases[] = {
      {"no installed copy yet", {.installedExists = false}, true, 0, 0, now, 0, "new", {}},
      {"installed copy not in use", {}, true, 0, 0, now, 0, "new", {}},
      {"staged copy missing: no session", {.stagedExists = false}, false, ERROR_FILE_NOT_FOUND, 0, now, 0, "old", {}},
      {"program folder missing", {.programFolder = false}, false, ERROR_PATH_NOT_FOUND, 0, now, 0, nullptr, {}},
      {"an error that is not about use", {.refusedCall = sim::FileCall::Move, .refusal = ERROR_WRITE_FAULT},
       false, ERROR_WRITE_FAULT, 0, now, 0, "old", {}},
      {"a sharing violation that outlasts the session: scheduled",
       {.refusedCall = sim::FileCall::Move, .refusal = ERROR_SHARING_VIOLATION},
       true, 0, 1, escalated, 1, "old", scheduled},
      {"holder that the Restart Manager closes", {.closable = 1}, true, 0, 0, twice, 1, "new", {}},
      {"exactly 64 holders are all closed", {.closable = 64}, true, 0, 0, twice, 1, "new", {}},
      {"holder that stays: scheduled", {.stubborn = 1}, true, 0, 1, escalated, 1, "old", scheduled},
      {"65 holders: nobody closed, scheduled", {.closable = 65}, true, 0, 1, escalated, 1, "old", scheduled},
      {"session refused: no pause, still scheduled", {.closable = 1, .sessionRefused = true},
       true, 0, 1, escalated, 0, "old", scheduled},
      // Nothing is appended to a list the tool cannot check.
      {"holder stays and the restart-time list is locked", {.stubborn = 1, .restartListLocked = true},
       false, ERROR_ACCESS_DENIED, 0, twice, 1, "old", {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Apply(c.arrange);
    DWORD rebootRequired = 0;

    EXPECT_EQ(ReplaceFileRobust(staged.c_str(), installed.c_str(), &rebootRequired), c.result);

    if (!c.result) {
      EXPECT_EQ(plat::GetLastError(), c.error);
    }
    EXPECT_EQ(rebootRequired, c.rebootRequired);
    EXPECT_EQ(MoveFlags(), c.moveFlags);
    EXPECT_EQ(m().sleeps.size(), c.pauses);
    EXPECT_EQ(m().clockMs, 1500u * c.pauses);
    // Every session is about the installed copy, the move's target.
    const std::vector<std::string> registered = sim::CallsOf("RmRegisterResources");
    EXPECT_EQ(registered.size(), c.pauses != 0 ? (c.arrange.stubborn != 0 ? 2u : 1u) : 0u);
    for (const std::string& call : registered)
      EXPECT_NE(call.find(", files \"" + sim::Utf8(installed) + "\", 0 applications"), std::string::npos);
    EXPECT_EQ(files().Content(installed).value_or("(none)"), c.installedContent ? c.installedContent : "(none)");
    EXPECT_EQ(Pending(), c.pending);
    EXPECT_EQ(sim::Leaks(), "");
  }
}

TEST_F(RobustFileTest, DeletionEscalatesOnlyAsFarAsNeeded) {
  struct Case {
    const char* why;
    Arrangement arrange;
    bool result;
    DWORD rebootRequired;
    std::size_t deletes;
    std::size_t pauses;
    bool restartAsked;
    bool fileLeft;
    Ops pending;
  };
  const Ops deletion = {{Nt(Program(u"msvcp140.dll")), u""}};
  const Arrangement held{.stubborn = 1};
  // clang-format off
  const Case cases[] = {
      {"file not in use", {}, true, 0, 1, 0, false, false, {}},
      {"file already gone: no session, nothing scheduled", {.installedExists = false}, true, 0, 1, 0, false, false, {}},
      {"program folder missing", {.programFolder = false}, false, 0, 1, 0, false, false, {}},
      {"an error that is not about use", {.refusedCall = sim::FileCall::Delete, .refusal = ERROR_WRITE_FAULT},
       false, 0, 1, 0, false, true, {}},
      {"holder that the Restart Manager closes", {.closable = 1}, true, 0, 2, 1, false, false, {}},
      {"holder that stays: scheduled", held, true, 1, 2, 1, true, true, deletion},
      {"65 holders: nobody closed, scheduled", {.closable = 65}, true, 1, 2, 1, true, true, deletion},
      {"access denied takes the same road", {.refusedCall = sim::FileCall::Delete, .refusal = ERROR_ACCESS_DENIED},
       true, 1, 2, 1, true, true, deletion},
      {"session refused: no pause, still scheduled", {.closable = 1, .sessionRefused = true},
       true, 1, 2, 0, true, true, deletion},
      {"holder stays and the restart-time list is locked", {.stubborn = 1, .restartListLocked = true},
       false, 0, 2, 1, false, true, {}},
      {"restart-time deletion refused as not found",
       {.stubborn = 1, .refusedCall = sim::FileCall::DelayedMove, .refusal = ERROR_FILE_NOT_FOUND},
       true, 0, 2, 1, true, true, {}},
      {"restart-time deletion refused otherwise",
       {.stubborn = 1, .refusedCall = sim::FileCall::DelayedMove, .refusal = ERROR_WRITE_FAULT},
       false, 0, 2, 1, true, true, {}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Apply(c.arrange);
    DWORD rebootRequired = 0;

    EXPECT_EQ(DeleteFileRobust(installed.c_str(), &rebootRequired), c.result);

    EXPECT_EQ(rebootRequired, c.rebootRequired);
    EXPECT_EQ(sim::CallsOf("DeleteFileW").size(), c.deletes);
    EXPECT_EQ(m().sleeps.size(), c.pauses);
    std::vector<std::string> restartCalls;
    if (c.restartAsked) restartCalls.push_back("\"" + sim::Utf8(installed) + "\", (null), 0x4");
    EXPECT_EQ(sim::CallsOf("MoveFileExW"), restartCalls);
    EXPECT_EQ(files().FileExists(installed), c.fileLeft);
    EXPECT_EQ(Pending(), c.pending);
    EXPECT_EQ(sim::Leaks(), "");
  }
}

TEST_F(RobustFileTest, ScheduledOperationsAreCarriedOutAtTheRestart) {
  Apply({.stubborn = 1});
  std::u16string other = Program(u"concrt140.dll");
  files().AddFile(other, "old other");
  processes().Hold(other, false);
  DWORD rebootRequired = 0;

  ASSERT_TRUE(ReplaceFileRobust(staged.c_str(), installed.c_str(), &rebootRequired));
  ASSERT_TRUE(DeleteFileRobust(other.c_str(), &rebootRequired));
  EXPECT_EQ(Pending().size(), 2u);
  sim::Restart();

  EXPECT_EQ(files().Content(installed).value_or("(none)"), "new");
  EXPECT_FALSE(files().FileExists(staged));
  EXPECT_FALSE(files().FileExists(other));
  EXPECT_FALSE(PendingValue().has_value()) << "the list is removed once carried out";
}

// Whatever single call fails, nothing is left open, and the result tells the
// truth: true means replaced now or scheduled with rebootRequired set.
TEST_F(RobustFileTest, AnySingleFailedCallLeavesAConsistentResult) {
  for (bool deleting : {false, true}) {
    for (long failing = 0; failing < 12; ++failing) {
      SCOPED_TRACE((deleting ? "delete, failing call " : "replace, failing call ") + std::to_string(failing));
      Apply({.stubborn = 1});
      m().failAt = failing;
      DWORD rebootRequired = 0;
      bool result = deleting ? DeleteFileRobust(installed.c_str(), &rebootRequired)
                             : ReplaceFileRobust(staged.c_str(), installed.c_str(), &rebootRequired);
      bool done = deleting ? !files().FileExists(installed) : files().Content(installed) == "new";
      bool scheduled = rebootRequired == 1 && Pending().size() == 1;
      if (result) {
        EXPECT_TRUE(done || scheduled);
      } else {
        EXPECT_TRUE(!done && rebootRequired == 0 && Pending().empty());
      }
      EXPECT_EQ(sim::Leaks(), "");
    }
  }
}

// The simulated Windows keeps restart-time operations where and as Windows
// does, since the withdrawal reads them back from there.
TEST_F(RobustFileTest, RestartTimeOperationsAreStoredAsWindowsStoresThem) {
  const std::u16string a = Program(u"a.dll"), b = Program(u"b.dll"), c = Program(u"c.dll");
  for (const auto& path : {a, b, c}) files().AddFile(path);
  SetPendingList(MultiSz({u"\\??\\D:\\x.dll", u""}));  // a deletion already waiting

  EXPECT_TRUE(plat::MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_TRUE(plat::MoveFileExW(c.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_TRUE(plat::MoveFileExW(b.c_str(), a.c_str(), MOVEFILE_DELAY_UNTIL_REBOOT));

  EXPECT_EQ(PendingValue().value_or(sim::Value{}).data,
            MultiSz({u"\\??\\D:\\x.dll", u"", Nt(a), u"!" + Nt(b), Nt(c), u"", Nt(b), Nt(a)}));
  EXPECT_TRUE(files().FileExists(a) && files().FileExists(c)) << "nothing moves before the restart";

  // Copying cannot wait for a restart; Windows refuses the pair of flags.
  EXPECT_FALSE(plat::MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(plat::GetLastError(), ERROR_INVALID_PARAMETER);
  // A machine told to check the source refuses a restart-time deletion of a missing file.
  m().restartList.delayedChecksSource = true;
  EXPECT_FALSE(plat::MoveFileExW(Program(u"gone.dll").c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(plat::GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(RobustFileTest, SessionLeftOpenShowsAsALeak) {
  char16_t key[CCH_RM_SESSION_KEY + 1] = {};
  DWORD session = 99;
  ASSERT_EQ(plat::RmStartSession(&session, 0, key), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(key).size(), 32u);
  EXPECT_EQ(sim::Leaks(), "1 Restart Manager sessions open\n");
  plat::RmEndSession(session);
}

}  // namespace
