// The setup log of "--log=<file>" over whole runs in the simulated Windows:
// what each road writes, the Restart Manager's holders, long and non-ASCII
// text, and a log that cannot be written, which must leave the run as it
// would have been without the option.
#include "common/setup_log.h"

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "product_files_fixture.h"

namespace {

constexpr char16_t kLogPath[] = u"C:\\logs\\setup.log";
const std::u16string kLogOption = std::u16string(u"--log=") + kLogPath;

// Calls only a run with a log makes, once the log is open.
const char* const kLogOnlyCalls[] = {"WriteFile", "GetLocalTime", "GetTickCount64", "FormatMessageW"};

struct Road {
  const char* name;
  std::vector<std::u16string> args;
  std::function<void(sim::FileSystem&)> arrange;
  int exitCode;
  // Texts that must appear in the log, in this order.
  std::vector<std::string> expected;
};

class SetupLogTest : public ProductTest {
 protected:
  void SetUp() override {
    ProductTest::SetUp();
    files().AddFolder(u"C:\\logs");
  }

  int Run(std::vector<std::u16string> args) {
    std::vector<const char16_t*> argv{u"corvsetup.exe"};
    for (const auto& arg : args) argv.push_back(arg.c_str());
    try {
      return RunTool(static_cast<int>(argv.size()), argv.data());
    } catch (const sim::ProcessExit& exit) {
      return exit.status;
    }
  }

  std::string LogText() { return files().Content(kLogPath).value_or("(no log)"); }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
      lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "the log ends inside a line";
    return lines;
  }

  // Each text found after the one before it.
  static void ExpectInOrder(const std::string& log, const std::vector<std::string>& texts) {
    std::size_t at = 0;
    for (const auto& text : texts) {
      std::size_t found = log.find(text, at);
      if (found == std::string::npos) {
        ADD_FAILURE() << "not found after offset " << at << ": " << text << "\nlog:\n" << log;
        return;
      }
      at = found + text.size();
    }
  }

  // What a run leaves behind, apart from its log.
  std::string Outcome(int exitCode) {
    std::string out = "exit " + std::to_string(exitCode) + "\nstderr " + sim::Utf8(m().standardError) + "\n";
    for (const char16_t* name : StagedFileSet) {
      out += sim::Utf8(name) + ": program " + files().Content(Program(name)).value_or("-") + ", temp " +
             files().Content(Temp(name)).value_or("-") + "\n";
    }
    out += "pauses " + std::to_string(m().sleeps.size()) + "\n" + reg().Dump();
    return out;
  }

  // The run's calls, from COM on: before it only the log is opened and judged.
  std::vector<std::string> NonLogCalls() {
    std::vector<std::string> calls;
    bool running = false;
    for (const sim::Call& call : m().calls) {
      running = running || call.name == "CoInitialize";
      if (!running) continue;
      // The log's handle is closed at the end; every handle is checked by Leaks().
      bool logOnly = call.name == "CloseHandle";
      for (const char* name : kLogOnlyCalls) logOnly = logOnly || call.name == name;
      if (!logOnly) calls.push_back(call.name + "(" + call.detail + ")");
    }
    return calls;
  }
};

const std::string kInstalled = "C:\\Program Files\\Halvorn Software\\Corvane\\program\\";
const std::string kStaged = "C:\\Program Files\\Halvorn Software\\Corvane\\temp\\";

void StageAllFiles(sim::FileSystem& files, bool installed) {
  for (const char16_t* name : StagedFileSet) {
    files.AddFile(sim::Utf16(kStaged) + name, "new");
    if (installed) files.AddFile(sim::Utf16(kInstalled) + name, "old");
  }
}

