// The install and uninstall passes over the product's libraries against the
// simulated Windows: the set, the paths composed under AppPath, the order,
// and what a failure leaves.
#include "files/staged_files.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "files/robust_file.h"
#include "platform/api.h"
#include "product_files_fixture.h"

namespace {

class StagedFilesTest : public ProductTest {
 protected:
  using Listing = std::vector<std::pair<std::u16string, std::string>>;
  // The files in program, by name, as the folder lists them.
  Listing ProgramFolderListing() {
    Listing listing;
    const std::u16string folder = Program(u"");
    for (const auto& [path, content] : files().Listing())
      if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0)
        listing.emplace_back(path.substr(folder.size()), content);
    std::sort(listing.begin(), listing.end());
    return listing;
  }
  static Listing SetOf(const char* version) {
    Listing set;
    for (const char16_t* name : StagedFileSet) set.emplace_back(name, version + sim::Utf8(name));
    std::sort(set.begin(), set.end());
    return set;
  }
  static Listing NewSet() { return SetOf("new "); }
  static Listing OldSet() { return SetOf("old "); }
  // The run id in an aside name the call's detail names: "...dll.<id>.aside".
  static std::string RunIdOf(const std::string& detail) {
    const std::size_t end = detail.find(".aside");
    return end == std::string::npos || end < 8 ? std::string() : detail.substr(end - 8, 8);
  }
  std::string FailedCall() {
    for (const sim::Call& call : m().calls)
      if (call.number == m().failAt) return call.name + "(" + call.detail + ")";
    return "(none)";
  }
};

TEST_F(StagedFilesTest, SetHoldsTheThirteenLibrariesInTheirOrder) {
  const std::vector<std::u16string> expected = {
      u"corvcore.dll", u"concrt140.dll",    u"xlat040c.dll",      u"xlat0407.dll", u"xlat0409.dll",
      u"xlat0414.dll", u"xlat0416.dll",     u"xlat0419.dll",      u"xlat0804.dll", u"xlat0816.dll",
      u"msvcp140.dll", u"vcruntime140.dll", u"vcruntime140_1.dll"};
  EXPECT_EQ(std::vector<std::u16string>(std::begin(StagedFileSet), std::end(StagedFileSet)), expected);
}

TEST_F(StagedFilesTest, PassSetsEachLibraryAsideMovesTheNewOneInAndDeletesTheOldOnesInTheFoldersAsChecked) {
  StageAll(true);
  DWORD rebootRequired = 0;
  HolderSession holders;
  ProductFolders folders;
  ASSERT_EQ(folders.Open(kAppPath), ERROR_SUCCESS);
  // Another program points AppPath elsewhere after the check.
  files().AddFolder(u"C:\\Victim\\program");
  SetAppPath(u"C:\\Victim");

  EXPECT_TRUE(ReplaceStagedFiles(folders, &rebootRequired, holders));

  // Each library is absent under its name only between its two renames.
  const auto moves = sim::CallsOf("MoveFileExW");
  ASSERT_EQ(moves.size(), 26u);
  const std::string aside = sim::Utf8(Program(u"corvcore.dll")) + "." + RunIdOf(moves[0]) + ".aside";
  EXPECT_EQ(moves[0], "\"" + sim::Utf8(Program(u"corvcore.dll")) + "\", \"" + aside + "\", 0x0");
  EXPECT_EQ(moves[1],
            "\"" + sim::Utf8(Temp(u"corvcore.dll")) + "\", \"" + sim::Utf8(Program(u"corvcore.dll")) + "\", 0x2");
  EXPECT_EQ(sim::CallsOf("DeleteFileW").size(), 13u) << "the old ones go once all new ones are in place";
  EXPECT_EQ(sim::CallsOf("DeleteFileW")[0], "\"" + aside + "\"");
  EXPECT_EQ(ProgramFolderListing(), NewSet());
  EXPECT_TRUE(sim::CallsOf("RegQueryValueExW").empty()) << "the pass reads no AppPath";
  EXPECT_EQ(rebootRequired, 0u);
  EXPECT_EQ(m().clockMs, 0u) << "no file was held, so no pause";
}

