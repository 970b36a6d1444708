// Withdrawal of stale restart-time operations from the system's list, and the
// list's closing empty string.
#include "files/pending_renames.h"

#include <optional>
#include <string>
#include <vector>

#include "product_files_fixture.h"

namespace {

// The withdrawal a pass makes, for one library.
void WithdrawOn(const char16_t* installedPath) { WithdrawPendingOperationsOn(&installedPath, 1); }

class PendingRenamesTest : public ProductTest {
 protected:
  // Entries another product left, which must survive untouched.
  const std::vector<std::u16string> foreignMove = {u"\\??\\D:\\Other\\new.dll", u"!\\??\\D:\\Other\\lib.dll"};
  const std::vector<std::u16string> foreignDeletion = {u"\\??\\D:\\Other\\old.dll", u""};

  std::vector<std::uint8_t> StoredList() {
    auto value = PendingValue();
    return value ? value->data : std::vector<std::uint8_t>{};
  }
  std::size_t WritesToTheList() {
    return sim::CallsOf("RegSetValueExW").size() + sim::CallsOf("RegDeleteValueW").size();
  }
};

std::vector<std::u16string> Join(std::initializer_list<std::vector<std::u16string>> entries) {
  std::vector<std::u16string> all;
  for (const auto& entry : entries) all.insert(all.end(), entry.begin(), entry.end());
  return all;
}

TEST_F(PendingRenamesTest, WithdrawalTakesOnlyTheEntriesOnItsOneFile) {
  // Written as other tools and Windows write them: any case, with and without
  // the "\??\" prefix, with and without the replace-existing marker.
  const std::vector<std::u16string> coreDeletion = {
      Nt(u"c:\\PROGRAM FILES\\halvorn software\\corvane\\program\\CORVCORE.DLL"), u""};
  const std::vector<std::u16string> plainCoreDeletion = {Program(u"corvcore.dll"), u""};
  const std::vector<std::u16string> coreMove = {Nt(Temp(u"corvcore.dll")), u"!" + Nt(Program(u"corvcore.dll"))};
  const std::vector<std::u16string> plainCoreMove = {Temp(u"corvcore.dll"), Program(u"corvcore.dll")};
  const std::vector<std::u16string> otherLibraryDeletion = {Nt(Program(u"msvcp140.dll")), u""};
  const std::vector<std::u16string> otherLibraryMove = {Nt(Temp(u"msvcp140.dll")), u"!" + Nt(Program(u"msvcp140.dll"))};
  const std::vector<std::u16string> outOfProgram = {Nt(Program(u"corvcore.dll")), u"!" + Nt(u"D:\\Backup\\core.dll")};
  const std::vector<std::u16string> tempDeletion = {Nt(Temp(u"corvcore.dll")), u""};
  const std::vector<std::u16string> longerName = {Nt(Program(u"corvcore.dll.bak")), u""};
  const auto list = Join({foreignMove, coreDeletion, otherLibraryDeletion, outOfProgram, coreMove, tempDeletion,
                          plainCoreMove, otherLibraryMove, foreignDeletion, longerName, plainCoreDeletion});

  SetPendingList(MultiSz(list));

  WithdrawOn(Program(u"corvcore.dll").c_str());

  EXPECT_EQ(StoredList(), MultiSz(Join({foreignMove, otherLibraryDeletion, outOfProgram, tempDeletion, otherLibraryMove,
                                        foreignDeletion, longerName})))
      << "the file's deletions and moves into it go; the rest stays byte for byte, in order, terminated";
  EXPECT_EQ(PendingValue().value_or(sim::Value{}).type, REG_MULTI_SZ);
}

TEST_F(PendingRenamesTest, ValueGoesWhenNothingIsLeft) {
  SetPendingList(MultiSz({Nt(Program(u"corvcore.dll")), u"", Program(u"corvcore.dll"), u""}));

  WithdrawOn(Program(u"corvcore.dll").c_str());

  EXPECT_FALSE(PendingValue().has_value()) << "an empty list would still read as a pending restart";
}

TEST_F(PendingRenamesTest, ListIsWrittenBackWithItsClosingEmptyString) {
  // Windows drops the list's last NUL before it appends: without the closing
  // empty string the tool's next entry would fuse with the last one here.
  SetPendingList(MultiSz(Join({foreignMove, {Nt(Program(u"corvcore.dll")), u""}, foreignDeletion}), false));

  WithdrawOn(Program(u"corvcore.dll").c_str());

  EXPECT_EQ(StoredList(), MultiSz(Join({foreignMove, foreignDeletion})));
}

TEST_F(PendingRenamesTest, ListIsBroughtToTheFormTheSystemReadsBeforeTheToolAppends) {
  const std::u16string lone = u"\\??\\C:\\Other Vendor\\f.dll";
  const auto pairs = Join({foreignMove, foreignDeletion});
  const auto terminated = MultiSz(pairs);
  auto twiceTerminated = terminated;
  twiceTerminated.insert(twiceTerminated.end(), {0, 0, 0, 0});
  auto withoutLastNul = MultiSz(Join({foreignMove, {lone}}), false);
  withoutLastNul.resize(withoutLastNul.size() - 2);
  const auto deadStrings = MultiSz(Join({foreignMove, {u"", Nt(u"D:\\Other\\late.dll"), u""}}));
  struct Case {
    const char* why;
    std::vector<std::uint8_t> before;
    DWORD type;
    std::vector<std::uint8_t> after;
    DWORD error;  // ERROR_SUCCESS: the tool may append
  };
  const Case cases[] = {
      {"a list ending in a deletion, without its empty string", MultiSz(pairs, false), REG_MULTI_SZ, terminated, 0},
      {"a lone last source reads as a deletion", MultiSz({lone}, false), REG_MULTI_SZ, MultiSz({lone, u""}), 0},
      {"a lone last source after pairs", MultiSz(Join({foreignMove, {lone}}), false), REG_MULTI_SZ,
       MultiSz(Join({foreignMove, {lone, u""}})), 0},
      {"a last string without its NUL", withoutLastNul, REG_MULTI_SZ, MultiSz(Join({foreignMove, {lone, u""}})), 0},
      {"empty strings after the closing one", twiceTerminated, REG_MULTI_SZ, terminated, 0},
      {"a terminated list is not written", terminated, REG_MULTI_SZ, terminated, 0},
      {"an empty value is not written", {}, REG_MULTI_SZ, {}, 0},
      {"strings after the closing one: nothing may be appended", deadStrings, REG_MULTI_SZ, deadStrings,
       ERROR_INVALID_DATA},
      {"not a multi-string", terminated, REG_BINARY, terminated, ERROR_INVALID_DATA},
      {"an odd number of bytes", {0x41, 0, 0}, REG_MULTI_SZ, {0x41, 0, 0}, ERROR_INVALID_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh();
    SetPendingList(c.before, c.type);

    const bool ready = PreparePendingListForAppend();

    EXPECT_EQ(ready, c.error == ERROR_SUCCESS);
    if (!ready) {
      EXPECT_EQ(m().lastError, c.error);
    }
    EXPECT_EQ(StoredList(), c.after);
    EXPECT_EQ(PendingValue().value_or(sim::Value{}).type, c.type);
    EXPECT_EQ(WritesToTheList(), c.before == c.after ? 0u : 1u);
    EXPECT_EQ(sim::Leaks(), "");
  }
}

TEST_F(PendingRenamesTest, ListThatCannotBeCheckedTakesNothing) {
  // No list at all is the usual case: the system starts one.
  EXPECT_TRUE(PreparePendingListForAppend());
  EXPECT_FALSE(PendingValue().has_value());

  SetPendingList(MultiSz({u"\\??\\C:\\Other Vendor\\f.dll"}, false));
  reg().Mark(sim::kSessionManagerPath, sim::kDenyWrite);
  EXPECT_FALSE(PreparePendingListForAppend());
  EXPECT_EQ(m().lastError, ERROR_ACCESS_DENIED);

  Fresh();
  SetPendingList(MultiSz({u"\\??\\C:\\Other Vendor\\f.dll"}, false));
  PreparePendingListForAppend();
  const long write = sim::NumberOf("RegSetValueExW");
  ASSERT_GE(write, 0);
  Fresh();
  SetPendingList(MultiSz({u"\\??\\C:\\Other Vendor\\f.dll"}, false));
  m().failAt = write;
  EXPECT_FALSE(PreparePendingListForAppend()) << "a list left unfinished would fuse with the appended entry";
  EXPECT_EQ(StoredList(), MultiSz({u"\\??\\C:\\Other Vendor\\f.dll"}, false));
}

TEST_F(PendingRenamesTest, WithdrawalReadsTheListAsTheSystemReadsIt) {
  const std::u16string stale = Nt(Program(u"corvcore.dll"));
  const std::vector<std::u16string> late = {Nt(u"D:\\Other\\late.dll"), u""};
  struct Case {
    const char* why;
    std::vector<std::uint8_t> before;
    std::optional<std::vector<std::uint8_t>> after;  // nullopt: the value goes
  };
  const Case cases[] = {
      {"a lone last source is a deletion", MultiSz(Join({foreignMove, {stale}}), false), MultiSz(foreignMove)},
      {"the only entry, a lone source", MultiSz({stale}, false), std::nullopt},
      // The system never reads what follows the closing string; it stays
      // there as it was.
      {"strings after the closing one stay after it", MultiSz(Join({foreignMove, {stale, u"", u""}, late})),
       MultiSz(Join({foreignMove, {u""}, late}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh();
    SetPendingList(c.before);

    WithdrawOn(Program(u"corvcore.dll").c_str());

    if (c.after)
      EXPECT_EQ(StoredList(), *c.after);
    else
      EXPECT_FALSE(PendingValue().has_value());
  }
}

TEST_F(PendingRenamesTest, ChangedListIsFlushedOnceAndOnlyThen) {
  // What the last restart left on disk, then this run's withdrawal.
  SetPendingList(MultiSz(Join({foreignMove, {Nt(Program(u"corvcore.dll")), u""}})));
  reg().MakeDurable();

  WithdrawOn(Program(u"corvcore.dll").c_str());
  WithdrawOn(Program(u"msvcp140.dll").c_str());

  EXPECT_EQ(sim::CallsOf("RegFlushKey").size(), 1u) << "the second withdrawal changed nothing";
  reg().LoseUnwritten();  // a power loss, before the restart reads the list
  EXPECT_EQ(StoredList(), MultiSz(foreignMove)) << "the withdrawal survives a power loss";
}

TEST_F(PendingRenamesTest, ListWithNothingStaleIsNotWritten) {
  const auto bytes = MultiSz(Join({foreignMove, foreignDeletion}), false);
  SetPendingList(bytes);

  WithdrawOn(Program(u"corvcore.dll").c_str());

  EXPECT_EQ(StoredList(), bytes);
  EXPECT_EQ(WritesToTheList(), 0u);
}

TEST_F(PendingRenamesTest, ListThatCannotBeReadOrWrittenIsLeftAlone) {
  const std::u16string stale = Nt(Program(u"corvcore.dll"));
  auto oddBytes = MultiSz({stale, u""});
  oddBytes.push_back(0x41);
  auto tooLong = MultiSz({std::u16string(1u << 20, u'x'), u"", stale, u""});  // over 2 MiB
  struct Case {
    const char* why;
    std::vector<std::uint8_t> bytes;
    DWORD type;
    bool locked;
  };
  const Case cases[] = {
      {"an odd number of bytes", oddBytes, REG_MULTI_SZ, false},
      {"not a multi-string", MultiSz({stale, u""}), REG_BINARY, false},
      {"a list longer than the buffer", tooLong, REG_MULTI_SZ, false},
      {"a key the user may not write", MultiSz({stale, u""}), REG_MULTI_SZ, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh();
    SetPendingList(c.bytes, c.type);
    if (c.locked) reg().Mark(sim::kSessionManagerPath, sim::kDenyWrite);

    WithdrawOn(Program(u"corvcore.dll").c_str());
    PreparePendingListForAppend();

    EXPECT_EQ(StoredList(), c.bytes);
    EXPECT_EQ(PendingValue().value_or(sim::Value{}).type, c.type);
    EXPECT_EQ(WritesToTheList(), 0u);
    EXPECT_EQ(sim::Leaks(), "");
  }
}

TEST_F(PendingRenamesTest, LongListIsFilteredLikeAShortOne) {
  // Lists grow long after large updates; a long one is still read whole.
  const std::vector<std::u16string> longForeign = {Nt(u"D:\\Other\\" + std::u16string(40000, u'x')), u""};
  SetPendingList(MultiSz(Join({longForeign, {Nt(Program(u"corvcore.dll")), u""}, foreignMove})));

  WithdrawOn(Program(u"corvcore.dll").c_str());

  EXPECT_EQ(StoredList(), MultiSz(Join({longForeign, foreignMove})));
}

TEST_F(PendingRenamesTest, EntriesMatchWhatMoveFileExWRecordsForThePathGiven) {
  struct Case {
    const char* why;
    const char16_t* installed;
    const char16_t* entry;
    bool withdrawn;
  } cases[] = {
      {"prefixed", u"\\\\?\\D:\\Corvane\\program\\corvcore.dll", u"\\??\\D:\\Corvane\\program\\corvcore.dll", true},
      {"network", u"\\\\server\\share\\Corvane\\program\\corvcore.dll",
       u"\\??\\UNC\\server\\share\\Corvane\\program\\corvcore.dll", true},
      {"prefixed network", u"\\\\?\\UNC\\server\\share\\Corvane\\program\\corvcore.dll",
       u"\\??\\UNC\\server\\share\\Corvane\\program\\corvcore.dll", true},
      {"network, as a plain path", u"\\\\?\\unc\\server\\share\\Corvane\\program\\corvcore.dll",
       u"\\\\server\\share\\Corvane\\program\\corvcore.dll", true},
      {"completed", u"C:/Corvane/./program//corvcore.dll", u"\\??\\C:\\Corvane\\program\\corvcore.dll", true},
      {"a local path is no network path of the same text", u"D:\\Corvane\\program\\corvcore.dll",
       u"\\??\\UNC\\D:\\Corvane\\program\\corvcore.dll", false},
      // The system completes "\\?\C:\Corv." to "\\?\C:\Corv", another folder,
      // while MoveFileExW records the path as given.
      {"a prefixed path is not completed", u"\\\\?\\C:\\Corv.\\program\\corvcore.dll",
       u"\\??\\C:\\Corv\\program\\corvcore.dll", false},
      {"a prefixed path matches as given", u"\\\\?\\C:\\Corv.\\program\\corvcore.dll",
       u"\\??\\C:\\Corv.\\program\\corvcore.dll", true},
      // Windows keeps final sigma apart from sigma when it ignores case.
      {"final sigma is not sigma", u"C:\\Corvane\u03c2\\program\\corvcore.dll",
       u"\\??\\C:\\Corvane\u03c3\\program\\corvcore.dll", false},
      {"final sigma matches itself, case ignored", u"C:\\Corvane\u03c2\\program\\corvcore.dll",
       u"\\??\\C:\\CORVANE\u03c2\\PROGRAM\\corvcore.dll", true},
      {"other scripts, case ignored", u"C:\\\u0570\u0561\u0575\\program\\corvcore.dll",
       u"\\??\\C:\\\u0540\u0531\u0545\\program\\corvcore.dll", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh();
    const auto list = MultiSz(Join({foreignMove, {c.entry, u""}}));
    SetPendingList(list);

    WithdrawOn(c.installed);

    EXPECT_EQ(StoredList(), c.withdrawn ? MultiSz(foreignMove) : list);
  }
}

TEST_F(PendingRenamesTest, ListIsUntouchedWhenWritingItBackFails) {
  struct Case {
    const char* failing;
    std::vector<std::u16string> list;
  } cases[] = {
      {"RegSetValueExW", Join({foreignMove, {Nt(Program(u"corvcore.dll")), u""}})},
      {"RegDeleteValueW", {Nt(Program(u"corvcore.dll")), u""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    Fresh();
    SetPendingList(MultiSz(c.list));
    WithdrawOn(Program(u"corvcore.dll").c_str());
    const long number = sim::NumberOf(c.failing);
    ASSERT_GE(number, 0);

    Fresh();
    SetPendingList(MultiSz(c.list));
    m().failAt = number;
    WithdrawOn(Program(u"corvcore.dll").c_str());

    EXPECT_EQ(StoredList(), MultiSz(c.list));
    EXPECT_EQ(sim::Leaks(), "");
  }
}

TEST_F(PendingRenamesTest, WithoutAPathTheListIsNotEvenOpened) {
  SetPendingList(MultiSz({u"\\??\\C:\\", u""}));

  WithdrawOn(u"");

  EXPECT_TRUE(sim::CallsOf("RegOpenKeyExW").empty());
}

}  // namespace
