// The simulated machine's call log and its race hook: another process of the
// same user acting at a chosen call of the tool.
#include <string>

#include "platform/api.h"
#include "platform/handles.h"
#include "sim_fixture.h"

namespace {

class SimMachineTest : public SimTest {};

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

}  // namespace
