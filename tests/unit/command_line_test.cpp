#include "driver/command_line.h"

#include <algorithm>
#include <string>
#include <vector>

#include "driver/sequences.h"
#include "files/staged_files.h"
#include "platform/sim/sim.h"
#include "sim_fixture.h"

namespace {

struct Parsed {
  RunMode mode;
  bool user;
};

Parsed Parse(std::vector<const char16_t*> args) {
  args.insert(args.begin(), u"corvsetup.exe");
  CommandLine line = ParseCommandLine(static_cast<int>(args.size()), args.data());
  EXPECT_TRUE(line.purge);  // nothing turns it off
  return {line.mode, RegistryScopeOf(line.scope) == HKEY_CURRENT_USER};
}

TEST(CommandLine, ModesScopesAndWhatIsIgnored) {
  using M = RunMode;
  struct Case {
    const char* why;
    std::vector<const char16_t*> args;
    RunMode mode;
    bool user;
  } cases[] = {
      {"no arguments: uninstall per user", {}, M::Uninstall, true},
      {"--purge alone changes nothing", {u"--purge"}, M::Uninstall, true},
      {"install", {u"--install"}, M::Install, true},
      {"the last mode wins", {u"--install", u"--uninstall"}, M::Uninstall, true},
      {"the last mode wins, reversed", {u"--uninstall", u"--install"}, M::Install, true},
      {"event page", {u"--startRegistration"}, M::StartRegistration, true},
      {"register", {u"--installRegister"}, M::InstallRegister, true},
      {"unregister", {u"--uninstallUnregister"}, M::UninstallUnregister, true},
      {"letter case counts", {u"--Install"}, M::Uninstall, true},
      {"one dash", {u"-install"}, M::Uninstall, true},
      {"a slash", {u"/install"}, M::Uninstall, true},
      {"anything appended", {u"--install "}, M::Uninstall, true},
      {"an empty argument", {u""}, M::Uninstall, true},
      {"scope user", {u"--scope=user"}, M::Uninstall, true},
      {"scope of another case", {u"--scope=User"}, M::Uninstall, false},
      {"scope with a blank after it", {u"--scope=user "}, M::Uninstall, false},
      {"scope of another word", {u"--scope=machine"}, M::Uninstall, false},
      {"empty scope", {u"--scope="}, M::Uninstall, false},
      {"--scope without the equals sign is ignored", {u"--scope", u"machine"}, M::Uninstall, true},
      {"a scope that spells a mode is a scope", {u"--scope=--install"}, M::Uninstall, false},
      {"the later scope counts", {u"--scope=machine", u"--scope=user"}, M::Uninstall, true},
      {"the later scope counts, reversed", {u"--scope=user", u"--scope=machine"}, M::Uninstall, false},
      {"order of scope and mode does not matter", {u"--scope=all", u"--install"}, M::Install, false},
      {"order of scope and mode does not matter, reversed", {u"--install", u"--scope=all"}, M::Install, false},
  };
  for (const Case& c : cases) {
    Parsed got = Parse(c.args);
    EXPECT_EQ(got.mode, c.mode) << c.why;
    EXPECT_EQ(got.user, c.user) << c.why;
  }
}

TEST(CommandLine, HelpAndVersionAreExactOptionsThatLeaveTheRestAlone) {
  struct Case {
    const char* why;
    std::vector<const char16_t*> args;
    bool help;
    bool version;
  } cases[] = {
      {"--help", {u"--help"}, true, false},
      {"-h", {u"-h"}, true, false},
      {"/?", {u"/?"}, true, false},
      {"--version", {u"--version"}, false, true},
      {"help after a mode", {u"--install", u"-h"}, true, false},
      {"help before a mode", {u"/?", u"--install", u"--scope=machine"}, true, false},
      {"both", {u"--version", u"--help"}, true, true},
      {"letter case counts", {u"--Help", u"-H", u"--VERSION"}, false, false},
      {"one dash", {u"-help", u"-version"}, false, false},
      {"a slash", {u"/h", u"/help", u"/version"}, false, false},
      {"anything appended", {u"--help ", u"-h=1", u"/??", u"--version=1"}, false, false},
      {"the question mark alone", {u"?", u"-?"}, false, false},
      {"a scope that spells help is a scope", {u"--scope=--help"}, false, false},
  };
  for (const Case& c : cases) {
    std::vector<const char16_t*> args = c.args;
    args.insert(args.begin(), u"corvsetup.exe");
    CommandLine line = ParseCommandLine(static_cast<int>(args.size()), args.data());
    EXPECT_EQ(line.help, c.help) << c.why;
    EXPECT_EQ(line.version, c.version) << c.why;
  }
  // Neither changes the mode or the scope they stand beside.
  EXPECT_EQ(Parse({u"--install", u"--help", u"--version", u"--scope=machine"}).mode, RunMode::Install);
  EXPECT_FALSE(Parse({u"--help", u"--scope=machine"}).user);
  EXPECT_EQ(Parse({u"--Help"}).mode, RunMode::Uninstall);
}

TEST(CommandLine, LogOptionIsMatchedLikeTheScope) {
  struct Case {
    const char* why;
    std::vector<const char16_t*> args;
    const char16_t* logPath;  // nullptr: no log
  } cases[] = {
      {"no option", {u"--install"}, nullptr},
      {"a file", {u"--log=C:\\logs\\setup.log"}, u"C:\\logs\\setup.log"},
      {"empty", {u"--log="}, u""},
      {"the last one counts", {u"--log=a.log", u"--install", u"--log=b.log"}, u"b.log"},
      {"letter case counts", {u"--Log=a.log"}, nullptr},
      {"without the equals sign", {u"--log", u"a.log"}, nullptr},
      {"a blank in the name is kept", {u"--log=C:\\my logs\\a b.log"}, u"C:\\my logs\\a b.log"},
      {"a log named like a mode is a log", {u"--log=--install"}, u"--install"},
  };
  for (const Case& c : cases) {
    std::vector<const char16_t*> args = c.args;
    args.insert(args.begin(), u"corvsetup.exe");
    const CommandLine line = ParseCommandLine(static_cast<int>(args.size()), args.data());
    if (c.logPath == nullptr) {
      EXPECT_EQ(line.logPath, nullptr) << c.why;
    } else {
      ASSERT_NE(line.logPath, nullptr) << c.why;
      EXPECT_EQ(std::u16string(line.logPath), c.logPath) << c.why;
    }
    if (c.args.size() == 1 && c.logPath != nullptr) {
      EXPECT_EQ(line.mode, RunMode::Uninstall) << c.why << ": the option is no mode";
    }
  }
}

TEST(CommandLine, ArgumentZeroIsNeverRead) {
  const char16_t* args[] = {u"--install"};
  EXPECT_EQ(ParseCommandLine(1, args).mode, RunMode::Uninstall);
}

class DispatchTest : public SimTest {
 protected:
  int Run(std::vector<const char16_t*> args) {
    args.insert(args.begin(), u"corvsetup.exe");
    try {
      return RunTool(static_cast<int>(args.size()), args.data());
    } catch (const sim::ProcessExit& exit) {
      exited = true;
      return exit.status;
    }
  }
  bool exited = false;
};

TEST_F(DispatchTest, ComWrapsTheOperation) {
  EXPECT_EQ(Run({u"--installRegister"}), 0);
  auto names = sim::CallNames();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[1], "CoInitialize");
  EXPECT_EQ(names.back(), "CoUninitialize");
  EXPECT_EQ(m().comInitializations, 1);
}

