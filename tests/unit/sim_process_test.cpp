// The simulated Windows's processes: what a killed process can still do (nothing),
// what a power loss is (a restart), what an open handle blocks, and what a
// process that is not elevated may not change.
#include <string>
#include <vector>

#include "platform/api.h"
#include "platform/handles.h"
#include "sim_fixture.h"

namespace {

using namespace std::string_literals;

class SimProcessTest : public SimTest {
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

TEST_F(SimProcessTest, AKilledProcessChangesNothingWhileItUnwinds) {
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

TEST_F(SimProcessTest, APowerLossIsARestartFromWhatWasWritten) {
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

TEST_F(SimProcessTest, AnOpenFileBlocksWhatItsShareModeDoesNotAllow) {
  const std::u16string path = u"C:\\App\\lib.dll";
  struct Case {
    const char* why;
    DWORD share;
    DWORD deleteError;     // DeleteFileW on it
    DWORD moveAwayError;   // MoveFileExW from it
    DWORD replaceError;    // MoveFileExW over it
    DWORD shareAllError;   // a second open that shares everything
    DWORD shareNoneError;  // a second open that shares nothing
  };
  const Case cases[] = {
      {"shares nothing", 0, ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED,
       ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
      {"shares reading and writing, as the setup log", FILE_SHARE_READ | FILE_SHARE_WRITE, ERROR_SHARING_VIOLATION,
       ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED, 0, ERROR_SHARING_VIOLATION},
      {"shares deletion too", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0, 0, ERROR_ACCESS_DENIED, 0,
       ERROR_SHARING_VIOLATION},
  };
  auto errorOf = [&](BOOL ok) { return ok ? ERROR_SUCCESS : plat::GetLastError(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    sim::Reset();
    files().AddFile(path, "old");
    files().AddFile(u"C:\\App\\new.dll", "new");
    HANDLE first = plat::CreateFileW(path.c_str(), FILE_APPEND_DATA, c.share, OPEN_ALWAYS, 0);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);

    EXPECT_EQ(errorOf(plat::MoveFileExW(u"C:\\App\\new.dll", path.c_str(), MOVEFILE_REPLACE_EXISTING)), c.replaceError);
    HANDLE second = plat::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS, 0);
    EXPECT_EQ(second == INVALID_HANDLE_VALUE ? plat::GetLastError() : ERROR_SUCCESS, c.shareAllError);
    if (second != INVALID_HANDLE_VALUE) plat::CloseHandle(second);
    HANDLE third = plat::CreateFileW(path.c_str(), FILE_APPEND_DATA, 0, OPEN_ALWAYS, 0);
    EXPECT_EQ(third == INVALID_HANDLE_VALUE ? plat::GetLastError() : ERROR_SUCCESS, c.shareNoneError);
    if (third != INVALID_HANDLE_VALUE) plat::CloseHandle(third);
    EXPECT_EQ(errorOf(plat::MoveFileExW(path.c_str(), u"C:\\App\\moved.dll", 0)), c.moveAwayError);
    const std::u16string now = files().FileExists(path) ? path : u"C:\\App\\moved.dll";
    EXPECT_EQ(errorOf(plat::DeleteFileW(now.c_str())), c.deleteError);
    plat::CloseHandle(first);
  }
  files().AddFile(path, "old");
  EXPECT_EQ(plat::DeleteFileW(path.c_str()), 1) << "a closed handle blocks nothing";
}

TEST_F(SimProcessTest, AProcessThatIsNotElevatedChangesNoMachineKeyAndSchedulesNothing) {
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