const Road kRoads[] = {
    {"fresh install",
     {u"--install"},
     [](sim::FileSystem& files) { StageAllFiles(files, false); },
     0,
     {"corvsetup 13.17 started: corvsetup.exe --install --log=C:\\logs\\setup.log",
      "mode: install; scope \"user\": HKEY_CURRENT_USER", "no EventID found; UuidCreate: ok", "EventID \"",
      "\" stored per user", "AppPath: \"C:\\Program Files\\Halvorn Software\\Corvane\"",
      "restart-time list: key not opened for writing: error 2",
      kInstalled + "corvcore.dll: moved in from " + kStaged + "corvcore.dll",
      kInstalled + "vcruntime140_1.dll: moved in from " + kStaged + "vcruntime140_1.dll", "13 in place",
      "HKEY_CURRENT_USER\\Software\\Classes\\CLSID\\{4B7D2E91-3A6C-4F08-9D15-72C3E8A0B6F4} [default] = \"Pelko "
      "Properties\": ok",
      "HKEY_CURRENT_USER\\Software\\Classes\\CorvaneConnection\\shellex\\PropertySheetHandlers\\PelkoSheet [default] "
      "= \"{4B7D2E91-3A6C-4F08-9D15-72C3E8A0B6F4}\": ok",
      "shell told that file associations changed", "exit code 0 (done) after 0 ms"}},
    {"install over a held library",
     {u"--install", u"--scope=machine"},
     [](sim::FileSystem& files) {
       StageAllFiles(files, true);
       sim::machine().processes.Hold(sim::Utf16(kInstalled) + u"corvcore.dll", false, 1, u"Corvane Terminal");
     },
     3010,
     {"mode: install; scope \"machine\": HKEY_LOCAL_MACHINE",
      "1 of the libraries in use",
      "Restart Manager session for the run's files: ok",
      "registered with the session: " + kInstalled + "corvcore.dll",
      "registered with the session: " + kInstalled + "vcruntime140_1.dll",
      "RmRegisterResources: 13 files: ok",
      "RmGetList: 1 applications listed, reboot reasons 0x1: ok",
      "  held by \"Corvane Terminal\", process id 1000, type 1000 (needs a restart of the system)",
      "RmShutdown: error 350",
      kInstalled + "corvcore.dll: Restart Manager session of its own: ok",
      "files in use that no such application holds: 0 of 1",
      "pause of 1500 ms",
      kInstalled + "corvcore.dll: loaded by an application that was not shut down: renamed aside",
      kInstalled + "corvcore.dll: renamed aside to " + kInstalled + "corvcore.dll.",
      kInstalled + "corvcore.dll: moved in from " + kStaged + "corvcore.dll",
      "13 in place",
      ".aside: not deleted: error 5 (Access is denied.)",
      ".aside: still loaded by an application, deleted at the next restart",
      "an application that could not be shut down runs the old libraries until it ends",
      "exit code 3010 (done, a restart is needed to finish) after 1500 ms"}},
    {"install with a staged file missing",
     {u"--install"},
     [](sim::FileSystem& files) {
       StageAllFiles(files, true);
       files.Delete((sim::Utf16(kStaged) + u"xlat0816.dll").c_str());
     },
     1,
     {kStaged + "xlat0816.dll: not staged: error 2 (The system cannot find the file specified.)",
      "message: ReplaceFileRobust failed: 2", "exit code 1 (failed)"}},
    {"uninstall",
     {u"--uninstall"},
     [](sim::FileSystem& files) {
       StageAllFiles(files, true);
       files.Delete((sim::Utf16(kInstalled) + u"xlat0409.dll").c_str());
     },
     0,
     {"mode: uninstall", "HKEY_CURRENT_USER\\Software\\Classes\\.cvn: key deleted with its subkeys: error 2",
      kInstalled + "corvcore.dll: deleted",
      kInstalled + "xlat0409.dll: not deleted: error 2 (The system cannot find the file specified.)",
      kInstalled + "vcruntime140_1.dll: deleted", "exit code 0 (done)"}},
    {"a mistyped mode is an uninstall, and says so",
     {u"/install", u"--Install"},
     [](sim::FileSystem& files) { StageAllFiles(files, true); },
     0,
     {"corvsetup 13.17 started: corvsetup.exe /install --Install --log=C:\\logs\\setup.log",
      "unrecognised option \"/install\" (ignored)", "unrecognised option \"--Install\" (ignored)", "mode: uninstall",
      kInstalled + "corvcore.dll: deleted", "exit code 0 (done)"}},
    {"registration",
     {u"--installRegister"},
     [](sim::FileSystem&) {},
     0,
     {"mode: automation server registration",
      "LoadTypeLibEx of C:\\Program Files\\Halvorn Software\\Corvane\\Corvane.tlb, REGKIND_NONE: 0x",
      "HKEY_CURRENT_USER\\Software\\Classes\\CLSID\\{9E21C5D7-6B84-4A3F-8C02-1D5F7B93E460}: key created: ok",
      "server path C:\\Program Files\\Halvorn Software\\Corvane\\Corvane.exe: 0x00000000",
      "HKEY_CURRENT_USER\\Software\\Classes\\CLSID\\{9E21C5D7-6B84-4A3F-8C02-1D5F7B93E460}\\LocalServer32 [default] "
      "= \"\"C:\\Program Files\\Halvorn Software\\Corvane\\Corvane.exe\"\": ok",
      "exit code 0"}},
    {"unregistration",
     {u"--uninstallUnregister", u"--scope=machine"},
     [](sim::FileSystem&) {},
     0,
     {"HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID\\{9E21C5D7-6B84-4A3F-8C02-1D5F7B93E460}: key deleted with its "
      "subkeys: error 2",
      "no type library file recorded for win32", "exit code 0"}},
    {"event page",
     {u"--startRegistration"},
     [](sim::FileSystem&) {},
     0,
     {"mode: install event page", "no EventID found; UuidCreate: ok", "EventID \"", "\" stored per user",
      "EventID used: \"3f2a9c11-5d7e-4b21-9a4c-1e88026db301\"", "ShellExecuteW open https://",
      "&event_type=INSTALL_NEW&version=13.17: 42 (opened)", "exit code 0 (done)"}},
};