TEST_F(DispatchTest, EveryModeFirstLimitsLibrarySearchToTheSystemFolder) {
  const std::u16string appPath = u"C:\\Corvane";
  for (auto mode : {u"--install", u"--uninstall", u"--installRegister", u"--uninstallUnregister",
                    u"--startRegistration", u"--unknown"}) {
    sim::Reset();
    reg().SetString(u"HKCU\\Software\\Halvorn Software\\Corvane", u"AppPath", appPath);
    for (const char16_t* name : StagedFileSet) m().files.AddFile(appPath + u"\\temp\\" + name, "new");
    m().files.AddFolder(appPath + u"\\program");
    Run({u"--scope=machine", mode});
    ASSERT_FALSE(m().calls.empty()) << sim::Utf8(mode);
    EXPECT_EQ(m().calls.front().name, "SetDefaultDllDirectories") << sim::Utf8(mode);
    EXPECT_EQ(m().calls.front().detail, "0x800") << sim::Utf8(mode);
    EXPECT_EQ(sim::CallsOf("SetDefaultDllDirectories").size(), 1u) << sim::Utf8(mode);
  }
}

TEST_F(DispatchTest, EachUnrecognisedArgumentIsNamedOnStandardErrorAndChangesNothingElse) {
  const std::u16string appPath = u"C:\\Corvane";
  reg().SetString(u"HKCU\\Software\\Halvorn Software\\Corvane", u"AppPath", appPath);
  for (const char16_t* name : StagedFileSet) m().files.AddFile(appPath + u"\\program\\" + name, "old");

  // No recognised mode: still the uninstall that a run without one is.
  EXPECT_EQ(Run({u"/install", u"--scope=user", u"--Install", u"", u"--purge", u"--log="}), kExitDone);
  EXPECT_EQ(m().standardError,
            u"corvsetup: unrecognised option \"/install\" (ignored)\n"
            u"corvsetup: unrecognised option \"--Install\" (ignored)\n"
            u"corvsetup: unrecognised option \"\" (ignored)\n");
  for (const char16_t* name : StagedFileSet)
    EXPECT_FALSE(m().files.Content(appPath + u"\\program\\" + name).has_value()) << sim::Utf8(name);

  // Help still wins and touches nothing; the stray word is named all the same.
  sim::Reset();
  EXPECT_EQ(Run({u"--help", u"--instal"}), kExitDone);
  EXPECT_EQ(m().standardError, u"corvsetup: unrecognised option \"--instal\" (ignored)\n");
  EXPECT_NE(m().standardOutput.find(u"Usage:"), std::u16string::npos);

  // Recognised options say nothing.
  sim::Reset();
  EXPECT_EQ(Run({u"--uninstallUnregister", u"--scope=machine", u"--version"}), kExitDone);
  EXPECT_EQ(m().standardError, u"");
}

