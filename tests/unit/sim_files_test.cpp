// The simulated file system: what an open handle blocks, folders renamed, and read-only files
// (as Wine has them, except where a comment says that Windows differs).
#include <string>

#include "platform/api.h"
#include "sim_fixture.h"

namespace {

// Sets up files directly in the simulated machine's file system, acts on them through the plat
// calls, and checks both the error codes and what is left on disk. files() returns a reference
// into the current machine, so a test fetches it again through the method and keeps no copy. Tests
// that run several scenarios call sim::Reset() between them, because SetUp does so just once per
// test. Handles must be closed before a test ends, or the leak check in TearDown fails it.
class SimFilesTest : public SimTest {
 protected:
  sim::FileSystem& files() { return m().files; }
};

TEST_F(SimFilesTest, AnOpenFileBlocksWhatItsShareModeDoesNotAllow) {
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
  // The last column is the same in all rows: sharing is checked both ways, so an open that shares
  // nothing fails against a first handle that holds append access, whatever that handle shares.
  // Replacing the file is also refused in all rows, with a different code from moving it away.
  const Case cases[] = {
      {"shares nothing", 0, ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED,
       ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION},
      {"shares reading and writing, as the setup log", FILE_SHARE_READ | FILE_SHARE_WRITE, ERROR_SHARING_VIOLATION,
       ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED, 0, ERROR_SHARING_VIOLATION},
      {"shares deletion too", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0, 0, ERROR_ACCESS_DENIED, 0,
       ERROR_SHARING_VIOLATION},
  };
  // The last error counts only after a failed call, so a success is mapped to ERROR_SUCCESS
  // without reading it.
  auto errorOf = [&](BOOL ok) { return ok ? ERROR_SUCCESS : plat::GetLastError(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    sim::Reset();
    files().AddFile(path, "old");
    files().AddFile(u"C:\\App\\new.dll", "new");
    HANDLE first = plat::CreateFileW(path.c_str(), FILE_APPEND_DATA, c.share, OPEN_ALWAYS, 0);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);

    // Replacing comes first because it fails in each row and so leaves the old file at path for
    // the steps below.
    EXPECT_EQ(errorOf(plat::MoveFileExW(u"C:\\App\\new.dll", path.c_str(), MOVEFILE_REPLACE_EXISTING)), c.replaceError);
    HANDLE second = plat::CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS, 0);
    EXPECT_EQ(second == INVALID_HANDLE_VALUE ? plat::GetLastError() : ERROR_SUCCESS, c.shareAllError);
    // Closed before the third open and the move, so that what they run into is the first handle
    // alone.
    if (second != INVALID_HANDLE_VALUE) plat::CloseHandle(second);
    HANDLE third = plat::CreateFileW(path.c_str(), FILE_APPEND_DATA, 0, OPEN_ALWAYS, 0);
    EXPECT_EQ(third == INVALID_HANDLE_VALUE ? plat::GetLastError() : ERROR_SUCCESS, c.shareNoneError);
    if (third != INVALID_HANDLE_VALUE) plat::CloseHandle(third);
    EXPECT_EQ(errorOf(plat::MoveFileExW(path.c_str(), u"C:\\App\\moved.dll", 0)), c.moveAwayError);
    // In the third row the move succeeds and the open file is now moved.dll; in the first two it
    // is still at path. Deleting the wrong name would give a not-found error instead of the one
    // under test.
    const std::u16string now = files().FileExists(path) ? path : u"C:\\App\\moved.dll";
    EXPECT_EQ(errorOf(plat::DeleteFileW(now.c_str())), c.deleteError);
    plat::CloseHandle(first);
  }
  // The third row moved the file away and deleted it, so path has to be filled again.
  files().AddFile(path, "old");
  EXPECT_EQ(plat::DeleteFileW(path.c_str()), 1) << "a closed handle blocks nothing";
}