TEST_F(SetupLogTest, EachRoadLogsItsStepsAndCodesAndRunsAsWithoutTheLog) {
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} .*\S)");
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    Fresh();
    road.arrange(files());
    const int plainCode = Run(road.args);
    const std::string plain = Outcome(plainCode);
    const std::vector<std::string> plainCalls = NonLogCalls();

    Fresh();
    files().AddFolder(u"C:\\logs");
    road.arrange(files());
    std::vector<std::u16string> logged = road.args;
    logged.push_back(kLogOption);
    const int code = Run(logged);

    EXPECT_EQ(code, road.exitCode);
    EXPECT_EQ(Outcome(code), plain) << "the log changed the run";
    EXPECT_EQ(NonLogCalls(), plainCalls) << "the log changed the calls the run makes";
    const std::string log = LogText();
    ExpectInOrder(log, road.expected);
    const auto lines = Lines(log);
    for (const auto& text : lines) EXPECT_TRUE(std::regex_match(text, line)) << text;
    EXPECT_EQ(sim::CallsOf("WriteFile").size(), lines.size()) << "one write for each line, as it happens";
    // Its folder, held while the log file is opened and judged, then the file;
    // both before the run's own work.
    std::vector<std::string> opened;
    for (const sim::Call& call : m().calls) {
      if (call.name == "CoInitialize") break;
      if (call.name == "CreateFileW") opened.push_back(call.detail);
    }
    EXPECT_EQ(opened, (std::vector<std::string>{"\"C:\\logs\", access 0x80, share 0x3, disposition 3, 0x2200000",
                                                "\"C:\\logs\\setup.log\", access 0x100084, share 0x7, disposition 4, "
                                                "0x200080"}));
    EXPECT_EQ(sim::Leaks(), "");
  }
}

TEST_F(SetupLogTest, WithoutTheOptionNoLogCallIsMade) {
  for (const Road& road : kRoads) {
    SCOPED_TRACE(road.name);
    for (const std::u16string& option : {std::u16string(), std::u16string(u"--log=")}) {
      Fresh();
      road.arrange(files());
      std::vector<std::u16string> args = road.args;
      if (!option.empty()) args.push_back(option);
      EXPECT_EQ(Run(args), road.exitCode);
      for (const char* call : kLogOnlyCalls) EXPECT_TRUE(sim::CallsOf(call).empty()) << call;
      for (const std::string& opened : sim::CallsOf("CreateFileW"))
        EXPECT_EQ(opened.find("log"), std::string::npos) << opened;
      EXPECT_EQ(m().standardError.find(u"log"), std::u16string::npos);
    }
  }
}

