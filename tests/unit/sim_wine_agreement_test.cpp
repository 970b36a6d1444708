// The simulated Windows where it once parted from Wine: path completion, the
// restart-time list, registry calls given an empty or rooted subkey name, and
// read-only files. Each expectation is what Wine itself gives, except where a
// comment says that Windows differs.
#include <cstring>
#include <string>
#include <vector>

#include "platform/api.h"
#include "sim_fixture.h"

namespace {

class SimAgreementTest : public SimTest {
 protected:
  sim::FileSystem& files() { return m().files; }

  static std::u16string FullPathName(const std::u16string& path) {
    char16_t buffer[300] = {};
    DWORD n = plat::GetFullPathNameW(path.c_str(), 300, buffer);
    return n == 0 || n >= 300 ? u"(failed)" : std::u16string(buffer, n);
  }
};

TEST_F(SimAgreementTest, FullPathNamesAreCompletedAsWineCompletesThem) {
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

TEST_F(SimAgreementTest, AFolderWithATrailingBlankIsAnotherFolderAndOneWithATrailingDotIsNot) {
  files().AddFile(u"C:\\App\\x", "plain");
  EXPECT_FALSE(files().FileExists(u"C:\\App \\x"));
  EXPECT_EQ(files().Content(u"C:\\App.\\x").value_or("(none)"), "plain");
  EXPECT_EQ(plat::GetFileAttributesW(u"C:\\App \\x"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(plat::GetLastError(), ERROR_PATH_NOT_FOUND);

  files().AddFile(u"C:\\App \\x", "blank");
  EXPECT_TRUE(plat::DeleteFileW(u"C:\\App \\x"));
  EXPECT_EQ(files().Content(u"C:\\App\\x").value_or("(none)"), "plain");
}

TEST_F(SimAgreementTest, PrefixedPathsAreTakenAsTheyStandByTheFileCalls) {
  files().AddFile(u"C:\\Q\\a", "q");
  EXPECT_TRUE(plat::MoveFileExW(u"\\\\?\\C:\\Q\\a", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_TRUE(plat::MoveFileExW(u"\\\\?\\C:\\Q.\\a", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  const auto pending = m().restartList.Operations();
  ASSERT_TRUE(pending.has_value());
  const std::vector<sim::PendingOperation> expected = {{u"\\??\\C:\\Q\\a", u""}, {u"\\??\\C:\\Q.\\a", u""}};
  EXPECT_EQ(*pending, expected);
  // "Q." is a folder of its own to a prefixed path, and there is none.
  EXPECT_EQ(plat::GetFileAttributesW(u"\\\\?\\C:\\Q.\\a"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(plat::GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(SimAgreementTest, RestartTimeOperationsOnMissingFilesAreRecordedAndSkippedAtTheRestart) {
  files().AddFile(u"C:\\keep.dll", "kept");
  EXPECT_TRUE(plat::MoveFileExW(u"C:\\gone.dll", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_TRUE(plat::MoveFileExW(u"C:\\no\\such.dll", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_TRUE(
      plat::MoveFileExW(u"C:\\gone.dll", u"C:\\keep.dll", MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(m().restartList.Operations().value_or(std::vector<sim::PendingOperation>{}).size(), 3u);
  sim::Restart();
  EXPECT_EQ(files().Content(u"C:\\keep.dll").value_or("(none)"), "kept");
  EXPECT_FALSE(m().restartList.Operations().has_value());
}

TEST_F(SimAgreementTest, TheRestartCarriesOutTheListAsWineDoesWhateverItsForm) {
  struct Case {
    const char* why;
    DWORD type;
    std::u16string data;
    bool deleted;       // C:\Other\old.dll
    bool valueRemoved;  // PendingFileRenameOperations
  };
  using namespace std::string_literals;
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
    sim::Reset();
    files().AddFile(u"C:\\Other\\old.dll", "old");
    files().AddFile(u"C:\\Other\\new.dll", "new");
    std::vector<std::uint8_t> bytes(c.data.size() * 2);
    std::memcpy(bytes.data(), c.data.data(), bytes.size());
    reg().SetValue(sim::kSessionManagerPath, sim::kPendingRenamesValue, c.type, bytes);
    sim::Restart();
    EXPECT_EQ(!files().FileExists(u"C:\\Other\\old.dll"), c.deleted);
    EXPECT_EQ(!reg().GetValue(sim::kSessionManagerPath, sim::kPendingRenamesValue).has_value(), c.valueRemoved);
    EXPECT_EQ(files().Content(u"C:\\Other\\new.dll").value_or("(none)"), "new");
  }
  // Data that is not whole characters is left as it is.
  sim::Reset();
  reg().SetValue(sim::kSessionManagerPath, sim::kPendingRenamesValue, REG_BINARY, {1, 2, 3});
  sim::Restart();
  EXPECT_TRUE(reg().GetValue(sim::kSessionManagerPath, sim::kPendingRenamesValue).has_value());
}

TEST_F(SimAgreementTest, NothingIsAddedToAListStoredAsAnotherType) {
  files().AddFile(u"C:\\Other\\old.dll");
  reg().SetString(sim::kSessionManagerPath, sim::kPendingRenamesValue, u"\\??\\C:\\x.dll");
  EXPECT_FALSE(plat::MoveFileExW(u"C:\\Other\\old.dll", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  EXPECT_EQ(reg().GetString(sim::kSessionManagerPath, sim::kPendingRenamesValue).value_or(u"(none)"),
            u"\\??\\C:\\x.dll");
}

TEST_F(SimAgreementTest, ReadOnlyFilesCannotBeDeletedOrReplacedButMove) {
  files().AddFile(u"C:\\ro\\a.dll", "a");
  files().AddFile(u"C:\\ro\\b.dll", "b");
  files().SetReadOnly(u"C:\\ro\\a.dll", true);
  EXPECT_EQ(plat::GetFileAttributesW(u"C:\\ro\\a.dll") & FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(plat::DeleteFileW(u"C:\\ro\\a.dll"));
  EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
  // Windows refuses to replace a read-only file; Wine replaces it.
  EXPECT_FALSE(plat::MoveFileExW(u"C:\\ro\\b.dll", u"C:\\ro\\a.dll", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(plat::GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(plat::MoveFileExW(u"C:\\ro\\a.dll", u"C:\\ro\\c.dll", 0));
  EXPECT_TRUE(files().ReadOnly(u"C:\\ro\\c.dll"));
  // A restart leaves a read-only file that was to be deleted.
  EXPECT_TRUE(plat::MoveFileExW(u"C:\\ro\\c.dll", nullptr, MOVEFILE_DELAY_UNTIL_REBOOT));
  sim::Restart();
  EXPECT_EQ(files().Content(u"C:\\ro\\c.dll").value_or("(none)"), "a");
}

TEST_F(SimAgreementTest, AnAutomationInterfaceIsRegisteredWithItsNameBothMarshalersAndTheLibraryVersion) {
  constexpr GUID kLibrary = {0x2F8A6C13, 0xD94E, 0x4B71, {0xA5, 0xC8, 0x0E, 0x3B, 0x69, 0xD2, 0xF7, 0x15}};
  constexpr GUID kInterface = {0x6A1D4F82, 0x3C5B, 0x4E97, {0xB2, 0x08, 0x91, 0xE7, 0xD3, 0xC5, 0xA4, 0xF6}};
  sim::TypeLibraryFile file;
  file.id = kLibrary;
  file.interfaces = {kInterface};
  file.interfaceNames = {u"ICorvaneConnection"};
  m().typeLibraries.AddFile(u"C:\\Corvane\\Corvane.tlb", file);
  ITypeLib* library = nullptr;
  ASSERT_EQ(plat::LoadTypeLibEx(u"C:\\Corvane\\Corvane.tlb", REGKIND_REGISTER, &library), S_OK);
  plat::ReleaseTypeLib(library);

  const std::u16string key = u"HKCR\\Interface\\{6A1D4F82-3C5B-4E97-B208-91E7D3C5A4F6}";
  const std::u16string marshaler = u"{00020424-0000-0000-C000-000000000046}";
  EXPECT_EQ(reg().GetString(key, u"").value_or(u"(none)"), u"ICorvaneConnection");
  EXPECT_EQ(reg().GetString(key + u"\\ProxyStubClsid", u"").value_or(u"(none)"), marshaler);
  EXPECT_EQ(reg().GetString(key + u"\\ProxyStubClsid32", u"").value_or(u"(none)"), marshaler);
  EXPECT_EQ(reg().GetString(key + u"\\TypeLib", u"").value_or(u"(none)"), u"{2F8A6C13-D94E-4B71-A5C8-0E3B69D2F715}");
  EXPECT_EQ(reg().GetString(key + u"\\TypeLib", u"Version").value_or(u"(none)"), u"1.0");
}

TEST_F(SimAgreementTest, AnEmptySubkeyNameDeletesTheKeyItselfOnceItHasNoSubkeys) {
  reg().CreateKey(u"HKCU\\Software\\PY\\Sub");
  HKEY key = nullptr;
  ASSERT_EQ(plat::RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\PY", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  EXPECT_EQ(plat::RegDeleteKeyW(key, u""), ERROR_ACCESS_DENIED);
  EXPECT_EQ(plat::RegDeleteKeyW(key, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(plat::RegDeleteKeyW(key, u"Sub"), ERROR_SUCCESS);
  EXPECT_EQ(plat::RegDeleteKeyW(key, u""), ERROR_SUCCESS);
  EXPECT_FALSE(reg().KeyExists(u"HKCU\\Software\\PY"));
  EXPECT_EQ(plat::RegDeleteKeyW(key, u""), static_cast<LSTATUS>(ERROR_KEY_DELETED));
  plat::RegCloseKey(key);
  EXPECT_EQ(plat::RegDeleteKeyW(HKEY_CURRENT_USER, u""), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(reg().KeyExists(u"HKCU\\Software"));
}

TEST_F(SimAgreementTest, ASubkeyNameBeginningWithABackslashIsABadPathname) {
  constexpr LSTATUS kBadPathname = 161;
  reg().CreateKey(u"HKCU\\Software\\PW");
  HKEY key = nullptr;
  EXPECT_EQ(plat::RegOpenKeyExW(HKEY_CURRENT_USER, u"\\Software", 0, KEY_READ, &key), kBadPathname);
  EXPECT_EQ(plat::RegCreateKeyExW(HKEY_CURRENT_USER, u"\\Software\\PX", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &key),
            kBadPathname);
  EXPECT_EQ(plat::RegDeleteKeyW(HKEY_CURRENT_USER, u"\\Software\\PW"), kBadPathname);
  EXPECT_EQ(plat::SHDeleteKeyW(HKEY_CURRENT_USER, u"\\Software\\PW"), kBadPathname);
  EXPECT_TRUE(reg().KeyExists(u"HKCU\\Software\\PW"));
  EXPECT_FALSE(reg().KeyExists(u"HKCU\\Software\\PX"));
  // Two backslashes inside a name are one.
  ASSERT_EQ(plat::RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\\\PW", 0, KEY_READ, &key), ERROR_SUCCESS);
  plat::RegCloseKey(key);
}

}  // namespace
