// Links inside the product's folder: an elevated run must act only on the
// product's own files, never on what a link there points to. Links above
// AppPath, and AppPath itself reached through one, are an administrator's
// business and are followed.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "product_files_fixture.h"

namespace {

// A folder standing for the system's, with libraries of the same names.
constexpr char16_t kSystemFolder[] = u"C:\\Windows\\System32";
const std::u16string kSystemFiles[] = {u"C:\\Windows\\System32\\corvcore.dll", u"C:\\Windows\\System32\\msvcp140.dll",
                                       u"C:\\Windows\\System32\\vcruntime140.dll"};

struct LinkCase {
  const char* why;
  std::function<void(sim::FileSystem&)> plant;
  std::u16string refusedPath;
  const char* reason;
};

class ProductFoldersTest : public ProductTest {
 protected:
  void SetUp() override {
    ProductTest::SetUp();
    SeedSystemFolder();
  }
  void SeedSystemFolder() {
    for (const std::u16string& path : kSystemFiles) files().AddFile(path, "system " + sim::Utf8(path));
  }

  int Run(std::vector<const char16_t*> args) {
    args.insert(args.begin(), u"corvsetup.exe");
    return RunTool(static_cast<int>(args.size()), args.data());
  }

  // The registry, but for the install event ID an install makes first.
  static std::string WithoutEventId(const std::string& dump) {
    std::string kept;
    for (std::size_t at = 0, end; at < dump.size(); at = end + 1) {
      end = dump.find('\n', at);
      if (end == std::string::npos) end = dump.size();
      const std::string line = dump.substr(at, end - at);
      if (line.find("EventID") == std::string::npos) kept += line + "\n";
    }
    return kept;
  }

  std::string SystemFolder() {
    std::string listing;
    for (const auto& [path, content] : files().Listing())
      if (path.rfind(kSystemFolder, 0) == 0) listing += sim::Utf8(path) + " = " + content + "\n";
    return listing;
  }

