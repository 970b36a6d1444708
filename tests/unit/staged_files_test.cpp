// The install and uninstall passes over the product's libraries against the
// simulated Windows: the set, the paths composed under AppPath, the order,
// and what a failure leaves.
#include "files/staged_files.h"

#include <string>
#include <vector>

#include "files/robust_file.h"
#include "platform/api.h"
#include "product_files_fixture.h"

namespace {

class StagedFilesTest : public ProductTest {};

TEST_F(StagedFilesTest, SetHoldsTheThirteenLibrariesInTheirOrder) {
  const std::vector<std::u16string> expected = {
      u"corvcore.dll", u"concrt140.dll",    u"xlat040c.dll",      u"xlat0407.dll", u"xlat0409.dll",
      u"xlat0414.dll", u"xlat0416.dll",     u"xlat0419.dll",      u"xlat0804.dll", u"xlat0816.dll",
      u"msvcp140.dll", u"vcruntime140.dll", u"vcruntime140_1.dll"};
  EXPECT_EQ(std::vector<std::u16string>(std::begin(StagedFileSet), std::end(StagedFileSet)), expected);
}

TEST_F(StagedFilesTest, ComposeProductPathRefusesWhatWouldNotFit) {
  struct Case {
    const char* why;
    std::u16string appPath;
    bool nullAppPath;
    bool ok;
    DWORD error;
  };
  const std::u16string fits(259 - 9 - 18, u'a');  // AppPath, "\program\", "vcruntime140_1.dll": 259 characters
  const Case cases[] = {
      {"an ordinary AppPath", kAppPath, false, true, 0},
      {"the longest AppPath that fits", fits, false, true, 0},
      {"one character more", fits + u"a", false, false, ERROR_FILENAME_EXCED_RANGE},
      {"empty AppPath", u"", false, false, ERROR_PATH_NOT_FOUND},
      {"no AppPath at all", u"", true, false, ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    char16_t path[kProductPathCapacity];
    plat::SetLastError(0);
    bool ok = ComposeProductPath(path, c.nullAppPath ? nullptr : c.appPath.c_str(), u"program", u"vcruntime140_1.dll");
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(plat::GetLastError(), c.error);
    EXPECT_EQ(std::u16string(path), ok ? c.appPath + u"\\program\\vcruntime140_1.dll" : u"");
  }
}

TEST_F(StagedFilesTest, PassMovesEveryFileInOrderReadingAppPathEachTime) {
  StageAll(true);
  DWORD rebootRequired = 0;
  HolderSession holders;

  EXPECT_TRUE(ReplaceStagedFiles(&rebootRequired, holders));

  std::vector<std::string> expected;
  for (const char16_t* name : StagedFileSet) {
    expected.push_back("\"" + sim::Utf8(Temp(name)) + "\", \"" + sim::Utf8(Program(name)) + "\", 0x3");
    EXPECT_EQ(files().Content(Program(name)).value_or("(none)"), "new " + sim::Utf8(name)) << sim::Utf8(name);
  }
  EXPECT_EQ(sim::CallsOf("MoveFileExW"), expected);
  EXPECT_EQ(sim::CallsOf("RegQueryValueExW").size(), 13u) << "AppPath is read anew for every file";
  EXPECT_EQ(rebootRequired, 0u);
  EXPECT_EQ(m().clockMs, 0u) << "no file was held, so no pause";
}

TEST_F(StagedFilesTest, FailuresDoNotStopThePassAndTheFirstErrorIsReported) {
  for (const char16_t* name : StagedFileSet)
    if (std::u16string(name) != u"xlat040c.dll") files().AddFile(Temp(name), "new");
  files().Refuse(sim::FileCall::Move, Program(u"msvcp140.dll"), ERROR_WRITE_FAULT);
  DWORD rebootRequired = 0;
  HolderSession holders;

  EXPECT_FALSE(ReplaceStagedFiles(&rebootRequired, holders));

  EXPECT_EQ(plat::GetLastError(), ERROR_FILE_NOT_FOUND) << "the error of the first failure, not of the last";
  EXPECT_EQ(sim::CallsOf("MoveFileExW").size(), 13u);
  for (const char16_t* name : StagedFileSet) {
    bool failed = std::u16string(name) == u"xlat040c.dll" || std::u16string(name) == u"msvcp140.dll";
    EXPECT_EQ(files().FileExists(Program(name)), !failed) << sim::Utf8(name);
  }
}

TEST_F(StagedFilesTest, RestartNeededByAnEarlyFileStaysSet) {
  StageAll(true);
  files().Hold(Program(u"corvcore.dll"), false);
  DWORD rebootRequired = 0;
  HolderSession holders;

  EXPECT_TRUE(ReplaceStagedFiles(&rebootRequired, holders));

  EXPECT_EQ(rebootRequired, 1u);
  EXPECT_EQ(files().Content(Program(u"vcruntime140_1.dll")).value_or("(none)"), "new vcruntime140_1.dll");
  EXPECT_EQ(m().clockMs, 1500u) << "one session for the one held file";
}

TEST_F(StagedFilesTest, WithoutAppPathNothingIsTouched) {
  for (bool present : {false, true}) {
    SCOPED_TRACE(present ? "AppPath empty" : "AppPath missing");
    Fresh();
    if (present)
      SetAppPath(u"");
    else
      reg().DeleteTree(u"HKCU\\Software\\Halvorn Software\\Corvane");
    StageAll(false);
    DWORD rebootRequired = 0;
    HolderSession holders;

    EXPECT_FALSE(ReplaceStagedFiles(&rebootRequired, holders));

    EXPECT_EQ(plat::GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(sim::CallsOf("MoveFileExW").empty()) << "nothing is tried at the root of the drive";
    EXPECT_EQ(sim::Leaks(), "");
  }
}

TEST_F(StagedFilesTest, AppPathTooLongForOneFileMovesNone) {
  // 233 characters: every name fits but the longest, "vcruntime140_1.dll";
  // replacing the others would leave the set split between two versions.
  const std::u16string appPath = u"C:\\" + std::u16string(230, u'p');
  SetAppPath(appPath);
  for (const char16_t* name : StagedFileSet) files().AddFile(appPath + u"\\temp\\" + name, "new");
  files().AddFolder(appPath + u"\\program");
  DWORD rebootRequired = 0;
  HolderSession holders;

  EXPECT_FALSE(ReplaceStagedFiles(&rebootRequired, holders));

  EXPECT_EQ(plat::GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_TRUE(sim::CallsOf("MoveFileExW").empty());
  EXPECT_FALSE(files().FileExists(appPath + u"\\program\\vcruntime140.dll"));
}

}  // namespace
