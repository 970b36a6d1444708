// Every operation cut off at each of its platform calls, once by a killed
// process and once by a power loss (which is a restart), then run again as
// the installer would run it again: the end state must be that of one run
// that was never cut off, and nothing of others may change at any point.
// Another program's restart-time entries wait in the list in one of the forms
// the system reads, beside entries an earlier run of the tool left there.
#include <cctype>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "foreign_state.h"
#include "platform/sim/names.h"
#include "shellreg/shell_integration.h"

namespace {

// How another program left its restart-time entries: a move, then a deletion
// whose end takes one of the forms the system reads the same way.
enum class ListForm { Terminated, Unterminated, LoneSource, EmptyAfterEnd };

struct Operation {
  const char* name;
  std::vector<const char16_t*> args;
  bool installedBefore;  // libraries in place, integration and automation server registered
  bool heldLibrary;      // msvcp140.dll held by a process that cannot be shut down
  bool restaged;         // the installer stages the new libraries again before it runs the tool again
  ListForm foreignList;
  bool productRunning = false;  // the product holds every library, and a guard one that needs a reboot
};

const Operation kOperations[] = {
    {"install fresh", {u"--install"}, false, false, true, ListForm::Terminated},
    {"install over an installation", {u"--install", u"--scope=machine"}, true, false, true, ListForm::Unterminated},
    {"install over a held library", {u"--install"}, true, true, true, ListForm::LoneSource},
    {"install over a held library, a list ending after its end",
     {u"--install"},
     true,
     true,
     true,
     ListForm::EmptyAfterEnd},
    {"uninstall", {u"--uninstall"}, true, false, false, ListForm::EmptyAfterEnd},
    {"uninstall with a held library", {u"--uninstall", u"--scope=machine"}, true, true, false, ListForm::LoneSource},
    {"install over the running product", {u"--install"}, true, false, true, ListForm::Unterminated, true},
    {"uninstall with the product running", {u"--uninstall"}, true, false, false, ListForm::LoneSource, true},
    {"register", {u"--installRegister"}, false, false, false, ListForm::LoneSource},
    {"unregister", {u"--uninstallUnregister", u"--scope=user"}, true, false, false, ListForm::Terminated},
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

// An aside copy's name carries the id of the run that made it; only its
// library and its presence count. Masked in file dumps and in the UTF-16 hex
// of registry dumps.
std::string MaskAsideRunIds(const std::string& dump) {
  static const std::regex text(R"(\.[0-9a-f]{8}\.aside)");
  static const std::regex hex("2e00(?:(?:3[0-9]|6[1-6])00){8}2e0061007300690064006500");
  return std::regex_replace(std::regex_replace(dump, text, ".<run>.aside"), hex, "<aside of a run>");
}

using Pair = std::pair<std::u16string, std::u16string>;

class InterruptionTest : public GuardedProductTest, public ::testing::WithParamInterface<Operation> {
 protected:
  const std::u16string kForeignNew = u"C:\\Other Vendor\\new.dll";
  const std::u16string kForeignLib = u"C:\\Other Vendor\\lib.dll";
  const std::u16string kForeignDeleted = u"C:\\Other Vendor\\f.dll";

  void Arrange(const Operation& op) {
    ArrangeProduct(op.installedBefore);
    if (op.heldLibrary) processes().Hold(Program(u"msvcp140.dll"), false);
    if (op.productRunning) RunProduct();
    SeedRestartTimeList(op.foreignList, !op.heldLibrary && !op.productRunning);
    reg().MakeDurable();  // what the installer and the last restart left is on disk
    m().calls.clear();
    m().injectableCalls = 0;
  }

  // Between the other program's move and its deletion, what an earlier
  // uninstall (a deletion of the core library) and an earlier install (a move
  // onto it) left pending: each would undo the other operation at the restart.
  // With a held library the list is left as the other program wrote it, so
  // that the tool meets it in that form when it adds its own entry (a
  // withdrawal would have rewritten it first).
  void SeedRestartTimeList(ListForm form, bool withStaleEntries) {
    files().AddFile(kForeignNew, "foreign new");
    files().AddFile(kForeignLib, "foreign lib");
    files().AddFile(kForeignDeleted, "foreign f");
    std::vector<std::u16string> strings = {Nt(kForeignNew), u"!" + Nt(kForeignLib)};
    if (withStaleEntries)
      strings.insert(strings.end(), {Nt(Program(u"corvcore.dll")), u"", Nt(Temp(u"corvcore.dll")),
                                     u"!" + Nt(Program(u"corvcore.dll"))});
    strings.push_back(Nt(kForeignDeleted));
    if (form != ListForm::LoneSource) strings.push_back(u"");
    auto bytes = MultiSz(strings, form != ListForm::Unterminated && form != ListForm::LoneSource);
    if (form == ListForm::EmptyAfterEnd) bytes.insert(bytes.end(), {0, 0});
    SetPendingList(bytes);
    seededList_ = bytes;
  }

  static bool NamesTheProduct(std::u16string path) {
    if (!path.empty() && path[0] == u'!') path = path.substr(1);
    if (path.rfind(u"\\??\\", 0) == 0) path = path.substr(4);
    const std::u16string folder = kAppPath;
    return path.size() > folder.size() && sim::SameName(path.substr(0, folder.size()), folder);
  }

  // The list as stored must be the one seeded, untouched, or one in the form
  // the system reads (every pair whole, one closing empty string, nothing
  // after it) in which the other program's entries come in their order, byte
  // for byte, and every other pair names only the product's files.
  void ExpectForeignEntriesKept(const std::string& where) {
    const auto value = PendingValue();
    ASSERT_TRUE(value.has_value()) << where << ": the list is gone";
    if (value->data == seededList_) return;
    std::u16string text(value->data.size() / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char16_t>(value->data[2 * i] | value->data[2 * i + 1] << 8);
    std::vector<Pair> foreign;
    std::size_t at = 0;
    while (at < text.size() && text[at] != u'\0') {
      const std::size_t sourceEnd = text.find(u'\0', at);
      const std::size_t targetEnd = sourceEnd == std::u16string::npos ? sourceEnd : text.find(u'\0', sourceEnd + 1);
      ASSERT_NE(targetEnd, std::u16string::npos) << where << ": a pair without its NULs";
      Pair pair{text.substr(at, sourceEnd - at), text.substr(sourceEnd + 1, targetEnd - sourceEnd - 1)};
      const bool ours = NamesTheProduct(pair.first) && (pair.second.empty() || NamesTheProduct(pair.second));
      if (!ours) foreign.push_back(pair);
      at = targetEnd + 1;
    }
    EXPECT_EQ(at + 1, text.size()) << where << ": not closed by exactly one empty string";
    const std::vector<Pair> seeded = {{Nt(kForeignNew), u"!" + Nt(kForeignLib)}, {Nt(kForeignDeleted), u""}};
    EXPECT_EQ(foreign, seeded) << where << ": the other program's entries changed";
    EXPECT_EQ(files().Content(kForeignLib), std::optional<std::string>("foreign lib")) << where;
    EXPECT_TRUE(files().FileExists(kForeignDeleted)) << where;
  }

  // After a restart the other program's entries have been carried out.
  void ExpectForeignEntriesCarriedOut(const std::string& where) {
    EXPECT_FALSE(files().FileExists(kForeignNew)) << where;
    EXPECT_EQ(files().Content(kForeignLib), std::optional<std::string>("foreign new")) << where;
    EXPECT_FALSE(files().FileExists(kForeignDeleted)) << where << ": the other program's deletion was lost";
  }

  int Run(const Operation& op) {
    std::vector<const char16_t*> argv{u"corvsetup.exe"};
    argv.insert(argv.end(), op.args.begin(), op.args.end());
    return RunTool(static_cast<int>(argv.size()), argv.data());
  }

  EndState Capture(int exitCode) {
    return {exitCode, MaskAsideRunIds(files().Dump()), MaskAsideRunIds(MaskEventIds(reg().Dump()))};
  }

  void ExpectEndState(const EndState& after, const EndState& expected, const std::string& where) {
    EXPECT_EQ(after.exitCode, expected.exitCode) << where;
    EXPECT_EQ(after.files, expected.files) << where;
    EXPECT_EQ(after.registry, expected.registry) << where;
  }

  // A killed run is run again on the same machine; after a power loss the
  // machine has restarted (nothing holds the library any more), and the run
  // again is compared, after the restart it may ask for, with one run and its
  // restart.
  void RunInterrupted(const Operation& op, long call, bool powerLoss) {
    const std::string where = std::string(op.name) + (powerLoss ? ", power lost at call " : ", killed at call ") +
                              std::to_string(call) + " (" + CallName(call) + ")";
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
    if (powerLoss) {
      sim::PowerLoss();
      ExpectForeignEntriesCarriedOut(where + ", after the restart");
    } else {
      sim::StartProcess();
      ExpectForeignEntriesKept(where + ", after the interruption");
    }
    ExpectForeignUntouched(foreignBefore, where + ", after the interruption");

    if (op.restaged) StageAll(false);
    const int exitCode = Run(op);
    if (powerLoss) {
      ExpectForeignEntriesCarriedOut(where + ", after the run again");
      sim::Restart();
      // Nothing holds a library after the restart: the run again finishes now.
      const bool heldBefore = op.heldLibrary || op.productRunning;
      const EndState expected{heldBefore ? 0 : uninterrupted_.exitCode, WithoutStagedCore(restarted_.files),
                              restarted_.registry};
      EndState after = Capture(exitCode);
      after.files = WithoutStagedCore(after.files);
      ExpectEndState(after, expected, where);
    } else {
      if (op.productRunning) ExpectProductStartedOnceAtTheEnd(where + ", after the run again", 2);
      ExpectForeignEntriesKept(where + ", after the run again");
      ExpectEndState(Capture(exitCode), uninterrupted_, where);
    }
    ExpectForeignUntouched(foreignBefore, where + ", after the run again");
    if (op.restaged) ExpectOneWholeSet(where + ", after the run again");
  }

  // A restart that comes before this run withdrew the earlier install's
  // pending move does that move, as it should, and so takes the staged core
  // library from temp; the run again then installs or deletes it as usual.
  static std::string WithoutStagedCore(const std::string& files) {
    const std::string line = sim::Utf8(Temp(u"corvcore.dll")) + " = new corvcore.dll\n";
    const std::size_t at = files.find(line);
    return at == std::string::npos ? files : files.substr(0, at) + files.substr(at + line.size());
  }

  // The name of a numbered call in the uninterrupted run, for messages.
  std::string CallName(long call) { return call < static_cast<long>(names_.size()) ? names_[call] : "?"; }

  std::vector<std::uint8_t> seededList_;
  EndState uninterrupted_{};
  EndState restarted_{};  // the uninterrupted run followed by a restart
  std::vector<std::string> names_;
};

TEST_P(InterruptionTest, KilledOrPowerLostAtEveryCallThenRunAgain) {
  const Operation& op = GetParam();
  Arrange(op);
  uninterrupted_ = Capture(Run(op));
  for (const sim::Call& c : m().calls)
    if (c.number >= 0) names_.push_back(c.name + "(" + c.detail + ")");
  const long calls = m().injectableCalls;
  ASSERT_GT(calls, 0);
  ExpectForeignEntriesKept(std::string(op.name) + ", uninterrupted");
  sim::Restart();
  restarted_ = Capture(uninterrupted_.exitCode);
  ExpectForeignEntriesCarriedOut(std::string(op.name) + ", uninterrupted, after the restart");

  for (long call = 0; call < calls; ++call) {
    RunInterrupted(op, call, false);
    RunInterrupted(op, call, true);
    if (HasFailure()) return;  // one diagnosis is enough; the rest would repeat it
  }
}

// A run that ended 0 promised finished files: a power loss right after it
// must not let the restart undo any of them. (The registry loses what the
// system had not yet written, for this run as for any program's; a run that
// ended 3010 leaves its own restart-time entries to the system likewise.)
TEST_P(InterruptionTest, PowerLostRightAfterARunThatEndedDoneUndoesNoFile) {
  const Operation& op = GetParam();
  Arrange(op);
  const int exitCode = Run(op);
  if (exitCode != 0) GTEST_SKIP() << "ended " << exitCode;
  sim::Restart();
  const std::string restarted = files().Dump();

  Arrange(op);
  ASSERT_EQ(Run(op), exitCode);
  sim::PowerLoss();

  EXPECT_EQ(files().Dump(), restarted) << op.name << ", power lost after the run";
}

std::string NameOf(const ::testing::TestParamInfo<Operation>& info) {
  std::string name;
  for (const char* c = info.param.name; *c != '\0'; ++c)
    if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
  return name;
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, InterruptionTest, ::testing::ValuesIn(kOperations), NameOf);

}  // namespace