TEST_F(DispatchTest, RegistrationModesEndWithZeroEvenWhenEveryWriteFails) {
  for (auto mode : {u"--installRegister", u"--uninstallUnregister"}) {
    sim::Reset();
    m().failFrom = 1;  // everything after CoInitialize fails
    EXPECT_EQ(Run({mode, u"--scope=machine"}), 0) << sim::Utf8(mode);
    EXPECT_EQ(m().standardError, u"");
  }
}

TEST_F(DispatchTest, ScopeChoosesTheRootOfClassRegistrations) {
  EXPECT_EQ(Run({u"--installRegister"}), 0);
  EXPECT_FALSE(reg().Subkeys(u"HKCU\\Software\\Classes").empty());
  sim::Reset();
  EXPECT_EQ(Run({u"--installRegister", u"--scope=machine"}), 0);
  EXPECT_TRUE(reg().Subkeys(u"HKCU\\Software\\Classes").empty());
  EXPECT_TRUE(reg().KeyExists(u"HKLM\\Software\\Classes\\Corvane.object"));
}

TEST_F(DispatchTest, ComThatCannotStartStillRunsTheOperationAndIsNotReleased) {
  m().failAt = 0;  // CoInitialize

  EXPECT_EQ(Run({u"--installRegister"}), 0);

  ASSERT_EQ(sim::NumberOf("CoInitialize"), 0);
  EXPECT_TRUE(reg().KeyExists(u"HKCU\\Software\\Classes\\Corvane.object")) << "the registration was skipped";
  EXPECT_TRUE(sim::CallsOf("CoUninitialize").empty()) << "an apartment that never started was released";
}

TEST_F(DispatchTest, InstallEnsuresTheEventIdFirst) {
  const std::u16string machineKey = u"HKLM\\Software\\Halvorn Software\\Corvane";
  const std::u16string appPath = u"C:\\Corvane";
  reg().CreateKey(machineKey);
  reg().SetString(u"HKCU\\Software\\Halvorn Software\\Corvane", u"AppPath", appPath);
  for (const char16_t* name : StagedFileSet) m().files.AddFile(appPath + u"\\temp\\" + name, "new");
  m().files.AddFolder(appPath + u"\\program");

  EXPECT_EQ(Run({u"--install", u"--scope=machine"}), kExitDone);

  EXPECT_TRUE(reg().GetValue(machineKey, u"EventID").has_value());
  auto names = sim::CallNames();
  auto uuidAt = std::find(names.begin(), names.end(), "UuidCreate") - names.begin();
  auto lookAt = std::find(names.begin(), names.end(), "GetFileAttributesW") - names.begin();
  ASSERT_LT(lookAt, std::ssize(names)) << "the install never looked for the installed core library";
  EXPECT_LT(uuidAt, lookAt) << "UuidCreate came after the install had begun, or never";

  sim::Reset();
  reg().CreateKey(machineKey);
  Run({u"--uninstall"});
  EXPECT_FALSE(reg().GetValue(machineKey, u"EventID").has_value());
}

