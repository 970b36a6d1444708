// The simulated machine: its call log and race hook, what a killed process
// can still do (nothing), what a power loss is (a restart), and what a
// process that is not elevated may not change.
#include <string>
#include <vector>

#include "platform/api.h"
#include "platform/handles.h"
#include "sim_fixture.h"

namespace {

using namespace std::string_literals;

class SimMachineTest : public SimTest {
 protected:
  sim::FileSystem& files() { return m().files; }

  static std::vector<std::uint8_t> List(const std::u16string& chars) {
    std::vector<std::uint8_t> bytes;
    for (char16_t c : chars) {
      bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return bytes;
  }
};

// A product object whose destructor writes, closes and flushes.
struct WritesWhenDestroyed {
  HANDLE log = INVALID_HANDLE_VALUE;
  ~WritesWhenDestroyed() {
    DWORD written = 0;
    plat::WriteFile(log, "last words", 10, &written);
    plat::CloseHandle(log);
    plat::UniqueKey key;
    if (plat::RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Late", 0, KEY_SET_VALUE, key.put()) == ERROR_SUCCESS)
      plat::RegFlushKey(key.get());
    plat::WriteStandardError(u"late\n");
    plat::Sleep(1500);
  }
};

// The tool's second call finds what the other process did as it began, its
// first did not; the other process's calls are not the tool's: not logged,
// not numbered (the third call is the one failed), no change to its last
// error, and without its administrator's rights.
TEST_F(SimMachineTest, ARaceRunsAsItsCallBeginsAndIsNotTheToolsCall) {
  for (const bool byName : {false, true}) {
    SCOPED_TRACE(byName ? "by name and occurrence" : "by number");
    sim::Reset();
    m().files.AddFile(u"C:\\App\\a.dll");
    const auto rename = [] {
      EXPECT_EQ(plat::MoveFileExW(u"C:\\App\\a.dll", u"C:\\App\\b.dll", 0), 1);
      EXPECT_EQ(plat::MoveFileExW(u"C:\\App\\b.dll", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT), 0) << "elevated";
    };
    if (byName)
      sim::RaceAt("GetFileAttributesW", 2, rename);
    else
      sim::RaceAt(1, rename);
    m().failAt = 2;

    EXPECT_EQ(plat::GetFileAttributesW(u"C:\\App\\a.dll"), FILE_ATTRIBUTE_NORMAL) << "the race ran too early";
    EXPECT_EQ(plat::GetFileAttributesW(u"C:\\App\\b.dll"), FILE_ATTRIBUTE_NORMAL) << "the race did not run";
    EXPECT_EQ(plat::GetLastError(), 0u);
    EXPECT_EQ(plat::GetFileAttributesW(u"C:\\App\\b.dll"), INVALID_FILE_ATTRIBUTES) << "the third call is failed";
    EXPECT_EQ(sim::CallNames(), std::vector<std::string>(3, "GetFileAttributesW"));
    EXPECT_EQ(m().calls.back().number, 2);
    EXPECT_TRUE(m().races.empty());
  }
}

TEST_F(SimMachineTest, AKilledProcessChangesNothingWhileItUnwinds) {
  files().AddFolder(u"C:\\logs");
  plat::UniqueKey open;
  ASSERT_EQ(plat::RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Held", 0, KEY_SET_VALUE, open.put()), ERROR_SUCCESS);
  const long kill = m().injectableCalls + 1;  // the CreateFileW below, then die at the next call
  m().dieAt = kill;
  bool killed = false;
  try {
    WritesWhenDestroyed object;
    object.log = plat::CreateFileW(u"C:\\logs\\run.log", FILE_APPEND_DATA, FILE_SHARE_READ, OPEN_ALWAYS, 0);
    plat::GetFileAttributesW(u"C:\\logs\\run.log");
  } catch (const sim::ProcessKilled&) {
    killed = true;
  }
  ASSERT_TRUE(killed);

  EXPECT_EQ(files().Content(u"C:\\logs\\run.log"), std::optional<std::string>("")) << "written after the kill";
  EXPECT_FALSE(reg().KeyExists(u"HKCU\\Software\\Late"));
  EXPECT_EQ(m().standardError, u"");
  EXPECT_EQ(m().clockMs, 0u);
  EXPECT_EQ(m().calls.back().number, kill) << "a call was made after the kill";
  EXPECT_EQ(sim::Leaks(), "") << "the system releases what the process held";
  EXPECT_EQ(plat::DeleteFileW(u"C:\\logs\\run.log"), 0) << "the dead process still made a call";

  sim::StartProcess();
  EXPECT_EQ(plat::DeleteFileW(u"C:\\logs\\run.log"), 1) << "its handle was released with it";
  open.reset();  // the handle the system already closed is not closed again
}

TEST_F(SimMachineTest, APowerLossIsARestartFromWhatWasWritten) {
  files().AddFile(u"C:\\Other\\held.dll", "held");
  files().AddFile(u"C:\\Other\\new.dll", "new");
  files().AddFile(u"C:\\Other\\old.dll", "old");
  processes().Hold(u"C:\\Other\\held.dll", false);
  // On disk: a move; written later and lost: a deletion.
  reg().SetValue(sim::kSessionManagerPath, sim::kPendingRenamesValue, REG_MULTI_SZ,
                 List(u"\\??\\C:\\Other\\new.dll\0!\\??\\C:\\Other\\held.dll\0\0"s));
  reg().MakeDurable();
  reg().SetValue(sim::kSessionManagerPath, sim::kPendingRenamesValue, REG_MULTI_SZ,
                 List(u"\\??\\C:\\Other\\old.dll\0\0\0"s));
  HANDLE log = plat::CreateFileW(u"C:\\Other\\log.txt", FILE_APPEND_DATA, 0, OPEN_ALWAYS, 0);
  ASSERT_NE(log, INVALID_HANDLE_VALUE);

  sim::PowerLoss();

  EXPECT_EQ(processes().HolderCount(u"C:\\Other\\held.dll"), 0) << "every process is gone";
  EXPECT_EQ(files().Content(u"C:\\Other\\held.dll").value_or("(none)"), "new") << "the written list was carried out";
  EXPECT_TRUE(files().FileExists(u"C:\\Other\\old.dll")) << "the unwritten entry ran";
  EXPECT_FALSE(reg().GetValue(sim::kSessionManagerPath, sim::kPendingRenamesValue).has_value());
  EXPECT_EQ(sim::Leaks(), "");
  EXPECT_EQ(plat::DeleteFileW(u"C:\\Other\\log.txt"), 1) << "the handle went with its process";
}

TEST_F(SimMachineTest, AProcessThatIsNotElevatedChangesNoMachineKeyAndSchedulesNothing) {
  m().elevated = false;
  files().AddFile(u"C:\\App\\lib.dll", "lib");
  reg().SetString(u"HKLM\\Software\\Other", u"", u"kept");

  EXPECT_EQ(plat::MoveFileExW(u"C:\\App\\lib.dll", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT), 0);
  EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(reg().GetValue(sim::kSessionManagerPath, sim::kPendingRenamesValue).has_value());

  plat::UniqueKey key;
  EXPECT_EQ(plat::RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Other", 0, KEY_SET_VALUE, key.put()),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(plat::RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\New", 0, KEY_QUERY_VALUE, key.put()),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(plat::SHDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Other"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(plat::RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Other", 0, KEY_QUERY_VALUE, key.put()), ERROR_SUCCESS)
      << "reading stays allowed";
  key.reset();
  EXPECT_EQ(plat::RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Mine", 0, KEY_SET_VALUE, key.put()), ERROR_SUCCESS)
      << "the user's own keys stay writable";
  EXPECT_FALSE(reg().KeyExists(u"HKLM\\Software\\New"));
  EXPECT_EQ(reg().GetString(u"HKLM\\Software\\Other", u""), u"kept");
}

}  // namespace
