// Every operation, run once to number its platform calls, then once more for
// each call with that call failing, and once more with every call from it on
// failing (a registry that turns read-only midway). Whatever fails, the run
// must release everything it took, end with an exit code the operation can
// give, and change nothing outside the product's folders and keys.
#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/strings.h"
#include "driver/command_line.h"
#include "foreign_state.h"
#include "shellreg/shell_integration.h"

namespace {

struct Operation {
  const char* name;
  std::vector<const char16_t*> args;
  std::set<int> exitCodes;
  bool installedBefore;
  bool productRunning = false;
};

class FaultInjectionTest : public GuardedProductTest {
 protected:
  // Foreign files and keys that no run may touch, the tool's own folder, and
  // an installation as the operation expects to find it.
  void Arrange(const Operation& op) {
    ArrangeProduct(op.installedBefore);
    if (op.productRunning) RunProduct();
    files().AddFolder(u"C:\\logs");
    m().calls.clear();
    m().injectableCalls = 0;
  }

  int Run(const Operation& op) {
    std::vector<const char16_t*> argv{u"corvsetup.exe"};
    argv.insert(argv.end(), op.args.begin(), op.args.end());
    try {
      return RunTool(static_cast<int>(argv.size()), argv.data());
    } catch (const sim::ProcessExit& exit) {
      return exit.status;
    }
  }

  // Runs the operation under the fault plan and checks its promises.
  void RunFaulted(const Operation& op, long failAt, long failFrom) {
    Arrange(op);
    const std::string foreignBefore = Foreign(reg().Dump());
    m().failAt = failAt;
    m().failFrom = failFrom;
    const int code = Run(op);
    const std::string where = std::string(op.name) + (failAt >= 0 ? " failing call " : " failing from call ") +
                              std::to_string(failAt >= 0 ? failAt : failFrom);
    EXPECT_TRUE(op.exitCodes.count(code)) << where << ": exit code " << code;
    EXPECT_EQ(sim::Leaks(), "") << where;
    ExpectForeignUntouched(foreignBefore, where);
    if (op.productRunning) ExpectProductStartedOnceAtTheEnd(where);
    if (op.args.front() != std::u16string(u"--install")) {
      for (const char16_t* name : StagedFileSet)
        EXPECT_TRUE(files().FileExists(Temp(name))) << where << ": staged " << sim::Utf8(name);
    }
    m().comDepth = 0;  // an ended process releases its apartment with it
    if (op.args.front() != std::u16string(u"--install")) return;
    // One failed call leaves one whole set (calls failing from then on may
    // fail the rollback too); the installer's next try always does.
    if (failAt >= 0) ExpectOneWholeSet(where, false);
    m().failAt = m().failFrom = -1;
    sim::StartProcess();
    StageAll(false);
    const int again = Run(op);
    EXPECT_TRUE(again == 0 || again == 3010) << where << ", run again: exit code " << again;
    ExpectOneWholeSet(where + ", run again");
    m().comDepth = 0;
  }
};

const Operation kOperations[] = {
    {"install fresh", {u"--install"}, {0, 1, 3010}, false},
    {"install over an installation", {u"--install", u"--scope=machine"}, {0, 1, 3010}, true},
    {"install over the running product", {u"--install"}, {0, 1, 3010}, true, true},
    // A product file that cannot be checked refuses the uninstall.
    {"uninstall", {u"--uninstall"}, {0, 1, 3010}, true},
    {"uninstall with the product running", {u"--uninstall"}, {0, 1, 3010}, true, true},
    // Every write of the log failing in turn, and the run going on.
    {"uninstall with a log", {u"--uninstall", u"--log=C:\\logs\\setup.log"}, {0, 1, 3010}, true},
    {"register", {u"--installRegister"}, {0}, false},
    {"unregister", {u"--uninstallUnregister"}, {0}, true},
    {"event page", {u"--startRegistration"}, {0}, false},
};

TEST_F(FaultInjectionTest, EveryCallFailingAloneAndFromThenOn) {
  for (const Operation& op : kOperations) {
    Arrange(op);
    ASSERT_TRUE(op.exitCodes.count(Run(op))) << op.name;
    const long calls = m().injectableCalls;
    ASSERT_GT(calls, 0) << op.name;
    for (long i = 0; i < calls; ++i) {
      RunFaulted(op, i, -1);
      RunFaulted(op, -1, i);
    }
  }
}

}  // namespace
