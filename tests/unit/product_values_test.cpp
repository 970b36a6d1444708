#include "common/final_path.h"
#include "settings/product_values.h"

#include <string>
#include <vector>

#include "files/staged_files.h"
#include "sim_fixture.h"

namespace {

const std::u16string kMachineKey = u"HKLM\\Software\\Halvorn Software\\Corvane";
const std::u16string kUserKey = u"HKCU\\Software\\Halvorn Software\\Corvane";

class ProductValuesTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    reg().CreateKey(kMachineKey);
    reg().CreateKey(kUserKey);
  }
  static std::vector<std::uint8_t> Bytes(std::initializer_list<int> list) {
    std::vector<std::uint8_t> out;
    for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
    return out;
  }
  static bool IsLowerCaseUuid(const std::u16string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
      char16_t c = text[i];
      if (hyphen ? c != u'-' : !((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
    }
    return true;
  }
};

TEST_F(ProductValuesTest, ReadCountsAndTermination) {
  struct Case {
    const char* why;
    std::vector<std::uint8_t> stored;
    bool ok;
    int count;
    std::u16string text;
  } cases[] = {
      {"string with its NUL", Sz(u"abc"), true, 4, u"abc"},
      {"string without its NUL loses its last character", Bytes({'a', 0, 'b', 0, 'c', 0}), true, 3, u"ab"},
      {"odd byte count: the last byte is not counted", Bytes({'a', 0, 'b', 0, 'c'}), true, 2, u"a"},
      {"one byte reads as empty", Bytes({'a'}), true, 0, u""},
      {"no bytes reads as empty", {}, true, 0, u""},
      {"only the NUL", Sz(u""), true, 1, u""},
      {"fills the buffer exactly", Sz(std::u16string(9, u'x')), true, 10, std::u16string(9, u'x')},
      {"one character too many", Sz(std::u16string(10, u'x')), false, 11, u""},
  };
  for (const Case& c : cases) {
    reg().SetValue(kUserKey, u"Probe", REG_BINARY, c.stored);
    char16_t buffer[10] = {u'?', u'?'};
    int count = 10;
    EXPECT_EQ(ReadProductValue(false, u"Probe", buffer, &count), c.ok) << c.why;
    EXPECT_EQ(count, c.count) << c.why;
    EXPECT_EQ(std::u16string(buffer), c.text) << c.why;
  }
}

TEST_F(ProductValuesTest, MissingValueLeavesCountAndEmptiesBuffer) {
  char16_t buffer[10] = u"stale";
  int count = 10;
  EXPECT_FALSE(ReadProductValue(false, u"Absent", buffer, &count));
  EXPECT_EQ(count, 10);
  EXPECT_EQ(buffer[0], u'\0');
  reg().DeleteTree(kUserKey);
  EXPECT_FALSE(ReadProductValue(false, u"Absent", buffer, &count));
  EXPECT_EQ(count, 10);
}

TEST_F(ProductValuesTest, WithoutBufferOnlyTheSizeIsReported) {
  reg().SetString(kUserKey, u"AppPath", u"C:\\App");
  int count = 260;
  EXPECT_TRUE(ReadProductValue(false, u"AppPath", nullptr, &count));
  EXPECT_EQ(count, 7);
}

TEST_F(ProductValuesTest, AppPathComesFromTheUserKeyOnlyAndMustLeaveRoomForEveryPathUnderIt) {
  char16_t path[kAppPathCapacity];
  reg().SetString(kMachineKey, u"AppPath", u"C:\\Machine");
  EXPECT_FALSE(ReadAppPath(path, kAppPathCapacity));
  EXPECT_EQ(m().lastError, ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(path[0], u'\0');

  // Every path of the installation fits under the longest AppPath taken.
  const std::u16string longest = u"C:\\" + std::u16string(LongestAppPath() - 3, u'p');
  reg().SetString(kUserKey, u"AppPath", longest);
  ASSERT_TRUE(ReadAppPath(path, kAppPathCapacity));
  EXPECT_EQ(std::u16string(path), longest);
  for (const char16_t* folder : {u"program", u"temp"})
    for (const char16_t* name : StagedFileSet) {
      char16_t composed[kProductPathCapacity];
      EXPECT_TRUE(ComposeProductPath(composed, path, folder, name)) << sim::Utf8(name);
    }

  // One character more and one library would not fit: the set would be
  // replaced or deleted only in part. The longest value the buffer holds and
  // one longer than the buffer are refused alike.
  for (std::size_t extra : {std::size_t{1}, kAppPathCapacity - 1 - longest.size(), std::size_t{400}}) {
    SCOPED_TRACE(extra);
    reg().SetString(kUserKey, u"AppPath", longest + std::u16string(extra, u'p'));
    EXPECT_FALSE(ReadAppPath(path, kAppPathCapacity));
    EXPECT_EQ(m().lastError, ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(path[0], u'\0');
  }
}

TEST_F(ProductValuesTest, AppPathIsTakenOnlyAsAPlainFolderPath) {
  struct Case {
    const char16_t* path;
    bool plain;
  } cases[] = {
      {u"C:\\Program Files\\Corvane", true},
      {u"c:/Program Files/Corvane/", true},
      {u"C:\\Program Files\\\\Corvane\\", true},
      {u"C:\\", true},
      {u"D:\\a.b\\.hidden\\x..y", true},
      {u"\\\\server\\share\\Corvane", true},
      {u"//server/share", true},
      {u"\\\\server\\share", true},
      {u"\\\\?\\C:\\Corvane", false},
      {u"\\\\?\\UNC\\server\\share", false},
      {u"\\\\.\\C:\\Corvane", false},
      {u"//./C:/Corvane", false},
      {u"\\\\.", false},
      {u"\\??\\C:\\Corvane", false},
      {u"C:\\Corvane\\.", false},
      {u"C:\\.\\Corvane", false},
      {u"C:\\Corvane\\..", false},
      {u"C:\\x\\..\\Corvane", false},
      {u"C:/x/../Corvane", false},
      {u"C:\\Corvane.", false},
      {u"C:\\Corvane...\\x", false},
      {u"C:\\Corvane \\x", false},
      {u"C:\\Corvane\\ ", false},
      {u"C:\\Corvane:stream", false},
      {u"C:\\Corvane::$INDEX_ALLOCATION", false},
      {u"\\\\server\\share\\Corvane:x", false},
      {u"\\\\server\\share.\\Corvane", false},
      {u"\\\\server", false},
      {u"\\\\server\\", false},
      {u"\\\\\\share\\Corvane", false},
      {u"\\\\server\\\\Corvane", false},
      {u"Corvane", false},
      {u".\\Corvane", false},
      {u"\\Corvane", false},
      {u"C:Corvane", false},
      {u"C:", false},
      {u"1:\\Corvane", false},
      {u"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPlainFolderPath(c.path), c.plain) << sim::Utf8(c.path);
    sim::Reset();
    reg().SetString(kUserKey, u"AppPath", c.path);
    char16_t read[kAppPathCapacity];
    m().lastError = 0;
    EXPECT_EQ(ReadAppPath(read, kAppPathCapacity), c.plain) << sim::Utf8(c.path);
    EXPECT_EQ(std::u16string(read), c.plain ? std::u16string(c.path) : u"") << sim::Utf8(c.path);
    const DWORD error = c.plain ? 0 : c.path[0] == u'\0' ? ERROR_PATH_NOT_FOUND : ERROR_BAD_PATHNAME;
    EXPECT_EQ(m().lastError, error) << sim::Utf8(c.path);
  }
}

TEST_F(ProductValuesTest, WriteSizesFollowTheType) {
  const char16_t multi[] = {u'a', 0, u'b', 0, 0};
  const char16_t emptyList[] = {0, 0};
  const DWORD number = 7;
  ASSERT_TRUE(WriteProductValue(true, u"Sz", u"abc", REG_SZ));
  ASSERT_TRUE(WriteProductValue(true, u"Multi", multi, REG_MULTI_SZ));
  ASSERT_TRUE(WriteProductValue(true, u"Empty", emptyList, REG_MULTI_SZ));
  ASSERT_TRUE(WriteProductValue(true, u"Number", &number, REG_DWORD));
  EXPECT_EQ(reg().GetValue(kMachineKey, u"Sz")->data.size(), 8u);
  EXPECT_EQ(reg().GetValue(kMachineKey, u"Multi")->data.size(), 10u);
  EXPECT_EQ(reg().GetValue(kMachineKey, u"Empty")->data.size(), 2u);
  EXPECT_EQ(reg().GetValue(kMachineKey, u"Number")->data.size(), 4u);
  EXPECT_EQ(reg().GetValue(kMachineKey, u"Number")->type, REG_DWORD);
}

TEST_F(ProductValuesTest, EventIdMachineFirstThenUser) {
  EXPECT_EQ(std::u16string(ReadEventId().text), u"");
  reg().SetString(kUserKey, u"EventID", u"user-id");
  EXPECT_EQ(std::u16string(ReadEventId().text), u"user-id");
  reg().SetString(kMachineKey, u"EventID", u"machine-id");
  EXPECT_EQ(std::u16string(ReadEventId().text), u"machine-id");

  std::u16string longest(99, u'e');
  reg().SetString(kMachineKey, u"EventID", longest);
  EXPECT_EQ(std::u16string(ReadEventId().text), longest);
  reg().SetString(kMachineKey, u"EventID", longest + u"e");  // 202 bytes: too long, falls back to the user's
  EXPECT_EQ(std::u16string(ReadEventId().text), u"user-id");
  // The failed first read reports 101 characters needed; the second read must
  // still be offered no more than the 100 the buffer holds.
  reg().SetString(kUserKey, u"EventID", longest + u"e");
  EXPECT_EQ(std::u16string(ReadEventId().text), u"");
}

TEST_F(ProductValuesTest, EnsureCreatesOneLowerCaseUuidPerMachineAndKeepsIt) {
  EnsureEventId();
  auto stored = reg().GetValue(kMachineKey, u"EventID");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->type, REG_SZ);
  EXPECT_EQ(stored->data.size(), 74u);
  std::u16string id = ReadEventId().text;
  EXPECT_TRUE(IsLowerCaseUuid(id)) << sim::Utf8(id);
  EXPECT_FALSE(reg().GetValue(kUserKey, u"EventID").has_value());

  EnsureEventId();
  EXPECT_EQ(std::u16string(ReadEventId().text), id);
  EXPECT_EQ(m().uuidCounter, 1u);
}

TEST_F(ProductValuesTest, EnsureTakesAnyReadableValueAsPresent) {
  struct Case {
    const char* why;
    const std::u16string* key;
    DWORD type;
    std::vector<std::uint8_t> data;
  } cases[] = {
      {"empty string per machine", &kMachineKey, REG_SZ, Sz(u"")},
      {"a number per machine", &kMachineKey, REG_DWORD, Bytes({1, 0, 0, 0})},
      {"only per user", &kUserKey, REG_SZ, Sz(u"user-id")},
  };
  for (const Case& c : cases) {
    sim::Reset();
    reg().CreateKey(kMachineKey);
    reg().SetValue(*c.key, u"EventID", c.type, c.data);
    EnsureEventId();
    EXPECT_EQ(m().uuidCounter, 0u) << c.why;
    EXPECT_EQ(reg().GetValue(*c.key, u"EventID")->data, c.data) << c.why;
  }
}

TEST_F(ProductValuesTest, EnsureReplacesAnIdTooLongToRead) {
  const std::u16string tooLong(100, u'e');
  for (bool userTooLong : {false, true}) {
    SCOPED_TRACE(userTooLong ? "per-user EventID too long as well" : "no per-user EventID");
    sim::Reset();
    reg().SetString(kMachineKey, u"EventID", tooLong);
    if (userTooLong) reg().SetString(kUserKey, u"EventID", tooLong);

    EnsureEventId();

    EXPECT_TRUE(IsLowerCaseUuid(ReadEventId().text));
    EXPECT_EQ(reg().GetValue(kMachineKey, u"EventID")->data.size(), 74u);
    EXPECT_EQ(reg().GetString(kUserKey, u"EventID").value_or(u"(none)"), userTooLong ? tooLong : u"(none)");
  }
}

TEST_F(ProductValuesTest, EnsureFallsBackToTheUserKeyThenGivesUp) {
  reg().Mark(kMachineKey, sim::kDenyWrite);
  EnsureEventId();
  EXPECT_FALSE(reg().GetValue(kMachineKey, u"EventID").has_value());
  EXPECT_TRUE(IsLowerCaseUuid(*reg().GetString(kUserKey, u"EventID")));

  sim::Reset();
  reg().Mark(kMachineKey, sim::kDenyWrite);
  reg().Mark(kUserKey, sim::kDenyWrite);
  EnsureEventId();
  EXPECT_EQ(std::u16string(ReadEventId().text), u"");
}

TEST_F(ProductValuesTest, EnsureStoresNothingWhenNoUuidCanBeMade) {
  for (const char* failing : {"UuidCreate", "UuidToStringW"}) {
    sim::Reset();
    reg().CreateKey(kMachineKey);
    // Number the calls once, then fail the one named.
    EnsureEventId();
    long index = sim::NumberOf(failing);
    ASSERT_GE(index, 0) << failing;
    sim::Reset();
    reg().CreateKey(kMachineKey);
    m().failAt = index;
    EnsureEventId();
    EXPECT_FALSE(reg().GetValue(kMachineKey, u"EventID").has_value()) << failing;
    EXPECT_EQ(sim::CallsOf("RegSetValueExW").size(), 0u) << failing;
  }
}

}  // namespace
