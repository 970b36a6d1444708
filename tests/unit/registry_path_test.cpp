#include "settings/registry_path.h"

#include <string>
#include <vector>

#include "platform/sim/sim.h"
#include "sim_fixture.h"

namespace {

class RegistryPathTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    reg().SetString(u"HKLM\\Software\\Halvorn Software\\Corvane", u"EventID", u"machine-id");
    reg().SetString(u"HKCU\\A\\B", u"Where", u"B under A");
    reg().SetString(u"HKCU\\A", u"Where", u"A");
    reg().SetString(u"HKCU", u"Where", u"user root");
    reg().SetString(u"HKLM\\Software", u"Where", u"machine Software");
    reg().CreateKey(u"HKCU\\Software");
    reg().SetString(u"HKCR", u"Where", u"classes root");
  }

  // Which key the path names, told by the "Where" value that each key holds.
  std::string Named(const char16_t* path) {
    char16_t text[64] = u"";
    DWORD bytes = sizeof text;
    DWORD type = 0;
    if (!ReadRegistryPathValue(path, u"Where", text, &bytes, &type)) return "(none)";
    return sim::Utf8(text);
  }
};

TEST_F(RegistryPathTest, PathsNameTheKeyOfTheirLastBackslash) {
  struct Case {
    const char16_t* path;
    const char* named;
  } cases[] = {
      {u"HKEY_CURRENT_USER\\", "user root"},  // a root name and one backslash: the root itself
      {u"HKEY_CLASSES_ROOT\\", "classes root"},
      {u"HKEY_CURRENT_USER", "(none)"},       // no backslash and no parent: nothing
      {u"hkey_current_user\\A\\", "(none)"},  // root names are case-sensitive
      {u"A\\", "(none)"},                     // no parent and no root name
      {u"HKEY_CURRENT_USER\\A\\B", "A"},      // the tail is ignored
      {u"HKEY_CURRENT_USER\\A\\B\\", "B under A"},
      {u"HKEY_CURRENT_USER\\A\\\\B\\", "B under A"},  // an empty component names the same key again
      {u"HKEY_CURRENT_USER\\Software\\HKEY_LOCAL_MACHINE\\Software\\", "machine Software"},
      {u"HKEY_CURRENT_USER\\Missing\\HKEY_LOCAL_MACHINE\\Software\\", "(none)"},  // keys on the way must exist
  };
  for (const Case& c : cases) EXPECT_EQ(Named(c.path), c.named) << sim::Utf8(c.path);
}

TEST_F(RegistryPathTest, WalkOpensEachComponentForQueryAndClosesInnermostFirst) {
  char16_t text[64];
  DWORD bytes = sizeof text;
  DWORD type = 0;
  m().calls.clear();
  ASSERT_TRUE(ReadRegistryPathValue(u"HKEY_LOCAL_MACHINE\\Software\\Halvorn Software\\Corvane\\", u"EventID", text,
                                    &bytes, &type));
  std::vector<std::string> got;
  for (const sim::Call& call : m().calls) got.push_back(call.name + "(" + call.detail + ")");
  const std::vector<std::string> expected = {
      "RegOpenKeyExW(HKLM, \"Software\", KEY_QUERY_VALUE)",
      "RegOpenKeyExW(HKLM\\Software, \"Halvorn Software\", KEY_QUERY_VALUE)",
      "RegOpenKeyExW(HKLM\\Software\\Halvorn Software, \"Corvane\", KEY_QUERY_VALUE)",
      "RegOpenKeyExW(HKLM\\Software\\Halvorn Software\\Corvane, \"(null)\", KEY_QUERY_VALUE)",
      "RegCloseKey(HKLM\\Software\\Halvorn Software\\Corvane)",
      "RegCloseKey(HKLM\\Software\\Halvorn Software)",
      "RegCloseKey(HKLM\\Software)",
      "RegQueryValueExW(HKLM\\Software\\Halvorn Software\\Corvane, \"EventID\")",
      "RegCloseKey(HKLM\\Software\\Halvorn Software\\Corvane)",
  };
  EXPECT_EQ(got, expected);
  EXPECT_EQ(std::u16string(text), u"machine-id");
}