TEST_F(StagedFilesTest, AFailureAnywhereRollsThePassBackByteForByte) {
  // Each call of the pass that can fail, in turn.
  StageAll(true);
  const std::string before = files().Dump();
  long calls = 0;
  {
    DWORD rebootRequired = 0;
    HolderSession holders;
    ASSERT_TRUE(ReplaceStaged(&rebootRequired, holders));
    calls = m().injectableCalls;
  }
  int rolledBack = 0;
  for (long at = 0; at < calls; ++at) {
    Fresh();
    StageAll(true);
    m().failAt = at;
    DWORD rebootRequired = 0;
    HolderSession holders;
    ProductFolders folders;
    if (folders.Open(kAppPath) != ERROR_SUCCESS) continue;  // the check failed: nothing was touched
    if (ReplaceStagedFiles(folders, &rebootRequired, holders)) {
      // The failure hit a deletion of an old copy or a look that changes nothing.
      for (const auto& [name, content] : ProgramFolderListing())
        if (name.find(u".aside") == std::u16string::npos) {
          EXPECT_EQ(content.rfind("new ", 0), 0u) << at;
        }
      continue;
    }
    ++rolledBack;
    EXPECT_EQ(files().Dump(), before) << "failed at call " << at << ": " << FailedCall();
    EXPECT_TRUE(Pending().empty()) << at;
  }
  EXPECT_GT(rolledBack, 13) << "every rename and move can fail";
}

TEST_F(StagedFilesTest, ARollBackPutsBackTheRestartTimeEntriesItWithdrew) {
  StageAll(true);
  // An earlier uninstall left the held core library's deletion; another
  // program left a move of its own.
  const std::vector<std::u16string> earlier = {u"\\??\\D:\\Other\\new.dll", u"!\\??\\D:\\Other\\lib.dll",
                                               Nt(Program(u"corvcore.dll")), u""};
  SetPendingList(MultiSz(earlier));
  files().Refuse(sim::FileCall::Move, Temp(u"xlat0816.dll"), ERROR_WRITE_FAULT);
  DWORD rebootRequired = 0;
  HolderSession holders;

  EXPECT_FALSE(ReplaceStaged(&rebootRequired, holders));

  EXPECT_EQ(plat::GetLastError(), static_cast<DWORD>(ERROR_WRITE_FAULT));
  EXPECT_EQ(ProgramFolderListing(), OldSet());
  EXPECT_EQ(PendingValue().value_or(sim::Value{}).data, MultiSz(earlier)) << "the withdrawn deletion is back";
  EXPECT_GE(sim::CallsOf("RegFlushKey").size(), 2u) << "the withdrawal and the putting back reach the disk";
}

