#include "eventpage/event_page.h"

#include <string>

#include "platform/sim/sim.h"
#include "sim_fixture.h"

namespace {

const std::u16string kMachineKey = u"HKLM\\Software\\Halvorn Software\\Corvane";
const std::u16string kUserKey = u"HKCU\\Software\\Halvorn Software\\Corvane";

std::u16string Expected(const std::u16string& id) {
  return std::u16string(EventPageOrigin) +
         u"/index.php?option=com_chronocontact&chronoformname=event_write&product_id=1&event_id=" + id +
         u"&event_type=INSTALL_NEW&version=13.17";
}

class EventPageTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    reg().CreateKey(kMachineKey);
    reg().CreateKey(kUserKey);
  }
  // Runs the operation as the process would: it must end with an exit.
  int Open() {
    try {
      OpenInstallEventPage();
    } catch (const sim::ProcessExit& exit) {
      return exit.status;
    }
    ADD_FAILURE() << "the operation returned instead of ending the process";
    return -1;
  }
  std::u16string Opened() {
    EXPECT_EQ(m().executions.size(), 1u);
    return m().executions.empty() ? u"" : m().executions.back().file;
  }
};

TEST_F(EventPageTest, OpensTheStoredIdWithTheOpenVerb) {
  const std::u16string id = u"0b0e4a6c-8f1d-4c2b-9e3a-5d7f1a2b3c4d";
  reg().SetString(kMachineKey, u"EventID", id);
  EXPECT_EQ(Open(), 0);
  EXPECT_EQ(Opened(), Expected(id));
  const sim::ShellExecution& run = m().executions.front();
  EXPECT_EQ(run.verb, u"open");
  EXPECT_FALSE(run.parameters);
  EXPECT_FALSE(run.directory);
  EXPECT_EQ(run.show, SW_SHOWNORMAL);
  EXPECT_EQ(m().uuidCounter, 0u);
}

TEST_F(EventPageTest, CreatesTheIdFirstAndKeepsItForTheNextRun) {
  EXPECT_EQ(Open(), 0);
  auto created = reg().GetString(kMachineKey, u"EventID");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(Opened(), Expected(*created));
  m().executions.clear();
  EXPECT_EQ(Open(), 0);
  EXPECT_EQ(Opened(), Expected(*created));
}

TEST_F(EventPageTest, EventIdIsPercentEncoded) {
  struct Case {
    const char* why;
    std::u16string stored;
    std::u16string inAddress;
  } cases[] = {
      {"empty: event_id= directly followed by &event_type=", u"", u""},
      {"unreserved characters pass", u"Az09-._~", u"Az09-._~"},
      {"parameter syntax cannot add parameters", u"a&b=c#d e?f/g+h%", u"a%26b%3Dc%23d%20e%3Ff%2Fg%2Bh%25"},
      {"non-ASCII as UTF-8 bytes", u"\u00e9\u20ac\U0001F600", u"%C3%A9%E2%82%AC%F0%9F%98%80"},
      {"an unpaired surrogate as U+FFFD", std::u16string(1, char16_t(0xD800)) + u"x", u"%EF%BF%BDx"},
  };
  for (const Case& c : cases) {
    reg().SetString(kMachineKey, u"EventID", c.stored);
    m().executions.clear();
    EXPECT_EQ(Open(), 0) << c.why;
    EXPECT_EQ(Opened(), Expected(c.inAddress)) << c.why;
  }
}

TEST_F(EventPageTest, ExitsWithZeroWhenTheShellRefuses) {
  m().shellRefuses = true;
  EXPECT_EQ(Open(), 0);
  EXPECT_EQ(m().executions.size(), 1u);
  EXPECT_EQ(m().standardError, u"");
}

TEST_F(EventPageTest, ExitsWithZeroWhenNoIdCanBeStored) {
  reg().Mark(kMachineKey, sim::kDenyWrite);
  reg().Mark(kUserKey, sim::kDenyWrite);
  EXPECT_EQ(Open(), 0);
  EXPECT_EQ(Opened(), Expected(u""));
}

TEST(EventPageAddress, FitsTheLongestOriginWithTheLongestId) {
  char16_t address[kEventPageAddressCapacity];
  const std::u16string origin = u"https://" + std::u16string(794, u'h');  // 802 characters
  const std::u16string id(99, u'f');
  ASSERT_TRUE(ComposeEventPageAddress(address, origin.c_str(), id.c_str()));
  EXPECT_EQ(std::u16string(address).size(), origin.size() + 122 + id.size());
  EXPECT_EQ(std::u16string(address).size(), kEventPageAddressCapacity - 1);
}

TEST(EventPageAddress, AnIdThatCannotBeCarriedWholeIsLeftOut) {
  char16_t address[kEventPageAddressCapacity];
  const std::u16string origin = u"https://example.test";
  const std::u16string id(99, u'&');  // 297 characters once encoded
  ASSERT_TRUE(ComposeEventPageAddress(address, origin.c_str(), id.c_str()));
  EXPECT_NE(std::u16string(address).find(u"%26%26"), std::u16string::npos);

  const std::u16string longOrigin = u"https://" + std::u16string(794, u'h');
  ASSERT_TRUE(ComposeEventPageAddress(address, longOrigin.c_str(), id.c_str()));
  EXPECT_NE(std::u16string(address).find(u"&event_id=&event_type="), std::u16string::npos);

  const std::u16string tooLong = u"https://" + std::u16string(900, u'h');
  EXPECT_FALSE(ComposeEventPageAddress(address, tooLong.c_str(), u""));
  EXPECT_EQ(address[0], u'\0');
}

}  // namespace