TEST_F(SetupLogTest, RunsAppendAndTheLastLogOptionCounts) {
  StageAllFiles(files(), false);
  files().AddFile(kLogPath, "earlier line\r\n");
  EXPECT_EQ(Run({u"--log=C:\\logs\\other.log", u"--install", kLogOption}), 0);
  EXPECT_EQ(Run({u"--uninstall", kLogOption}), 0);

  EXPECT_FALSE(files().FileExists(u"C:\\logs\\other.log"));
  const std::string log = LogText();
  EXPECT_EQ(log.rfind("earlier line\r\n", 0), 0u) << "an existing log is appended to";
  ExpectInOrder(log, {"started: corvsetup.exe --log=C:\\logs\\other.log --install --log=C:\\logs\\setup.log",
                      "exit code 0", "started: corvsetup.exe --uninstall --log=C:\\logs\\setup.log", "exit code 0"});
}

TEST_F(SetupLogTest, RestartManagerHoldersAreNamedWithTheirProcessIds) {
  StageAllFiles(files(), true);
  processes().Hold(Program(u"corvcore.dll"), true, 1, u"Corvane Terminal");
  processes().Hold(Program(u"corvcore.dll"), true, 1, u"Halvorn Sync Agent");

  EXPECT_EQ(Run({u"--install", kLogOption}), 0);

  ExpectInOrder(
      LogText(),
      {"RmGetList: 2 applications listed, reboot reasons 0x0: ok",
       "held by \"Corvane Terminal\", process id 1000, type 1 (main window), restartable",
       "held by \"Halvorn Sync Agent\", process id 1004, type 1 (main window), restartable", "RmShutdown: ok",
       "pause of 1500 ms", "corvcore.dll: moved in from", "13 in place", "shell told that file associations changed",
       "RmRestart: 2 of the 2 applications listed are registered for restart: ok", "exit code 0 (done) after 1500 ms"});
  EXPECT_EQ(processes().shutDown, (std::vector<DWORD>{1000, 1004}));
}