TEST_F(DispatchTest, EventPageEndsTheProcessInsideTheOperation) {
  EXPECT_EQ(Run({u"--startRegistration"}), 0);
  EXPECT_TRUE(exited);
  // The process ends while COM is still initialised: the exit comes first
  // (here the unwinding of the simulated exit releases the apartment after it).
  auto names = sim::CallNames();
  auto exitAt = std::find(names.begin(), names.end(), "exit");
  ASSERT_NE(exitAt, names.end());
  EXPECT_EQ(std::find(names.begin(), exitAt, "CoUninitialize"), exitAt);
}

// A product installed at C:\Corvane with the next version staged: anything a
// run touched would show in the calls, the registry or the files.
// The library search order is set before anything else, help included; it
// changes nothing on the drive or in the registry.
const std::vector<std::string> kHardeningOnly = {"SetDefaultDllDirectories"};

class HelpTest : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    reg().SetString(u"HKCU\\Software\\Halvorn Software\\Corvane", u"AppPath", u"C:\\Corvane");
    for (const char16_t* name : StagedFileSet) {
      m().files.AddFile(std::u16string(u"C:\\Corvane\\program\\") + name, "old");
      m().files.AddFile(std::u16string(u"C:\\Corvane\\temp\\") + name, "new");
    }
  }
};

TEST_F(HelpTest, HelpPrintsTheUsageOnStandardOutputAndTouchesNothing) {
  const std::vector<std::vector<const char16_t*>> lines = {
      {u"--help"},
      {u"-h"},
      {u"/?"},
      {u"--install", u"--help"},
      {u"/?", u"--uninstall"},
      {u"--installRegister", u"-h", u"--scope=machine"},
      {u"--startRegistration", u"--help"},
      {u"--help", u"--version"},
  };
  for (const auto& line : lines) {
    std::string shown;
    for (const char16_t* argument : line) shown += sim::Utf8(argument) + " ";
    m().calls.clear();
    m().standardOutput.clear();
    EXPECT_EQ(Run(line), kExitDone) << shown;
    EXPECT_FALSE(exited) << shown;
    EXPECT_EQ(sim::CallNames(), kHardeningOnly) << shown << "reached the system";
    EXPECT_EQ(m().standardError, u"") << shown;
    const std::string usage = sim::Utf8(m().standardOutput.c_str());
    for (const char* needed : {"Usage: corvsetup.exe", "--log=<file>", "--install", "--uninstall", "--installRegister",
                               "--uninstallUnregister", "--startRegistration", "--scope=user", "--purge", "--version",
                               "HKEY_CURRENT_USER\\Software\\Halvorn Software\\Corvane",
                               "HKEY_LOCAL_MACHINE\\Software\\Classes", "3010", "  1 ", "  0 "})
      EXPECT_NE(usage.find(needed), std::string::npos) << shown << "the usage lacks " << needed;
  }
  for (const char16_t* name : StagedFileSet) {
    EXPECT_EQ(m().files.Content(std::u16string(u"C:\\Corvane\\program\\") + name), "old");
    EXPECT_EQ(m().files.Content(std::u16string(u"C:\\Corvane\\temp\\") + name), "new");
  }
  EXPECT_EQ(reg().Subkeys(u"HKCU\\Software\\Classes"), std::vector<std::u16string>{});
}

TEST_F(HelpTest, VersionPrintsTheNameAndFileVersionAndTouchesNothing) {
  EXPECT_EQ(Run({u"--uninstall", u"--version"}), kExitDone);
  EXPECT_EQ(m().standardOutput, u"corvsetup 13.17\n");
  EXPECT_EQ(m().standardError, u"");
  EXPECT_EQ(sim::CallNames(), kHardeningOnly);
  EXPECT_EQ(m().files.Content(u"C:\\Corvane\\program\\corvcore.dll"), "old");
}

TEST_F(HelpTest, AMisspelledHelpIsIgnoredAndTheRunIsAnUninstall) {
  EXPECT_EQ(Run({u"-help"}), kExitDone);
  EXPECT_EQ(m().standardOutput, u"");
  EXPECT_FALSE(m().files.FileExists(u"C:\\Corvane\\program\\corvcore.dll"));
}

}  // namespace
