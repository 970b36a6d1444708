// Withdrawal of stale restart-time operations from the system's list, and the
// list's closing empty string.
#include "files/pending_renames.h"

#include <string>
#include <vector>

#include "product_files_fixture.h"

namespace {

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

  WithdrawPendingOperationsOn(Program(u"corvcore.dll").c_str());

  EXPECT_EQ(StoredList(), MultiSz(Join({foreignMove, otherLibraryDeletion, outOfProgram, tempDeletion, otherLibraryMove,
                                        foreignDeletion, longerName})))
      << "the file's deletions and moves into it go; the rest stays byte for byte, in order, terminated";
  EXPECT_EQ(PendingValue().value_or(sim::Value{}).type, REG_MULTI_SZ);
}

TEST_F(PendingRenamesTest, ValueGoesWhenNothingIsLeft) {
  SetPendingList(MultiSz({Nt(Program(u"corvcore.dll")), u"", Program(u"corvcore.dll"), u""}));

  WithdrawPendingOperationsOn(Program(u"corvcore.dll").c_str());

  EXPECT_FALSE(PendingValue().has_value()) << "an empty list would still read as a pending restart";
}

TEST_F(PendingRenamesTest, ListIsWrittenBackWithItsClosingEmptyString) {
  // Windows drops the list's last NUL before it appends: without the closing
  // empty string the tool's next entry would fuse with the last one here.
  SetPendingList(MultiSz(Join({foreignMove, {Nt(Program(u"corvcore.dll")), u""}, foreignDeletion}), false));

  WithdrawPendingOperationsOn(Program(u"corvcore.dll").c_str());

  EXPECT_EQ(StoredList(), MultiSz(Join({foreignMove, foreignDeletion})));
}

TEST_F(PendingRenamesTest, ListIsTerminatedBeforeTheToolAppendsToIt) {
  struct Case {
    const char* why;
    std::vector<std::uint8_t> before;
    std::vector<std::uint8_t> after;
  };
  const auto unterminated = MultiSz(Join({foreignMove, foreignDeletion}), false);
  const auto terminated = MultiSz(Join({foreignMove, foreignDeletion}));
  const auto malformed = MultiSz({foreignMove[0]}, false);
  const Case cases[] = {
      {"a list ending in a deletion, without its empty string", unterminated, terminated},
      {"a terminated list is not written", terminated, terminated},
      {"an empty value is not written", {}, {}},
      {"a list that is no run of pairs is left alone", malformed, malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh();
    SetPendingList(c.before);

    TerminatePendingList();

    EXPECT_EQ(StoredList(), c.after);
    EXPECT_EQ(WritesToTheList(), c.before == c.after ? 0u : 1u);
    EXPECT_EQ(sim::Leaks(), "");
  }
}

TEST_F(PendingRenamesTest, ListWithNothingStaleIsNotWritten) {
  const auto bytes = MultiSz(Join({foreignMove, foreignDeletion}), false);
  SetPendingList(bytes);

  WithdrawPendingOperationsOn(Program(u"corvcore.dll").c_str());

  EXPECT_EQ(StoredList(), bytes);
  EXPECT_EQ(WritesToTheList(), 0u);
}

TEST_F(PendingRenamesTest, ListThatCannotBeReadParsedOrWrittenIsLeftAlone) {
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
      {"a source without its target", MultiSz({stale}, false), REG_MULTI_SZ, false},
      {"a target without its NUL", {0x41, 0, 0, 0, 0x42, 0}, REG_MULTI_SZ, false},
      {"an empty string inside the list", MultiSz({stale, u"", u"", Nt(u"D:\\x"), u""}), REG_MULTI_SZ, false},
      {"a list longer than the buffer", tooLong, REG_MULTI_SZ, false},
      {"a key the user may not write", MultiSz({stale, u""}), REG_MULTI_SZ, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh();
    SetPendingList(c.bytes, c.type);
    if (c.locked) reg().Mark(sim::kSessionManagerPath, sim::kDenyWrite);

    WithdrawPendingOperationsOn(Program(u"corvcore.dll").c_str());
    TerminatePendingList();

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

  WithdrawPendingOperationsOn(Program(u"corvcore.dll").c_str());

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

    WithdrawPendingOperationsOn(c.installed);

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
    WithdrawPendingOperationsOn(Program(u"corvcore.dll").c_str());
    const long number = sim::NumberOf(c.failing);
    ASSERT_GE(number, 0);

    Fresh();
    SetPendingList(MultiSz(c.list));
    m().failAt = number;
    WithdrawPendingOperationsOn(Program(u"corvcore.dll").c_str());

    EXPECT_EQ(StoredList(), MultiSz(c.list));
    EXPECT_EQ(sim::Leaks(), "");
  }
}

TEST_F(PendingRenamesTest, WithoutAPathTheListIsNotEvenOpened) {
  SetPendingList(MultiSz({u"\\??\\C:\\", u""}));

  WithdrawPendingOperationsOn(u"");

  EXPECT_TRUE(sim::CallsOf("RegOpenKeyExW").empty());
}

}  // namespace
