// Every operation cut off at each of its platform calls, once by a killed
// process and once by a power loss, then run again as the installer would
// run it again: the end state must be that of one run that was never cut
// off, and nothing of others may change at any point.
#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "foreign_state.h"
#include "shellreg/shell_integration.h"

namespace {

struct Operation {
  const char* name;
  std::vector<const char16_t*> args;
  bool installedBefore;  // libraries in place, integration and automation server registered
  bool heldLibrary;      // msvcp140.dll held by a process that cannot be shut down
  bool restaged;         // the installer stages the new libraries again before it runs the tool again
  bool productRunning = false;
};

const Operation kOperations[] = {
    {"install fresh", {u"--install"}, false, false, true},
    {"install over an installation", {u"--install", u"--scope=machine"}, true, false, true},
    {"install over a held library", {u"--install"}, true, true, true},
    {"uninstall", {u"--uninstall"}, true, false, false},
    {"uninstall with a held library", {u"--uninstall", u"--scope=machine"}, true, true, false},
    {"install over the running product", {u"--install"}, true, false, true, true},
    {"uninstall with the product running", {u"--uninstall"}, true, false, false, true},
    {"register", {u"--installRegister"}, false, false, false},
    {"unregister", {u"--uninstallUnregister", u"--scope=user"}, true, false, false},
};

// Names the operation in test listings, not its bytes.
void PrintTo(const Operation& op, std::ostream* os) { *os << op.name; }

struct EndState {
  int exitCode;
  std::string files;
  std::string registry;
};

// A new event ID differs from run to run; only its presence and form count.
std::string MaskEventIds(const std::string& dump) {
  std::string out;
  std::size_t start = 0;
  while (start < dump.size()) {
    std::size_t end = dump.find('\n', start);
    std::string line = dump.substr(start, end - start);
    start = end + 1;
    const std::string prefix = "  EventID type 1 [";
    if (line.rfind(prefix, 0) == 0 && line.size() == prefix.size() + 74 * 2 + 1) line = prefix + "<74 bytes>]";
    out += line + "\n";
  }
  return out;
}

class InterruptionTest : public GuardedProductTest, public ::testing::WithParamInterface<Operation> {
 protected:
  void Arrange(const Operation& op) {
    ArrangeProduct(op.installedBefore);
    if (op.heldLibrary) files().Hold(Program(u"msvcp140.dll"), false);
    if (op.productRunning) RunProduct();
    reg().MakeDurable();  // what the installer left before the run is on disk
    m().calls.clear();
    m().injectableCalls = 0;
  }

  int Run(const Operation& op) {
    std::vector<const char16_t*> argv{u"corvsetup.exe"};
    argv.insert(argv.end(), op.args.begin(), op.args.end());
    return RunTool(static_cast<int>(argv.size()), argv.data());
  }

  EndState Capture(int exitCode) { return {exitCode, files().Dump(), MaskEventIds(reg().Dump())}; }

  void RunInterrupted(const Operation& op, long call, bool powerLoss, const EndState& expected) {
    const std::string where = std::string(op.name) + (powerLoss ? ", power lost at call " : ", killed at call ") +
                              std::to_string(call) + " (" + CallName(op, call) + ")";
    Arrange(op);
    const std::string foreignBefore = Foreign(reg().Dump());
    m().dieAt = call;
    bool killed = false;
    try {
      Run(op);
    } catch (const sim::ProcessKilled&) {
      killed = true;
    }
    ASSERT_TRUE(killed) << where;
    EXPECT_EQ(sim::Leaks(), "") << where;  // everything the process held is released as it ends
    m().dieAt = -1;
    if (powerLoss) sim::PowerLoss();
    ExpectForeignUntouched(foreignBefore, where + ", after the interruption");

    if (op.restaged) StageAll(false);
    const EndState after = Capture(Run(op));
    if (op.productRunning) ExpectProductStartedOnceAtTheEnd(where + ", after the run again", 2);
    EXPECT_EQ(after.exitCode, expected.exitCode) << where;
    EXPECT_EQ(after.files, expected.files) << where;
    EXPECT_EQ(after.registry, expected.registry) << where;
    ExpectForeignUntouched(foreignBefore, where + ", after the run again");
  }

  // The name of a numbered call in the uninterrupted run, for messages.
  std::string CallName(const Operation&, long call) {
    return call < static_cast<long>(names_.size()) ? names_[call] : "?";
  }

  std::vector<std::string> names_;
};

TEST_P(InterruptionTest, KilledOrPowerLostAtEveryCallThenRunAgain) {
  const Operation& op = GetParam();
  Arrange(op);
  const EndState expected = Capture(Run(op));
  for (const sim::Call& c : m().calls)
    if (c.number >= 0) names_.push_back(c.name + "(" + c.detail + ")");
  const long calls = m().injectableCalls;
  ASSERT_GT(calls, 0);
  for (long call = 0; call < calls; ++call) {
    RunInterrupted(op, call, false, expected);
    RunInterrupted(op, call, true, expected);
    if (HasFailure()) return;  // one diagnosis is enough; the rest would repeat it
  }
}

std::string NameOf(const ::testing::TestParamInfo<Operation>& info) {
  std::string name;
  for (const char* c = info.param.name; *c != '\0'; ++c)
    if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
  return name;
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, InterruptionTest, ::testing::ValuesIn(kOperations), NameOf);

}  // namespace