// Windows keeps the name of a folder that is open without sharing deletion,
// and of every folder above an open file or folder; Wine renames both.
TEST_F(SimFilesTest, AFolderIsRenamedWithItsContentUnlessItOrSomethingBelowItIsOpen) {
  auto errorOf = [&](BOOL ok) { return ok ? ERROR_SUCCESS : plat::GetLastError(); };
  auto arrange = [&] {
    sim::Reset();
    files().AddFile(u"C:\\App\\program\\lib.dll", "lib");
    // The link's target is never created, so the rename has to carry the link itself and cannot
    // depend on what it points to.
    files().AddFileLink(u"C:\\App\\program\\link.dll", u"C:\\Other\\x.dll");
  };
  arrange();
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS. Asking for attributes alone
  // is still enough to block the rename.
  HANDLE folder = plat::CreateFileW(u"C:\\App\\program", FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  EXPECT_EQ(errorOf(plat::MoveFileExW(u"C:\\App\\program", u"C:\\App\\old", 0)), ERROR_SHARING_VIOLATION);
  // The error tells the two cases apart: a sharing violation when the folder itself is open,
  // access denied when the open one lies below it.
  EXPECT_EQ(errorOf(plat::MoveFileExW(u"C:\\App", u"C:\\Moved", 0)), ERROR_ACCESS_DENIED) << "open below";
  plat::CloseHandle(folder);

  arrange();
  // This handle shares deletion, yet the folder above it still cannot be renamed: the share mode
  // covers the file's own name, not its parents'.
  HANDLE file = plat::CreateFileW(u"C:\\App\\program\\lib.dll", FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING, 0);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(errorOf(plat::MoveFileExW(u"C:\\App\\program", u"C:\\App\\old", 0)), ERROR_ACCESS_DENIED);
  plat::CloseHandle(file);

  // Shared for deletion, a folder is renamed, and its handle follows it.
  arrange();
  folder = plat::CreateFileW(u"C:\\App\\program", FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  EXPECT_EQ(errorOf(plat::MoveFileExW(u"C:\\App\\program", u"C:\\App\\old", 0)), ERROR_SUCCESS);
  // Zeroed, so a failed call leaves an empty string to compare, not stray characters.
  char16_t finalPath[64] = {};
  EXPECT_GT(plat::GetFinalPathNameByHandleW(folder, finalPath, 64, 0), 0u);
  EXPECT_EQ(std::u16string(finalPath), u"\\\\?\\C:\\App\\old");
  plat::CloseHandle(folder);
  EXPECT_FALSE(files().FolderExists(u"C:\\App\\program"));
  EXPECT_EQ(files().Content(u"C:\\App\\old\\lib.dll").value_or("(none)"), "lib");
  EXPECT_TRUE(files().IsLink(u"C:\\App\\old\\link.dll"));
  // Nothing is open any more, so the sharing violation comes from moving a folder into itself.
  EXPECT_EQ(errorOf(plat::MoveFileExW(u"C:\\App\\old", u"C:\\App\\old\\inside", 0)), ERROR_SHARING_VIOLATION);
  files().AddFolder(u"C:\\App\\taken");
  // An existing folder is in the way even when it is empty.
  EXPECT_EQ(errorOf(plat::MoveFileExW(u"C:\\App\\old", u"C:\\App\\taken", 0)), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(sim::Leaks(), "");
}

TEST_F(SimFilesTest, ReadOnlyFilesCannotBeDeletedOrReplacedButMove) {
  files().AddFile(u"C:\\ro\\a.dll", "a");
  files().AddFile(u"C:\\ro\\b.dll", "b");
  files().SetReadOnly(u"C:\\ro\\a.dll", true);
  EXPECT_EQ(plat::GetFileAttributesW(u"C:\\ro\\a.dll") & FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(plat::DeleteFileW(u"C:\\ro\\a.dll"));
  EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
  // Windows refuses to replace a read-only file; Wine replaces it.
  EXPECT_FALSE(plat::MoveFileExW(u"C:\\ro\\b.dll", u"C:\\ro\\a.dll", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
  // Renaming is allowed, and the read-only mark travels with the file to its new name.
  EXPECT_TRUE(plat::MoveFileExW(u"C:\\ro\\a.dll", u"C:\\ro\\c.dll", 0));
  EXPECT_TRUE(files().ReadOnly(u"C:\\ro\\c.dll"));
  // A restart leaves a read-only file that was to be deleted.
  EXPECT_TRUE(plat::MoveFileExW(u"C:\\ro\\c.dll", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  sim::Restart();
  // Scheduling the deletion succeeded above, so only the content after the restart shows that it
  // was not carried out.
  EXPECT_EQ(files().Content(u"C:\\ro\\c.dll").value_or("(none)"), "a");
}

}  // namespace
