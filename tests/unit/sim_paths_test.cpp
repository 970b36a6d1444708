// The simulated path forms, where they once parted from Wine: each
// expectation is what Wine itself gives.
#include <string>
#include <utility>
#include <vector>

#include "platform/api.h"
#include "sim_fixture.h"

namespace {

class SimPathsTest : public SimTest {
 protected:
  sim::FileSystem& files() { return m().files; }

  static std::u16string FullPathName(const std::u16string& path) {
    char16_t buffer[300] = {};
    DWORD n = plat::GetFullPathNameW(path.c_str(), 300, buffer);
    // The call returns the length without the NUL when the name fits, the size needed when it does
    // not, and 0 on failure. So 300 or more means the buffer holds no usable name.
    return n == 0 || n >= 300 ? u"(failed)" : std::u16string(buffer, n);
  }
};

TEST_F(SimPathsTest, FullPathNamesAreCompletedAsWineCompletesThem) {
  // Without a prefix, an inner part loses one trailing dot and keeps its blanks, so "App.."
  // becomes "App.", while the last part loses all trailing dots and blanks, so "x . " becomes "x".
  // "..." shrinks to ".." but is not then resolved as the parent folder.
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"\\\\?\\C:\\Q.\\a", u"\\\\?\\C:\\Q\\a"},
      {u"\\\\?\\C:\\Q.\\a.", u"\\\\?\\C:\\Q\\a"},
      {u"\\\\?\\C:\\Q \\a ", u"\\\\?\\C:\\Q \\a"},
      {u"\\\\?\\C:\\a\\..\\b", u"\\\\?\\C:\\b"},
      {u"\\\\?\\C:/a//b", u"\\\\?\\C:\\a\\b"},
      {u"\\\\?\\UNC\\srv\\sh.\\a.", u"\\\\?\\UNC\\srv\\sh\\a"},
      {u"\\\\?\\C:", u"\\\\?\\C:"},
      {u"\\\\?\\C:\\a\\", u"\\\\?\\C:\\a\\"},
      {u"C:\\App \\x", u"C:\\App \\x"},
      {u"C:\\App.\\x", u"C:\\App\\x"},
      {u"C:\\App..\\x", u"C:\\App.\\x"},
      {u"C:\\App. .\\x", u"C:\\App. \\x"},
      {u"C:\\App \\x ", u"C:\\App \\x"},
      {u"C:\\x . ", u"C:\\x"},
      {u"C:\\a\\b.\\", u"C:\\a\\b\\"},
      {u"C:\\a\\b \\", u"C:\\a\\b \\"},
      {u"C:\\a\\...\\b", u"C:\\a\\..\\b"},
      {u"C:\\a\\ \\b", u"C:\\a\\ \\b"},
      {u"C:\\a\\b\\..", u"C:\\a"},
      {u"C:/a//b/", u"C:\\a\\b\\"},
      {u"\\\\srv\\sh.\\a.", u"\\\\srv\\sh.\\a"},
      {u"rel\\x", u"C:\\rel\\x"},
  };
  for (const auto& [path, full] : cases) EXPECT_EQ(sim::Utf8(FullPathName(path)), sim::Utf8(full)) << sim::Utf8(path);
}

TEST_F(SimPathsTest, AFolderWithATrailingBlankIsAnotherFolderAndOneWithATrailingDotIsNot) {
  files().AddFile(u"C:\\App\\x", "plain");
  EXPECT_FALSE(files().FileExists(u"C:\\App \\x"));
  EXPECT_EQ(files().Content(u"C:\\App.\\x").value_or("(none)"), "plain");
  EXPECT_EQ(plat::GetFileAttributesW(u"C:\\App \\x"), INVALID_FILE_ATTRIBUTES);
  // The path is not found, rather than the file, because the folder "App " itself is missing.
  EXPECT_EQ(plat::GetLastError(), ERROR_PATH_NOT_FOUND);

  // Both folders now exist side by side, so the deletion below must hit the one with the blank and
  // leave the other's file alone.
  files().AddFile(u"C:\\App \\x", "blank");
  EXPECT_TRUE(plat::DeleteFileW(u"C:\\App \\x"));
  EXPECT_EQ(files().Content(u"C:\\App\\x").value_or("(none)"), "plain");
}

TEST_F(SimPathsTest, PrefixedPathsAreTakenAsTheyStandByTheFileCalls) {
  files().AddFile(u"C:\\Q\\a", "q");
  EXPECT_TRUE(plat::MoveFileExW(u"\\\\?\\C:\\Q\\a", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  // Scheduling does not check that the file exists: this one does not, and the call still
  // succeeds.
  EXPECT_TRUE(plat::MoveFileExW(u"\\\\?\\C:\\Q.\\a", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  const auto pending = m().restartList.Operations();
  ASSERT_TRUE(pending.has_value());
  const std::vector<sim::PendingOperation> expected = {{u"\\??\\C:\\Q\\a", u""}, {u"\\??\\C:\\Q.\\a", u""}};
  EXPECT_EQ(*pending, expected);
  // "Q." is a folder of its own to a prefixed path, and there is none.
  EXPECT_EQ(plat::GetFileAttributesW(u"\\\\?\\C:\\Q.\\a"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(plat::GetLastError(), ERROR_PATH_NOT_FOUND);
}

}  // namespace
