// An upgrade or an uninstall while programs hold the product's libraries: the
// holders are shut down once for the run and started again once, after every
// file is in place, and each restarted program loads the files as the run
// left them.
#include <map>
#include <string>
#include <vector>

#include "driver/sequences.h"
#include "product_files_fixture.h"

namespace {

using Kind = sim::ProcessKind;

struct Holding {
  std::u16string name;
  Kind kind;
  std::vector<std::u16string> files;  // library names under "program"; empty: all 13
  bool product = false;               // runs <AppPath>\program\Corvane.exe
};

struct Expected {
  int shutdowns;
  int starts;  // the first start included
};

struct Case {
  const char* why;
  bool uninstall;
  std::vector<Holding> programs;
  const char* notStaged;  // a library missing from "temp"
  int exitCode;
  std::vector<std::u16string> pending;  // libraries left for the restart
  std::map<std::u16string, Expected> expected;
  // RmStartSession calls: the run's, and when a holder needs a reboot one for
  // each file in use, to tell which files it keeps, and one for the others.
  std::size_t sessions;
};

class RunningProductTest : public ProductTest {
 protected:
  std::vector<std::u16string> Paths(const std::vector<std::u16string>& names) {
    std::vector<std::u16string> paths;
    if (names.empty())
      for (const char16_t* name : StagedFileSet) paths.push_back(Program(name));
    for (const auto& name : names) paths.push_back(Program(name));
    return paths;
  }
};

TEST_F(RunningProductTest, HoldersAreShutDownOnceAndStartedOnceAfterTheFiles) {
  const std::u16string corvane = u"Corvane Terminal", shell = u"shell", agent = u"Halvorn Sync Agent",
                       keeper = u"guard";
  std::vector<Holding> oneEach;
  std::map<std::u16string, Expected> oneEachExpected;
  for (const char16_t* name : StagedFileSet) {
    oneEach.push_back({name, Kind::Restartable, {name}});
    oneEachExpected[name] = {1, 2};
  }
  const Case cases[] = {
      {"one restartable program holds all 13: all new now",
       false,
       {{corvane, Kind::Restartable, {}, true}},
       nullptr,
       0,
       {},
       {{corvane, {1, 2}}},
       1},
      {"a restartable holder of the core library and one not registered for restart",
       false,
       {{corvane, Kind::Restartable, {u"corvcore.dll"}, true}, {agent, Kind::Closable, {u"vcruntime140_1.dll"}}},
       nullptr,
       0,
       {},
       {{corvane, {1, 2}}, {agent, {1, 1}}},
       1},
      {"13 restartable programs, one library each: none starts against a mixed set",
       false,
       oneEach,
       nullptr,
       0,
       {},
       oneEachExpected,
       1},
      {"a holder that needs a reboot keeps one library loaded: all 13 new now, its old copy goes at the restart",
       false,
       {{keeper, Kind::NeedsReboot, {u"msvcp140.dll"}}, {corvane, Kind::Restartable, {}, true}},
       nullptr,
       3010,
       {u"msvcp140.dll aside"},
       {{corvane, {1, 2}}, {keeper, {0, 1}}},
       1 + 13 + 1},
      {"a release missing a library changes nothing: the product is not even shut down",
       false,
       {{corvane, Kind::Restartable, {}, true}},
       "xlat0409.dll",
       1,
       {},
       {{corvane, {0, 1}}},
       0},
      {"uninstall: the product is not started again, the shell is",
       true,
       {{corvane, Kind::Restartable, {}, true}, {shell, Kind::Restartable, {u"corvcore.dll"}}},
       nullptr,
       0,
       {},
       {{corvane, {1, 1}}, {shell, {1, 2}}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh();
    for (const char16_t* name : StagedFileSet) {
      files().AddFile(Program(name), "old " + sim::Utf8(name));
      if (c.notStaged == nullptr || sim::Utf8(name) != c.notStaged)
        files().AddFile(Temp(name), "new " + sim::Utf8(name));
    }
    for (const Holding& p : c.programs)
      processes().Run(p.kind, Paths(p.files), p.name, p.product ? Program(u"Corvane.exe") : u"C:\\Windows\\" + p.name);
    DWORD rebootRequired = 0;

    const int exitCode = c.uninstall ? RunUninstall(HKEY_CURRENT_USER, &rebootRequired, true)
                                     : RunInstall(HKEY_CURRENT_USER, &rebootRequired);

    EXPECT_EQ(exitCode, c.exitCode);
    std::vector<std::u16string> pending;
    for (const sim::PendingOperation& op : Pending()) {
      // An aside copy by its library's name: "msvcp140.dll.<run id>.aside".
      std::u16string name = op.source.substr(op.source.rfind(u'\\') + 1);
      if (name.size() > 15 && name.compare(name.size() - 6, 6, u".aside") == 0)
        name.replace(name.size() - 15, 15, u" aside");
      pending.push_back(name);
    }
    EXPECT_EQ(pending, c.pending);
    for (const char16_t* name : StagedFileSet) {
      // A set that cannot be installed whole stays the old one.
      const bool kept = c.notStaged != nullptr;
      const std::string now = c.uninstall ? "(none)" : (kept ? "old " : "new ") + sim::Utf8(name);
      EXPECT_EQ(files().Content(Program(name)).value_or("(none)"), now) << sim::Utf8(name);
    }
    for (const auto& [name, expected] : c.expected) {
      const sim::Process* process = processes().Named(name);
      ASSERT_NE(process, nullptr);
      SCOPED_TRACE(sim::Utf8(name));
      EXPECT_EQ(process->shutdowns, expected.shutdowns);
      EXPECT_EQ(process->starts, expected.starts);
      if (process->starts < 2) continue;
      // Started after the run's last change: what it loaded is what is there now.
      for (const auto& [path, content] : process->loaded)
        EXPECT_EQ(files().Content(path).value_or("(none)"), content) << sim::Utf8(path);
    }
    EXPECT_EQ(sim::CallsOf("RmStartSession").size(), c.sessions);
    EXPECT_EQ(m().sleeps, c.sessions == 0 ? std::vector<DWORD>{} : std::vector<DWORD>{1500}) << "one pause at most";
    EXPECT_LE(sim::CallsOf("RmRestart").size(), 1u);
    EXPECT_EQ(sim::Leaks(), "");
  }
}

}  // namespace
