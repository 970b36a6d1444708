// The simulated restart-time list, where it once parted from Wine: each
// expectation is what Wine itself gives.
#include <cstring>
#include <string>
#include <vector>

#include "platform/api.h"
#include "sim_fixture.h"

namespace {

// Queues file operations for the next restart, either through MoveFileExW or by writing the
// registry value directly, then calls sim::Restart and checks the files and the value. Both routes
// meet in the value at kSessionManagerPath, which the restart reads and normally removes.
class SimRestartListTest : public SimTest {
 protected:
  sim::FileSystem& files() { return m().files; }
};

TEST_F(SimRestartListTest, RestartTimeOperationsOnMissingFilesAreRecordedAndSkippedAtTheRestart) {
  files().AddFile(u"C:\\keep.dll", "kept");
  EXPECT_TRUE(plat::MoveFileExW(u"C:\\gone.dll", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_TRUE(plat::MoveFileExW(u"C:\\no\\such.dll", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  // Were the missing source not skipped, this entry would cost keep.dll its content, since it asks
  // for replacement.
  EXPECT_TRUE(
      plat::MoveFileExW(u"C:\\gone.dll", u"C:\\keep.dll", MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(m().restartList.Operations().value_or(std::vector<sim::PendingOperation>{}).size(), 3u);
  sim::Restart();
  EXPECT_EQ(files().Content(u"C:\\keep.dll").value_or("(none)"), "kept");
  EXPECT_FALSE(m().restartList.Operations().has_value());
}

TEST_F(SimRestartListTest, TheRestartCarriesOutTheListAsWineDoesWhateverItsForm) {
  struct Case {
    const char* why;
    DWORD type;
    std::u16string data;
    bool deleted;       // C:\Other\old.dll
    bool valueRemoved;  // PendingFileRenameOperations
  };
  using namespace std::string_literals;
  // Entries go in pairs, source then target, and an empty target means deletion. In
  // "old.dll\0\0\0" the nulls end the source, the empty target and the list. The s suffix keeps
  // these embedded nulls in the string, which would otherwise stop at the first one.
  const Case cases[] = {
      {"a dot component is completed away", REG_MULTI_SZ, u"\\??\\C:\\Other\\.\\old.dll\0\0\0"s, true, true},
      {"an entry without the prefix", REG_MULTI_SZ, u"C:\\Other\\old.dll\0\0\0"s, true, true},
      {"a source without a target at the end", REG_MULTI_SZ, u"\\??\\C:\\Other\\old.dll\0\0"s, true, true},
      {"a list stored as a plain string", REG_SZ, u"\\??\\C:\\Other\\old.dll\0\0"s, true, true},
      {"a move onto an existing file without replacing", REG_MULTI_SZ,
       u"\\??\\C:\\Other\\old.dll\0\\??\\C:\\Other\\new.dll\0\0"s, false, true},
      {"an empty source ends the list", REG_MULTI_SZ, u"\0\\??\\C:\\Other\\old.dll\0\0\0"s, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each row starts from a fresh machine, or a file or list left by the row before would decide
    // its result.
    sim::Reset();
    files().AddFile(u"C:\\Other\\old.dll", "old");
    files().AddFile(u"C:\\Other\\new.dll", "new");
    // A char16_t takes two bytes: the entry without the prefix has 16 characters and 3 nulls, so
    // 38 bytes.
    std::vector<std::uint8_t> bytes(c.data.size() * 2);
    std::memcpy(bytes.data(), c.data.data(), bytes.size());
    reg().SetValue(sim::kSessionManagerPath, sim::kPendingRenamesValue, c.type, bytes);
    sim::Restart();
    EXPECT_EQ(!files().FileExists(u"C:\\Other\\old.dll"), c.deleted);
    EXPECT_EQ(!reg().GetValue(sim::kSessionManagerPath, sim::kPendingRenamesValue).has_value(), c.valueRemoved);
    // Holds for every row; in the move row it shows that a target without the "!" mark is not
    // replaced.
    EXPECT_EQ(files().Content(u"C:\\Other\\new.dll").value_or("(none)"), "new");
  }
  // Data that is not whole characters is left as it is.
  sim::Reset();
  // Three bytes make one and a half characters, so the value stays, unlike every list in the
  // table.
  reg().SetValue(sim::kSessionManagerPath, sim::kPendingRenamesValue, REG_BINARY, {1, 2, 3});
  sim::Restart();
  EXPECT_TRUE(reg().GetValue(sim::kSessionManagerPath, sim::kPendingRenamesValue).has_value());
}

TEST_F(SimRestartListTest, NothingIsAddedToAListStoredAsAnotherType) {
  files().AddFile(u"C:\\Other\\old.dll");
  reg().SetString(sim::kSessionManagerPath, sim::kPendingRenamesValue, u"\\??\\C:\\x.dll");
  // The call fails outright, and the existing string must come through unchanged.
  EXPECT_FALSE(plat::MoveFileExW(u"C:\\Other\\old.dll", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(reg().GetString(sim::kSessionManagerPath, sim::kPendingRenamesValue).value_or(u"(none)"),
            u"\\??\\C:\\x.dll");
}

}  // namespace