// An application holds libraries when the upgrade comes; each row says how,
// whether the run is an administrator's, and what the run must leave: the set
// whole, new now or at the restart, or the old one untouched.
TEST_F(StagedFilesTest, HeldLibrariesNeverLeaveAMixedSet) {
  struct Case {
    const char* why;
    sim::ProcessKind kind;
    sim::HoldKind hold;
    bool elevated;
    bool result;
    DWORD error;
    DWORD rebootRequired;
    bool newNow;              // program holds the new set now, else the old one
    std::size_t asideCopies;  // left in program after the run
    std::size_t pending;      // restart-time entries
  };
  using K = sim::ProcessKind;
  using H = sim::HoldKind;
  // clang-format off
  const Case cases[] = {
      {"loaded by an application the Restart Manager closes", K::Restartable, H::Image, true, true, 0, 0, true, 0, 0},
      {"opened by an application the Restart Manager closes", K::Closable, H::SharedRead, true, true, 0, 0, true, 0, 0},
      {"loaded by one the user may not end: renamed, deleted at the restart",
       K::NeedsReboot, H::Image, true, true, 0, 1, true, 1, 1},
      {"loaded by a critical process", K::Critical, H::Image, true, true, 0, 1, true, 1, 1},
      {"loaded by one in another session", K::OtherSession, H::Image, true, true, 0, 1, true, 1, 1},
      {"loaded, not an administrator: the aside copy waits for the next run",
       K::NeedsReboot, H::Image, false, true, 0, 1, true, 1, 0},
      {"opened without sharing deletion: the whole set at the restart",
       K::NeedsReboot, H::SharedRead, true, true, 0, 1, false, 0, 13},
      {"opened, not an administrator: nothing changes", K::NeedsReboot, H::SharedRead, false, false,
       ERROR_ACCESS_DENIED, 0, false, 0, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh();
    StageAll(true);
    m().elevated = c.elevated;
    std::vector<std::u16string> all;
    for (const char16_t* name : StagedFileSet) all.push_back(Program(name));
    processes().Run(K::Restartable, all, u"Corvane");
    processes().Run(c.kind, {Program(u"msvcp140.dll")}, u"holder", {}, c.hold);
    DWORD rebootRequired = 0;
    {
      HolderSession holders;
      EXPECT_EQ(ReplaceStaged(&rebootRequired, holders), c.result);
      if (!c.result) {
        EXPECT_EQ(plat::GetLastError(), c.error);
      }
      holders.RestartApplications(nullptr);
    }
    EXPECT_EQ(rebootRequired, c.rebootRequired);
    EXPECT_EQ(m().sleeps.size(), 1u) << "one pause for the run";
    const auto set = c.newNow ? NewSet() : OldSet();
    auto listing = ProgramFolderListing();
    std::size_t asides =
        std::erase_if(listing, [](const auto& f) { return f.first.find(u".aside") != std::u16string::npos; });
    EXPECT_EQ(listing, set);
    EXPECT_EQ(asides, c.asideCopies);
    EXPECT_EQ(Pending().size(), c.pending);
    EXPECT_EQ(files().Listing().size(), 26u + asides - (c.newNow ? 13u : 0u)) << "temp keeps what was not moved";
    // The product was shut down once and came back on one whole set.
    const sim::Process* product = processes().Named(u"Corvane");
    ASSERT_NE(product, nullptr);
    EXPECT_EQ(product->shutdowns, 1);
    EXPECT_EQ(product->starts, 2);
    for (const auto& [path, content] : product->loaded)
      EXPECT_EQ(content.rfind(c.newNow ? "new " : "old ", 0), 0u) << sim::Utf8(path);
    // A process started now loads the set in place.
    processes().Run(K::Closable, all, u"later");
    for (const auto& [path, content] : processes().Named(u"later")->loaded)
      EXPECT_EQ(content.rfind(c.newNow ? "new " : "old ", 0), 0u) << sim::Utf8(path);

    // After the restart, or the holder's end and another run, one whole new set and no aside copy.
    if (c.elevated && c.rebootRequired != 0) {
      sim::Restart();
      EXPECT_EQ(ProgramFolderListing(), NewSet());
    }
  }
}

TEST_F(StagedFilesTest, AsideCopiesOfEarlierRunsArePutBackOrDeleted) {
  StageAll(true);
  // A run cut off between the two renames of concrt140.dll left it aside;
  // one that could not delete an old corvcore.dll left that.
  files().AddFile(Program(u"concrt140.dll.0badc0de.aside"), files().Content(Program(u"concrt140.dll")).value());
  files().Delete(Program(u"concrt140.dll").c_str());
  files().AddFile(Program(u"corvcore.dll.12345678.aside"), "older corvcore.dll");
  // Names a run never makes, and a link named like an aside copy, are left alone.
  files().AddFile(Program(u"corvcore.dll.aside"), "someone's");
  files().AddFile(u"C:\\Elsewhere\\x", "victim");
  files().AddFileLink(Program(u"xlat0409.dll.feedface.aside"), u"C:\\Elsewhere\\x");
  DWORD rebootRequired = 0;
  HolderSession holders;

  EXPECT_TRUE(ReplaceStaged(&rebootRequired, holders));

  auto listing = ProgramFolderListing();
  EXPECT_EQ(files().Content(Program(u"corvcore.dll.aside")).value_or("(none)"), "someone's");
  EXPECT_TRUE(files().IsLink(Program(u"xlat0409.dll.feedface.aside")));
  EXPECT_EQ(files().Content(u"C:\\Elsewhere\\x").value_or("(none)"), "victim");
  std::erase_if(listing, [](const auto& f) { return f.first.find(u".aside") != std::u16string::npos; });
  EXPECT_EQ(listing, NewSet());
  EXPECT_FALSE(files().FileExists(Program(u"concrt140.dll.0badc0de.aside")));
  EXPECT_FALSE(files().FileExists(Program(u"corvcore.dll.12345678.aside")));
  EXPECT_EQ(rebootRequired, 0u);
}

TEST_F(StagedFilesTest, AStagedSetMissingALibraryIsFoundBeforeAnythingChanges) {
  StageAll(true);
  files().Delete(Temp(u"xlat0816.dll").c_str());
  ProductFolders folders;
  ASSERT_EQ(folders.Open(kAppPath), ERROR_SUCCESS);
  EXPECT_EQ(CheckStagedSet(folders), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  files().AddFolder(Temp(u"xlat0816.dll"));
  EXPECT_EQ(CheckStagedSet(folders), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << "a folder is no library";
  EXPECT_TRUE(sim::CallsOf("MoveFileExW").empty());
}

TEST_F(StagedFilesTest, AStagedLibraryHeldOpenIsFoundBeforeAnythingChanges) {
  StageAll(true);
  ProductFolders folders;
  ASSERT_EQ(folders.Open(kAppPath), ERROR_SUCCESS);
  EXPECT_EQ(CheckStagedSet(folders), static_cast<DWORD>(ERROR_SUCCESS));
  // Held open by a program that shares no deletion, it could not be moved;
  // one that has it loaded does not keep it from moving.
  processes().Hold(Temp(u"concrt140.dll"), false, 1, u"loader", sim::HoldKind::Image);
  EXPECT_EQ(CheckStagedSet(folders), static_cast<DWORD>(ERROR_SUCCESS));
  processes().Hold(Temp(u"concrt140.dll"), false, 1, u"scanner", sim::HoldKind::SharedRead);
  EXPECT_EQ(CheckStagedSet(folders), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(sim::CallsOf("MoveFileExW").empty());
}

TEST_F(StagedFilesTest, WithoutTheFoldersNothingIsTouched) {
  for (const char16_t* appPath : {u"", u"C:\\Nowhere"}) {
    SCOPED_TRACE(sim::Utf8(appPath));
    Fresh();
    StageAll(false);
    DWORD rebootRequired = 0;
    HolderSession holders;
    ProductFolders folders;
    ASSERT_EQ(folders.Open(appPath), ERROR_SUCCESS);

    EXPECT_FALSE(ReplaceStagedFiles(folders, &rebootRequired, holders));

    EXPECT_EQ(plat::GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(sim::CallsOf("MoveFileExW").empty()) << "nothing is tried at the root of the drive";
    EXPECT_EQ(sim::Leaks(), "");
  }
}

// AppPath itself fits (it is a link), the folder it reaches does not fit the
// usual limit: the files move by the "\\?\" form of its final path.
TEST_F(StagedFilesTest, FolderBeyondTheUsualLimitIsReachedByItsLongForm) {
  const std::u16string real = u"D:\\" + std::u16string(240, u'r');
  files().AddFolder(real + u"\\program");
  for (const char16_t* name : StagedFileSet) files().AddFile(real + u"\\temp\\" + name, "new");
  files().AddFolderLink(u"C:\\Corvane", real);
  DWORD rebootRequired = 0;
  HolderSession holders;
  ProductFolders folders;
  ASSERT_EQ(folders.Open(u"C:\\Corvane"), ERROR_SUCCESS);

  EXPECT_TRUE(ReplaceStagedFiles(folders, &rebootRequired, holders));

  const auto moves = sim::CallsOf("MoveFileExW");
  ASSERT_EQ(moves.size(), 13u) << "nothing installed to set aside";
  EXPECT_EQ(moves[12], "\"\\\\?\\" + sim::Utf8(real) + "\\temp\\vcruntime140_1.dll\", \"\\\\?\\" + sim::Utf8(real) +
                           "\\program\\vcruntime140_1.dll\", 0x2");
  for (const char16_t* name : StagedFileSet)
    EXPECT_EQ(files().Content(real + u"\\program\\" + name).value_or("(none)"), "new") << sim::Utf8(name);
}

}  // namespace
