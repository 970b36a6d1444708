// The simulated registry: what a power loss keeps of its hives and what it
// loses, and registry calls given an empty or rooted subkey name (as Wine
// gives them).
#include "platform/api.h"
#include "platform/handles.h"
#include "sim_fixture.h"

namespace {

// Makes registry calls through plat:: and checks their effect through reg(), the fixture's direct
// view of the simulated registry. The power-loss tests lay down a baseline, fix it with
// MakeDurable, change more and then call PowerLoss, so the order of those calls decides what
// survives. The subkey-name tests check return codes, and that a refused call leaves its keys in
// place.
class SimRegistryTest : public SimTest {
 protected:
  // RegFlushKey writes the whole hive that holds the key, so the path only has to name an existing
  // key in it. A failed ASSERT returns from this helper alone, and the calling test goes on.
  void Flush(HKEY root, const char16_t* path) {
    plat::UniqueKey key;
    ASSERT_EQ(plat::RegOpenKeyExW(root, path, 0, KEY_QUERY_VALUE, key.put()), ERROR_SUCCESS);
    ASSERT_EQ(plat::RegFlushKey(key.get()), ERROR_SUCCESS);
  }
};

TEST_F(SimRegistryTest, OnlyFlushedHivesKeepTheirChanges) {
  reg().SetString(u"HKCU\\Software\\Classes\\.cvn", u"", u"before");
  reg().SetString(u"HKCU\\Software\\Halvorn Software\\Corvane", u"AppPath", u"C:\\Corvane");
  reg().MakeDurable();

  // Four changes follow the baseline, one in each of four hives: the per-user classes, the rest of
  // HKCU, HKLM's Software and HKLM's System. Only the first and third are flushed.
  reg().DeleteTree(u"HKCU\\Software\\Classes\\.cvn");
  reg().SetString(u"HKCU\\Software\\Halvorn Software\\Corvane", u"EventID", u"new");
  reg().SetString(u"HKLM\\Software\\Classes\\.cvn", u"", u"machine");
  reg().SetString(u"HKLM\\System\\Setup", u"Pending", u"yes");
  // The per-user classes are a hive of their own: flushing them leaves the
  // rest of HKCU unwritten, and flushing HKLM's Software leaves its System.
  Flush(HKEY_CURRENT_USER, u"Software\\Classes");
  // The machine's classes lie inside the Software hive, unlike the per-user ones, so this flush is
  // enough to keep the ".cvn" value set under HKLM.
  Flush(HKEY_LOCAL_MACHINE, u"Software\\Classes");

  sim::PowerLoss();

  EXPECT_FALSE(reg().KeyExists(u"HKCU\\Software\\Classes\\.cvn")) << "the flushed deletion stays";
  EXPECT_EQ(reg().GetString(u"HKLM\\Software\\Classes\\.cvn", u""), u"machine");
  EXPECT_FALSE(reg().GetValue(u"HKCU\\Software\\Halvorn Software\\Corvane", u"EventID")) << "unflushed: lost";
  // AppPath shares the unflushed hive with EventID but was there at MakeDurable, so the hive falls
  // back to its durable state and is not emptied.
  EXPECT_EQ(reg().GetString(u"HKCU\\Software\\Halvorn Software\\Corvane", u"AppPath"), u"C:\\Corvane");
  EXPECT_FALSE(reg().KeyExists(u"HKLM\\System\\Setup"));
}

TEST_F(SimRegistryTest, WithoutAFlushEverythingSinceTheLastWriteIsLost) {
  reg().SetString(u"HKCU\\Software\\Classes\\.cvn", u"", u"before");
  reg().MakeDurable();
  reg().SetString(u"HKCU\\Software\\Classes\\.cvn", u"", u"after");
  reg().SetString(u"HKCU\\Software\\Classes\\CorvaneConnection", u"", u"new");

  sim::PowerLoss();

  EXPECT_EQ(reg().GetString(u"HKCU\\Software\\Classes\\.cvn", u""), u"before");
  EXPECT_FALSE(reg().KeyExists(u"HKCU\\Software\\Classes\\CorvaneConnection"));
}

TEST_F(SimRegistryTest, AnEmptySubkeyNameDeletesTheKeyItselfOnceItHasNoSubkeys) {
  reg().CreateKey(u"HKCU\\Software\\PY\\Sub");
  HKEY key = nullptr;
  ASSERT_EQ(plat::RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\PY", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  // "Sub" still exists, so the key is refused. Null is not taken as an empty name but is an error
  // of its own.
  EXPECT_EQ(plat::RegDeleteKeyW(key, u""), ERROR_ACCESS_DENIED);
  EXPECT_EQ(plat::RegDeleteKeyW(key, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(plat::RegDeleteKeyW(key, u"Sub"), ERROR_SUCCESS);
  EXPECT_EQ(plat::RegDeleteKeyW(key, u""), ERROR_SUCCESS);
  EXPECT_FALSE(reg().KeyExists(u"HKCU\\Software\\PY"));
  // The handle outlives its key: calls on it report the deletion, and it still has to be closed.
  EXPECT_EQ(plat::RegDeleteKeyW(key, u""), static_cast<LSTATUS>(ERROR_KEY_DELETED));
  plat::RegCloseKey(key);
  EXPECT_EQ(plat::RegDeleteKeyW(HKEY_CURRENT_USER, u""), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(reg().KeyExists(u"HKCU\\Software"));
}

TEST_F(SimRegistryTest, ASubkeyNameBeginningWithABackslashIsABadPathname) {
  constexpr LSTATUS kBadPathname = 161;
  reg().CreateKey(u"HKCU\\Software\\PW");
  HKEY key = nullptr;
  EXPECT_EQ(plat::RegOpenKeyExW(HKEY_CURRENT_USER, u"\\Software", 0, KEY_READ, &key), kBadPathname);
  EXPECT_EQ(plat::RegCreateKeyExW(HKEY_CURRENT_USER, u"\\Software\\PX", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &key),
            kBadPathname);
  EXPECT_EQ(plat::RegDeleteKeyW(HKEY_CURRENT_USER, u"\\Software\\PW"), kBadPathname);
  EXPECT_EQ(plat::SHDeleteKeyW(HKEY_CURRENT_USER, u"\\Software\\PW"), kBadPathname);
  // PW outlives both deletions and PX was never made, so the leading backslash is not quietly
  // dropped.
  EXPECT_TRUE(reg().KeyExists(u"HKCU\\Software\\PW"));
  EXPECT_FALSE(reg().KeyExists(u"HKCU\\Software\\PX"));
  // Two backslashes inside a name are one.
  ASSERT_EQ(plat::RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\\\PW", 0, KEY_READ, &key), ERROR_SUCCESS);
  plat::RegCloseKey(key);
}

}  // namespace