  static std::vector<LinkCase> LinkCases() {
    const std::u16string program = std::u16string(kAppPath) + u"\\program";
    const std::u16string temp = std::u16string(kAppPath) + u"\\temp";
    return {
        {"program a link to the system folder", [=](sim::FileSystem& f) { f.AddFolderLink(program, kSystemFolder); },
         program, "a link"},
        {"temp a link to the system folder", [=](sim::FileSystem& f) { f.AddFolderLink(temp, kSystemFolder); }, temp,
         "a link"},
        {"an installed library a link to a system library",
         [=](sim::FileSystem& f) { f.AddFileLink(program + u"\\msvcp140.dll", kSystemFiles[1]); },
         program + u"\\msvcp140.dll", "a link"},
        {"a staged library a link to a system library",
         [=](sim::FileSystem& f) { f.AddFileLink(temp + u"\\vcruntime140.dll", kSystemFiles[2]); },
         temp + u"\\vcruntime140.dll", "a link"},
    };
  }
};

TEST_F(ProductFoldersTest, ALinkInsideTheProductStopsTheRunBeforeItChangesAnything) {
  struct Mode {
    const char16_t* option;
    const char* failedLine;
    bool concernsTemp;
  };
  const Mode modes[] = {{u"--install", "ReplaceFileRobust failed: 4395\n", true},
                        {u"--uninstall", "DeleteFileRobust failed: 4395\n", false}};
  for (const LinkCase& c : LinkCases()) {
    for (const Mode& mode : modes) {
      const bool concerned = mode.concernsTemp || c.refusedPath.find(u"\\temp") == std::u16string::npos;
      if (!concerned) continue;
      SCOPED_TRACE(std::string(c.why) + " " + sim::Utf8(mode.option));
      Fresh();
      SeedSystemFolder();
      c.plant(files());
      // The product's own files, wherever a link has not taken their place.
      for (const char16_t* name : StagedFileSet) {
        if (!files().IsLink(Temp(name)) && !files().IsLink(Temp(u""))) files().AddFile(Temp(name), "new");
        if (!files().IsLink(Program(name)) && !files().IsLink(Program(u""))) files().AddFile(Program(name), "old");
      }
      const std::string systemBefore = SystemFolder();
      const std::string before = files().Dump();
      const std::string registryBefore = WithoutEventId(reg().Dump());

      EXPECT_EQ(Run({mode.option, u"--scope=machine"}), 1);
      EXPECT_EQ(sim::Utf8(m().standardError),
                "refused \"" + sim::Utf8(c.refusedPath) + "\": " + c.reason + "\n" + mode.failedLine);
      EXPECT_EQ(SystemFolder(), systemBefore) << "the system folder changed";
      EXPECT_EQ(files().Dump(), before) << "a file changed";
      EXPECT_EQ(WithoutEventId(reg().Dump()), registryBefore) << "the registry changed";
      EXPECT_TRUE(sim::CallsOf("MoveFileExW").empty());
      EXPECT_TRUE(sim::CallsOf("DeleteFileW").empty());
      EXPECT_EQ(sim::Leaks(), "");
    }
  }
}

TEST_F(ProductFoldersTest, LinksToAndAboveAppPathAreFollowed) {
  struct Case {
    const char* why;
    std::u16string appPath;
    std::function<void(sim::FileSystem&)> plant;
    std::u16string realFolder;
  } cases[] = {
      {"AppPath itself a link", u"C:\\Corvane",
       [](sim::FileSystem& f) { f.AddFolderLink(u"C:\\Corvane", u"D:\\Real\\Corvane"); }, u"D:\\Real\\Corvane"},
      {"a redirected profile above AppPath", u"C:\\Users\\ana\\Apps\\Corvane",
       [](sim::FileSystem& f) { f.AddFolderLink(u"C:\\Users\\ana", u"E:\\Profiles\\ana"); },
       u"E:\\Profiles\\ana\\Apps\\Corvane"},
      {"AppPath the root of a drive", u"D:\\", [](sim::FileSystem&) {}, u"D:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh();
    files().AddFolder(c.realFolder + u"\\program");
    files().AddFolder(c.realFolder + u"\\temp");
    c.plant(files());
    SetAppPath(c.appPath);
    for (const char16_t* name : StagedFileSet) files().AddFile(c.realFolder + u"\\temp\\" + name, "new");

    EXPECT_EQ(Run({u"--install"}), 0) << sim::Utf8(m().standardError);
    for (const char16_t* name : StagedFileSet)
      EXPECT_EQ(files().Content(c.realFolder + u"\\program\\" + name).value_or("-"), "new") << sim::Utf8(name);
    EXPECT_EQ(Run({u"--uninstall"}), 0) << sim::Utf8(m().standardError);
    for (const char16_t* name : StagedFileSet)
      EXPECT_FALSE(files().FileExists(c.realFolder + u"\\program\\" + name)) << sim::Utf8(name);
    EXPECT_EQ(m().standardError, u"");
    EXPECT_EQ(sim::Leaks(), "");
  }
}

TEST_F(ProductFoldersTest, TheFoldersAreHeldAgainstRenamingUntilTheWorkIsDone) {
  StageAll(true);
  ASSERT_EQ(Run({u"--uninstall"}), 0);
  // AppPath, program and temp, opened without sharing deletion...
  std::vector<std::string> held;
  for (const std::string& opened : sim::CallsOf("CreateFileW"))
    if (opened.find("share 0x3,") != std::string::npos) held.push_back(opened.substr(0, opened.find(',')));
  const std::string app = sim::Utf8(kAppPath);
  EXPECT_EQ(held, (std::vector<std::string>{"\"" + app + "\"", "\"" + app + "\\program\"", "\"" + app + "\\temp\""}));
  // ...and closed only after the last deletion.
  const std::vector<std::string> names = sim::CallNames();
  const auto lastDeletion = std::find(names.rbegin(), names.rend(), "DeleteFileW");
  ASSERT_NE(lastDeletion, names.rend());
  EXPECT_GE(std::count(names.rbegin(), lastDeletion, std::string("CloseHandle")), 3);
}

// Another program of the same user acts while the run goes on: at the
// withdrawal notice (the shell's association-change notice, which a program
// can wait for), at the pause after the holders are shut down, or between the
// log's checks. Whatever it points AppPath or a link at, the run acts on the
// folders it checked, and nothing outside the product's folders changes.
TEST_F(ProductFoldersTest, NothingTheRunCheckedIsRedirectedByAnotherProgram) {
  struct Race {
    const char* why;
    std::vector<const char16_t*> args;
    std::function<void()> arrange;
    const char* call;  // the other program acts as this call of the run begins
    int occurrence;
    std::function<void()> act;
    int exitCode;
    std::u16string productFolder;  // what AppPath reached when checked; none when it was missing
  };
  const Race races[] = {
      {"install: AppPath pointed at a folder whose program is a link, at the withdrawal notice",
       {u"--install"},
       [this] {
         StageAll(true);
         files().AddFolderLink(u"C:\\Evil\\program", kSystemFolder);
         files().AddFolder(u"C:\\Evil\\temp");
         for (const char16_t* name : StagedFileSet) files().AddFile(u"C:\\Evil\\temp\\" + std::u16string(name), "evil");
       },
       "SHChangeNotify",
       1,
       [this] { SetAppPath(u"C:\\Evil"); },
       0,
       kAppPath},
      {"install: a link above AppPath re-pointed at the pause",
       {u"--install"},
       [this] {
         for (const char16_t* name : StagedFileSet) {
           files().AddFile(u"E:\\Profiles\\ana\\Corvane\\program\\" + std::u16string(name), "old");
           files().AddFile(u"E:\\Profiles\\ana\\Corvane\\temp\\" + std::u16string(name), "new");
           files().AddFile(u"E:\\Evil\\Corvane\\program\\" + std::u16string(name), "other's");
           files().AddFile(u"E:\\Evil\\Corvane\\temp\\" + std::u16string(name), "evil");
         }
         files().AddFolderLink(u"C:\\Users\\ana", u"E:\\Profiles\\ana");
         SetAppPath(u"C:\\Users\\ana\\Corvane");
         processes().Hold(u"E:\\Profiles\\ana\\Corvane\\program\\corvcore.dll", true);
       },
       "Sleep",
       1,
       [this] { files().AddFolderLink(u"C:\\Users\\ana", u"E:\\Evil"); },
       0,
       u"E:\\Profiles\\ana\\Corvane"},
      {"install: AppPath pointed elsewhere and the link above it re-pointed between the check and the first move",
       {u"--install"},
       [this] {
         for (const char16_t* name : StagedFileSet) {
           files().AddFile(u"E:\\Profiles\\ana\\Corvane\\temp\\" + std::u16string(name), "new");
           files().AddFile(u"E:\\Evil\\Corvane\\program\\" + std::u16string(name), "other's");
           files().AddFile(u"E:\\Evil\\Corvane\\temp\\" + std::u16string(name), "evil");
         }
         files().AddFolder(u"E:\\Profiles\\ana\\Corvane\\program");
         files().AddFolderLink(u"C:\\Users\\ana", u"E:\\Profiles\\ana");
         files().AddFolderLink(u"C:\\Evil\\program", kSystemFolder);
         SetAppPath(u"C:\\Users\\ana\\Corvane");
       },
       "MoveFileExW",
       1,
       [this] {
         SetAppPath(u"C:\\Evil");
         files().AddFolderLink(u"C:\\Users\\ana", u"E:\\Evil");
       },
       0,
       u"E:\\Profiles\\ana\\Corvane"},
      {"uninstall: AppPath itself a link re-pointed at the withdrawal notice",
       {u"--uninstall"},
       [this] {
         for (const char16_t* name : StagedFileSet) {
           files().AddFile(u"D:\\Real\\Corvane\\program\\" + std::u16string(name), "old");
           files().AddFile(u"C:\\Evil\\program\\" + std::u16string(name), "other's");
         }
         files().AddFolderLink(u"C:\\Corvane", u"D:\\Real\\Corvane");
         SetAppPath(u"C:\\Corvane");
       },
       "SHChangeNotify",
       1,
       [this] { files().AddFolderLink(u"C:\\Corvane", u"C:\\Evil"); },
       0,
       u"D:\\Real\\Corvane"},
      {"uninstall: a folder put where AppPath was missing, at the withdrawal notice",
       {u"--uninstall"},
       [this] { SetAppPath(u"C:\\Corvane"); },
       "SHChangeNotify",
       1,
       [this] { files().AddFolderLink(u"C:\\Corvane\\program", kSystemFolder); },
       0,
       u""},
      {"log: the link above its folder re-pointed between the folder's check and the file's creation",
       {u"--uninstall", u"--log=C:\\logs\\sub\\setup.log"},
       [this] {
         files().AddFolder(u"D:\\logs\\sub");
         files().AddFolder(u"D:\\other\\sub");
         files().AddFolderLink(u"C:\\logs", u"D:\\logs");
       },
       "CreateFileW",
       2,
       [this] { files().AddFolderLink(u"C:\\logs", u"D:\\other"); },
       0,
       u""},
  };
  for (const Race& race : races) {
    SCOPED_TRACE(race.why);
    Fresh();
    SeedSystemFolder();
    race.arrange();
    std::vector<std::u16string> untouched;  // every file outside the product's folder
    for (const auto& [path, content] : files().Listing())
      if (race.productFolder.empty() || path.rfind(race.productFolder + u"\\", 0) != 0) untouched.push_back(path);
    std::vector<std::string> before;
    for (const std::u16string& path : untouched) before.push_back(files().Content(path).value_or("(gone)"));
    sim::RaceAt(race.call, race.occurrence, race.act);

    EXPECT_EQ(Run(race.args), race.exitCode) << sim::Utf8(m().standardError);

    EXPECT_TRUE(m().races.empty()) << "the other program never acted";
    std::vector<std::string> after;
    for (const std::u16string& path : untouched) after.push_back(files().Content(path).value_or("(gone)"));
    EXPECT_EQ(after, before) << "a file outside the product's folder changed";
    for (const char16_t* name : StagedFileSet) {
      if (race.productFolder.empty()) break;
      const std::u16string path = race.productFolder + u"\\program\\" + name;
      if (race.args[0] == std::u16string(u"--install"))
        EXPECT_EQ(files().Content(path).value_or("(none)").substr(0, 3), "new") << sim::Utf8(path);
      else
        EXPECT_FALSE(files().FileExists(path)) << sim::Utf8(path);
    }
    EXPECT_FALSE(files().FileExists(u"D:\\other\\sub\\setup.log")) << "a log file left in the folder not checked";
    if (race.args.size() > 1) {
      EXPECT_TRUE(files().FileExists(u"D:\\logs\\sub\\setup.log")) << "the run had no log";
    }
    EXPECT_EQ(sim::Leaks(), "");
  }
}

// Windows refuses to rename a folder the run holds open without sharing
// deletion, or any folder above it: the other program cannot take "program"
// or AppPath away at the pause to put a link in its place. (Wine renames
// them; tests/e2e/test_races.py shows what it then does.)
TEST_F(ProductFoldersTest, AHeldFolderAndTheFoldersAboveItKeepTheirNamesDuringTheRun) {
  StageAll(true);
  processes().Hold(Program(kCoreLibraryName), true);
  const std::u16string app = kAppPath;
  const std::u16string renamed[] = {app + u"\\program", app, u"C:\\Program Files\\Halvorn Software"};
  std::vector<DWORD> errors;
  sim::RaceAt("Sleep", 1, [&] {
    for (const std::u16string& folder : renamed) {
      const std::u16string aside = folder + u".old";
      errors.push_back(plat::MoveFileExW(folder.c_str(), aside.c_str(), 0) ? ERROR_SUCCESS : plat::GetLastError());
      if (errors.back() == ERROR_SUCCESS) files().AddFolderLink(folder, kSystemFolder);
    }
  });
  const std::string systemBefore = SystemFolder();

  EXPECT_EQ(Run({u"--uninstall"}), 0) << sim::Utf8(m().standardError);

  EXPECT_EQ(errors, (std::vector<DWORD>{ERROR_SHARING_VIOLATION, ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED}));
  EXPECT_EQ(SystemFolder(), systemBefore);
  for (const char16_t* name : StagedFileSet) EXPECT_FALSE(files().FileExists(Program(name))) << sim::Utf8(name);
  EXPECT_EQ(sim::Leaks(), "");
}

}  // namespace