TEST_F(RegistryPathTest, WriteAsksForSetValueOnlyOnTheNamedKey) {
  m().calls.clear();
  const char16_t data[] = u"x";
  ASSERT_TRUE(WriteRegistryPathValue(u"HKEY_CURRENT_USER\\A\\B\\", u"New", data, sizeof data, REG_SZ));
  auto opens = sim::CallsOf("RegOpenKeyExW");
  ASSERT_EQ(opens.size(), 3u);
  EXPECT_EQ(opens[0], "HKCU, \"A\", KEY_QUERY_VALUE");
  EXPECT_EQ(opens[1], "HKCU\\A, \"B\", KEY_QUERY_VALUE");
  EXPECT_EQ(opens[2], "HKCU\\A\\B, \"(null)\", KEY_SET_VALUE");
  EXPECT_EQ(reg().GetString(u"HKCU\\A\\B", u"New"), u"x");

  reg().Mark(u"HKCU\\A\\B", sim::kDenyWrite);
  EXPECT_FALSE(WriteRegistryPathValue(u"HKEY_CURRENT_USER\\A\\B\\", u"New", data, sizeof data, REG_SZ));
}

TEST_F(RegistryPathTest, DefaultValueNameIsExactAndCaseSensitive) {
  reg().SetString(u"HKCU\\A", u"", u"the default");
  reg().SetString(u"HKCU\\A", u"(default)", u"a named value");
  char16_t text[32];
  DWORD bytes = sizeof text;
  DWORD type = 0;
  ASSERT_TRUE(ReadRegistryPathValue(u"HKEY_CURRENT_USER\\A\\", u"(Default)", text, &bytes, &type));
  EXPECT_EQ(std::u16string(text), u"the default");
  bytes = sizeof text;
  ASSERT_TRUE(ReadRegistryPathValue(u"HKEY_CURRENT_USER\\A\\", u"(DEFAULT)", text, &bytes, &type));
  EXPECT_EQ(std::u16string(text), u"a named value");  // names compare without case, like Windows
}

TEST_F(RegistryPathTest, ComponentLengthLimit) {
  std::u16string ninetyNine(99, u'k');
  std::u16string hundred(100, u'k');
  reg().SetString(u"HKCU\\" + ninetyNine, u"Where", u"long");
  reg().SetString(u"HKCU\\" + hundred, u"Where", u"too long");
  EXPECT_EQ(Named((u"HKEY_CURRENT_USER\\" + ninetyNine + u"\\").c_str()), "long");
  EXPECT_EQ(Named((u"HKEY_CURRENT_USER\\" + hundred + u"\\").c_str()), "(none)");
}

TEST_F(RegistryPathTest, FailedOpenMidwayClosesWhatWasOpened) {
  reg().Mark(u"HKCU\\A\\B", sim::kDenyRead);
  EXPECT_EQ(Named(u"HKEY_CURRENT_USER\\A\\B\\"), "(none)");
  EXPECT_EQ(reg().OpenHandles(), 0u);
}

TEST_F(RegistryPathTest, SmallBufferReportsBytesNeeded) {
  char16_t text[4];
  DWORD bytes = sizeof text;
  DWORD type = 0;
  EXPECT_FALSE(ReadRegistryPathValue(u"HKEY_CURRENT_USER\\A\\B\\", u"Where", text, &bytes, &type));
  EXPECT_EQ(bytes, (std::u16string(u"B under A").size() + 1) * 2);
  bytes = sizeof text;
  EXPECT_FALSE(ReadRegistryPathValue(u"HKEY_CURRENT_USER\\A\\B\\", u"Missing", text, &bytes, &type));
}

}  // namespace
