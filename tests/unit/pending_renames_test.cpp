// Withdrawal of stale restart-time operations from the system's list.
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

TEST_F(PendingRenamesTest, EachRunWithdrawsOnlyWhatWouldUndoIt) {
  // Written as other tools and Windows write them: any case, with and without
  // the "\??\" prefix, with and without the replace-existing marker.
  const std::vector<std::u16string> staleDeletion = {
      Nt(u"c:\\PROGRAM FILES\\halvorn software\\corvane\\program\\CORVCORE.DLL"), u""};
  const std::vector<std::u16string> staleMove = {Nt(Temp(u"msvcp140.dll")), u"!" + Nt(Program(u"msvcp140.dll"))};
  const std::vector<std::u16string> plainMove = {Temp(u"xlat0407.dll"), Program(u"xlat0407.dll")};
  const std::vector<std::u16string> outOfProgram = {Nt(Program(u"concrt140.dll")),
                                                    u"!" + Nt(u"D:\\Backup\\concrt140.dll")};
  const std::vector<std::u16string> tempDeletion = {Nt(Temp(u"corvcore.dll")), u""};
  const std::vector<std::u16string> notOurFile = {Nt(Program(u"readme.txt")), u""};
  const auto list =
      Join({foreignMove, staleDeletion, outOfProgram, staleMove, tempDeletion, plainMove, foreignDeletion, notOurFile});

  SetPendingList(MultiSz(list));

  WithdrawStaleOperations(kAppPath);

  EXPECT_EQ(StoredList(), MultiSz(Join({foreignMove, outOfProgram, tempDeletion, foreignDeletion, notOurFile})))
      << "deletions of installed files and moves onto them go; the rest stays byte for byte, in order, terminated";
  EXPECT_EQ(PendingValue().value_or(sim::Value{}).type, REG_MULTI_SZ);
}

TEST_F(PendingRenamesTest, ValueGoesWhenNothingIsLeft) {
  SetPendingList(
      MultiSz({Nt(Program(u"corvcore.dll")), u"", Nt(Temp(u"xlat0816.dll")), u"!" + Nt(Program(u"xlat0816.dll"))}));

  WithdrawStaleOperations(kAppPath);

  EXPECT_FALSE(PendingValue().has_value()) << "an empty list would still read as a pending restart";
}

TEST_F(PendingRenamesTest, ListEndingWithoutItsEmptyStringIsRewrittenTheSameWay) {
  SetPendingList(MultiSz(Join({foreignMove, {Nt(Program(u"corvcore.dll")), u""}, foreignDeletion}), false));

  WithdrawStaleOperations(kAppPath);

  EXPECT_EQ(StoredList(), MultiSz(Join({foreignMove, foreignDeletion}), false));
}

TEST_F(PendingRenamesTest, ListWithNothingStaleIsNotWritten) {
  const auto bytes = MultiSz(Join({foreignMove, foreignDeletion}));
  SetPendingList(bytes);

  WithdrawStaleOperations(kAppPath);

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

    WithdrawStaleOperations(kAppPath);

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

  WithdrawStaleOperations(kAppPath);

  EXPECT_EQ(StoredList(), MultiSz(Join({longForeign, foreignMove})));
}

TEST_F(PendingRenamesTest, NetworkAndPrefixedPathsMatchTheirRecordedForm) {
  // What MoveFileExW records for each way AppPath may be stored.
  struct Case {
    const char16_t* appPath;
    const char16_t* recorded;
  } cases[] = {
      {u"\\\\?\\D:\\Corvane", u"\\??\\D:\\Corvane\\program\\corvcore.dll"},
      {u"\\\\server\\share\\Corvane", u"\\??\\UNC\\server\\share\\Corvane\\program\\corvcore.dll"},
      {u"\\\\?\\UNC\\server\\share\\Corvane", u"\\??\\UNC\\server\\share\\Corvane\\program\\corvcore.dll"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::Utf8(c.appPath));
    Fresh();
    SetPendingList(MultiSz(Join({foreignMove, {c.recorded, u""}})));

    WithdrawStaleOperations(c.appPath);

    EXPECT_EQ(StoredList(), MultiSz(foreignMove));
  }
  // A local path never matches a network one of the same text.
  Fresh();
  const auto list = MultiSz({u"\\??\\UNC\\D:\\Corvane\\program\\corvcore.dll", u""});
  SetPendingList(list);
  WithdrawStaleOperations(u"D:\\Corvane");
  EXPECT_EQ(StoredList(), list);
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
    WithdrawStaleOperations(kAppPath);
    const long number = sim::NumberOf(c.failing);
    ASSERT_GE(number, 0);

    Fresh();
    SetPendingList(MultiSz(c.list));
    m().failAt = number;
    WithdrawStaleOperations(kAppPath);

    EXPECT_EQ(StoredList(), MultiSz(c.list));
    EXPECT_EQ(sim::Leaks(), "");
  }
}

TEST_F(PendingRenamesTest, WithoutAppPathTheListIsNotEvenOpened) {
  const auto bytes = MultiSz({u"\\??\\\\program\\corvcore.dll", u""});
  SetPendingList(bytes);

  WithdrawStaleOperations(u"");

  EXPECT_EQ(StoredList(), bytes);
  EXPECT_TRUE(sim::CallsOf("RegOpenKeyExW").empty());
}

}  // namespace
