// The simulated registry's hives: what a power loss keeps and what it loses.
#include "platform/handles.h"
#include "sim_fixture.h"

namespace {

class PowerLossTest : public SimTest {
 protected:
  void Flush(HKEY root, const char16_t* path) {
    plat::UniqueKey key;
    ASSERT_EQ(plat::RegOpenKeyExW(root, path, 0, KEY_QUERY_VALUE, key.put()), ERROR_SUCCESS);
    ASSERT_EQ(plat::RegFlushKey(key.get()), ERROR_SUCCESS);
  }
};

TEST_F(PowerLossTest, OnlyFlushedHivesKeepTheirChanges) {
  reg().SetString(u"HKCU\\Software\\Classes\\.cvn", u"", u"before");
  reg().SetString(u"HKCU\\Software\\Halvorn Software\\Corvane", u"AppPath", u"C:\\Corvane");
  reg().MakeDurable();

  reg().DeleteTree(u"HKCU\\Software\\Classes\\.cvn");
  reg().SetString(u"HKCU\\Software\\Halvorn Software\\Corvane", u"EventID", u"new");
  reg().SetString(u"HKLM\\Software\\Classes\\.cvn", u"", u"machine");
  reg().SetString(u"HKLM\\System\\Setup", u"Pending", u"yes");
  // The per-user classes are a hive of their own: flushing them leaves the
  // rest of HKCU unwritten, and flushing HKLM's Software leaves its System.
  Flush(HKEY_CURRENT_USER, u"Software\\Classes");
  Flush(HKEY_LOCAL_MACHINE, u"Software\\Classes");

  sim::PowerLoss();

  EXPECT_FALSE(reg().KeyExists(u"HKCU\\Software\\Classes\\.cvn")) << "the flushed deletion stays";
  EXPECT_EQ(reg().GetString(u"HKLM\\Software\\Classes\\.cvn", u""), u"machine");
  EXPECT_FALSE(reg().GetValue(u"HKCU\\Software\\Halvorn Software\\Corvane", u"EventID")) << "unflushed: lost";
  EXPECT_EQ(reg().GetString(u"HKCU\\Software\\Halvorn Software\\Corvane", u"AppPath"), u"C:\\Corvane");
  EXPECT_FALSE(reg().KeyExists(u"HKLM\\System\\Setup"));
}

TEST_F(PowerLossTest, WithoutAFlushEverythingSinceTheLastWriteIsLost) {
  reg().SetString(u"HKCU\\Software\\Classes\\.cvn", u"", u"before");
  reg().MakeDurable();
  reg().SetString(u"HKCU\\Software\\Classes\\.cvn", u"", u"after");
  reg().SetString(u"HKCU\\Software\\Classes\\CorvaneConnection", u"", u"new");

  sim::PowerLoss();

  EXPECT_EQ(reg().GetString(u"HKCU\\Software\\Classes\\.cvn", u""), u"before");
  EXPECT_FALSE(reg().KeyExists(u"HKCU\\Software\\Classes\\CorvaneConnection"));
}

}  // namespace