TEST_F(SetupLogTest, ARefusedAppPathIsToldFromAMissingOne) {
  const struct {
    const char* why;
    std::u16string appPath;  // empty: no value
    std::string said;
  } cases[] = {
      {"relative", u"Corvane\\program files", "AppPath \"Corvane\\program files\" refused: not a plain folder path"},
      {"missing", u"", "AppPath: none read from HKEY_CURRENT_USER\\Software\\Halvorn Software\\Corvane\\"},
      {"too long", u"C:\\" + std::u16string(240, u'x'),
       "AppPath \"C:\\" + std::string(240, 'x') +
           "\" refused: too long, 243 characters where the paths under it allow 232"},
      {"too long to read", u"C:\\" + std::u16string(300, u'x'),
       "AppPath refused: too long, 303 characters stored where the paths under it allow 232"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh();
    files().AddFolder(u"C:\\logs");
    if (c.appPath.empty())
      reg().DeleteTree(u"HKCU\\Software\\Halvorn Software\\Corvane");
    else
      SetAppPath(c.appPath);
    const int expected = c.appPath.empty() ? 0 : 1;
    EXPECT_EQ(Run({u"--uninstall", kLogOption}), expected);
    ExpectInOrder(LogText(), {"mode: uninstall", c.said, "exit code " + std::to_string(expected)});
    EXPECT_EQ(sim::Leaks(), "");
  }
}

TEST_F(SetupLogTest, AKilledRunLeavesItsLogUpToItsLastStep) {
  long secondMove = -1;
  for (int pass = 0; pass < 2; ++pass) {  // a dry run finds the call to die at
    Fresh();
    files().AddFolder(u"C:\\logs");
    StageAllFiles(files(), true);
    m().dieAt = secondMove;
    try {
      Run({u"--install", kLogOption});
    } catch (const sim::ProcessKilled&) {
      ASSERT_EQ(pass, 1);
    }
    std::vector<long> moves;
    for (const sim::Call& call : m().calls)
      if (call.name == "MoveFileExW") moves.push_back(call.number);
    ASSERT_GE(moves.size(), 2u);
    secondMove = moves[1];
  }

  const std::string log = LogText();
  Lines(log);  // every line whole
  EXPECT_NE(log.find(kInstalled + "corvcore.dll: renamed aside to " + kInstalled + "corvcore.dll."), std::string::npos)
      << "the step before the kill is in the log";
  EXPECT_EQ(log.find("corvcore.dll: moved in"), std::string::npos) << log;
  EXPECT_EQ(LogText().find("exit code"), std::string::npos);
}

TEST_F(SetupLogTest, LongTextIsCutWithAMarkerAndNonAsciiIsUtf8) {
  // A blank, Latin, CJK and a character outside the BMP (U+1F4C1).
  const std::u16string folder = u"C:\\Prog Ünïcødé 東京 \U0001F4C1";
  SetAppPath(folder);
  files().AddFile(folder + u"\\temp\\corvcore.dll", "new");
  const std::u16string longScope = u"--scope=" + std::u16string(5000, u'x');

  Run({u"--install", longScope, kLogOption});

  const std::string log = LogText();
  EXPECT_NE(log.find("AppPath: \"C:\\Prog \xC3\x9Cn\xC3\xAF"
                     "c\xC3\xB8"
                     "d\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x93\x81\""),
            std::string::npos)
      << log;
  for (const auto& text : Lines(log)) {
    EXPECT_LE(text.size(), 24 + kLogLineChars * 3) << "a line beyond its bound";
    if (text.find("mode: install; scope") == std::string::npos) continue;
    EXPECT_NE(text.find(std::string(1000, 'x') + " [cut]\": HKEY_LOCAL_MACHINE"), std::string::npos)
        << "the long field is cut, what follows it stays";
  }
  ExpectInOrder(log, {"started: corvsetup.exe --install --scope=xxxx", " [cut]\r\n"});
}

TEST_F(SetupLogTest, ALogThatCannotBeWrittenLeavesTheRunAsItWas) {
  struct Case {
    const char* why;
    std::u16string path;
    std::function<void(sim::FileSystem&)> refuse;
    DWORD error;
    bool partialLog;  // the log was opened, so its first lines may be there
  };
  const Case cases[] = {
      {"no such folder", u"C:\\missing\\setup.log", [](sim::FileSystem&) {}, ERROR_PATH_NOT_FOUND, false},
      {"the path is a folder", u"C:\\logs", [](sim::FileSystem&) {}, ERROR_ACCESS_DENIED, false},
      {"no rights", kLogPath,
       [](sim::FileSystem& files) { files.Refuse(sim::FileCall::Open, kLogPath, ERROR_ACCESS_DENIED); },
       ERROR_ACCESS_DENIED, false},
      {"disk full", kLogPath,
       [](sim::FileSystem& files) { files.Refuse(sim::FileCall::Write, kLogPath, ERROR_DISK_FULL); }, ERROR_DISK_FULL,
       true},
      // Only a plain disk file is taken: an elevated run must not be aimed
      // at a device, another file or one of its own.
      {"a device name", u"C:\\logs\\NUL", [](sim::FileSystem&) {}, ERROR_BAD_PATHNAME, false},
      {"a device name with an extension", u"C:\\logs\\com1.log", [](sim::FileSystem&) {}, ERROR_BAD_PATHNAME, false},
      {"a stream", u"C:\\logs\\setup.log:hidden", [](sim::FileSystem&) {}, ERROR_BAD_PATHNAME, false},
      {"a \\\\?\\ form", u"\\\\?\\C:\\logs\\setup.log", [](sim::FileSystem&) {}, ERROR_BAD_PATHNAME, false},
      {"a \\\\.\\ form", u"\\\\.\\C:\\logs\\setup.log", [](sim::FileSystem&) {}, ERROR_BAD_PATHNAME, false},
      {"a relative path", u"setup.log", [](sim::FileSystem&) {}, ERROR_BAD_PATHNAME, false},
      {"its folder a link", u"C:\\ProgramData\\Corvane Setup\\install.log",
       [](sim::FileSystem& files) { files.AddFolderLink(u"C:\\ProgramData\\Corvane Setup", u"C:\\Windows"); },
       ERROR_REPARSE_POINT_ENCOUNTERED, false},
      {"the file a link", kLogPath,
       [](sim::FileSystem& files) { files.AddFileLink(kLogPath, u"C:\\Windows\\win.ini"); },
       ERROR_REPARSE_POINT_ENCOUNTERED, false},
      {"the file a hard link", kLogPath,
       [](sim::FileSystem& files) { files.AddHardLink(kLogPath, u"C:\\Windows\\win.ini"); }, ERROR_TOO_MANY_LINKS,
       false},
      {"an installed library", Program(u"corvcore.dll"), [](sim::FileSystem&) {}, ERROR_ACCESS_DENIED, false},
      {"a staged library", Temp(u"xlat0409.dll"), [](sim::FileSystem&) {}, ERROR_ACCESS_DENIED, false},
      {"the type library", u"C:\\Program Files\\Halvorn Software\\Corvane\\Corvane.tlb", [](sim::FileSystem&) {},
       ERROR_ACCESS_DENIED, false},
      {"the tool itself", u"C:\\Program Files\\Halvorn Software\\Corvane\\corvsetup.exe", [](sim::FileSystem&) {},
       ERROR_ACCESS_DENIED, false},
      {"a name outside Latin-1", u"C:\\missing\\\u0436\u0443\u0440\u043D\u0430\u043B \u2713 \U0001F600.log",
       [](sim::FileSystem&) {}, ERROR_PATH_NOT_FOUND, false},
  };
  auto arrange = [&] {
    StageAllFiles(files(), true);
    processes().Hold(Program(u"xlat0409.dll"), false);
    files().AddFolder(u"C:\\logs");
    files().AddFile(u"C:\\Windows\\win.ini", "[fonts]\r\n");
    files().AddFile(u"C:\\Program Files\\Halvorn Software\\Corvane\\Corvane.tlb", "type library");
    files().AddFile(m().modulePath, "the tool");
  };
  Fresh();
  arrange();
  const int plainCode = Run({u"--install"});
  const std::string plain = Outcome(plainCode);
  const std::vector<std::string> plainCalls = NonLogCalls();
  ASSERT_EQ(plainCode, 3010);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh();
    arrange();
    c.refuse(files());
    const std::u16string option = u"--log=" + c.path;
    const int code = Run({u"--install", option});

    const std::u16string said =
        u"corvsetup: cannot write the log \"" + c.path + u"\": error " + sim::Utf16(std::to_string(c.error)) + u"\n";
    EXPECT_EQ(m().standardError, said) << "said once, and nothing else";
    m().standardError.clear();
    EXPECT_EQ(Outcome(code), plain);
    EXPECT_EQ(NonLogCalls(), plainCalls);
    EXPECT_LE(sim::CallsOf("WriteFile").size(), c.partialLog ? 1u : 0u) << "no write after the first failure";
    if (!files().IsLink(kLogPath)) {
      EXPECT_EQ(files().Content(kLogPath).value_or(""), "") << "nothing logged";
    }
    EXPECT_EQ(files().Content(u"C:\\Windows\\win.ini"), "[fonts]\r\n");
    EXPECT_FALSE(files().FileExists(u"C:\\Windows\\install.log"));
    EXPECT_EQ(sim::Leaks(), "");
  }
}

TEST_F(SetupLogTest, LinksAboveTheLogsFolderAreFollowed) {
  // A redirected folder, as a profile's may be: the log lands in its target.
  files().AddFolder(u"D:\\Data\\Corvane Setup");
  files().AddFolderLink(u"C:\\ProgramData", u"D:\\Data");
  StageAllFiles(files(), false);
  EXPECT_EQ(Run({u"--install", u"--log=C:\\ProgramData\\Corvane Setup\\install.log"}), 0);
  EXPECT_EQ(m().standardError, u"");
  const std::string log = files().Content(u"D:\\Data\\Corvane Setup\\install.log").value_or("(no log)");
  ExpectInOrder(log, {"started:", "exit code 0"});

  // The root of a drive is a folder like any other.
  EXPECT_EQ(Run({u"--uninstall", u"--log=D:\\setup.log"}), 0);
  EXPECT_EQ(m().standardError, u"");
  ExpectInOrder(files().Content(u"D:\\setup.log").value_or("(no log)"), {"started:", "exit code 0"});
  EXPECT_EQ(sim::Leaks(), "");
}

}  // namespace
