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

TEST_F(StagedFilesTest, PassMovesEveryFileInOrderInTheFoldersAsChecked) {
  StageAll(true);
  DWORD rebootRequired = 0;
  HolderSession holders;
  ProductFolders folders;
  ASSERT_EQ(folders.Open(kAppPath), ERROR_SUCCESS);
  // Another program points AppPath elsewhere after the check.
  files().AddFolder(u"C:\\Victim\\program");
  SetAppPath(u"C:\\Victim");

  EXPECT_TRUE(ReplaceStagedFiles(folders, &rebootRequired, holders));

  std::vector<std::string> expected;
  for (const char16_t* name : StagedFileSet) {
    expected.push_back("\"" + sim::Utf8(Temp(name)) + "\", \"" + sim::Utf8(Program(name)) + "\", 0x3");
    EXPECT_EQ(files().Content(Program(name)).value_or("(none)"), "new " + sim::Utf8(name)) << sim::Utf8(name);
  }
  EXPECT_EQ(sim::CallsOf("MoveFileExW"), expected);
  EXPECT_TRUE(sim::CallsOf("RegQueryValueExW").empty()) << "the pass reads no AppPath";
  EXPECT_EQ(rebootRequired, 0u);
  EXPECT_EQ(m().clockMs, 0u) << "no file was held, so no pause";
}

TEST_F(StagedFilesTest, FailuresDoNotStopThePassAndTheFirstErrorIsReported) {
  for (const char16_t* name : StagedFileSet)
    if (std::u16string(name) != u"xlat040c.dll") files().AddFile(Temp(name), "new");
  files().Refuse(sim::FileCall::Move, Program(u"msvcp140.dll"), ERROR_WRITE_FAULT);
  DWORD rebootRequired = 0;
  HolderSession holders;

  EXPECT_FALSE(ReplaceStaged(&rebootRequired, holders));

  EXPECT_EQ(plat::GetLastError(), ERROR_FILE_NOT_FOUND) << "the error of the first failure, not of the last";
  EXPECT_EQ(sim::CallsOf("MoveFileExW").size(), 13u);
  for (const char16_t* name : StagedFileSet) {
    bool failed = std::u16string(name) == u"xlat040c.dll" || std::u16string(name) == u"msvcp140.dll";
    EXPECT_EQ(files().FileExists(Program(name)), !failed) << sim::Utf8(name);
  }
}

TEST_F(StagedFilesTest, RestartNeededByAnEarlyFileStaysSet) {
  StageAll(true);
  processes().Hold(Program(u"corvcore.dll"), false);
  DWORD rebootRequired = 0;
  HolderSession holders;

  EXPECT_TRUE(ReplaceStaged(&rebootRequired, holders));

  EXPECT_EQ(rebootRequired, 1u);
  EXPECT_EQ(files().Content(Program(u"vcruntime140_1.dll")).value_or("(none)"), "new vcruntime140_1.dll");
  EXPECT_EQ(m().clockMs, 1500u) << "one session for the one held file";
}

TEST_F(StagedFilesTest, WithoutTheFoldersNothingIsTouched) {
  for (const char16_t* appPath : {u"", u"C:\\Nowhere"}) {
    SCOPED_TRACE(sim::Utf8(appPath));
    Fresh();
    StageAll(false);
    DWORD rebootRequired = 0;
    HolderSession holders;
    ProductFolders folders;
    ASSERT_EQ(folders.Open(appPath), ERROR_SUCCESS);

    EXPECT_FALSE(ReplaceStagedFiles(folders, &rebootRequired, holders));

    EXPECT_EQ(plat::GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(sim::CallsOf("MoveFileExW").empty()) << "nothing is tried at the root of the drive";
    EXPECT_EQ(sim::Leaks(), "");
  }
}

// AppPath itself fits (it is a link), the folder it reaches does not fit the
// usual limit: the files move by the "\\?\" form of its final path.
TEST_F(StagedFilesTest, FolderBeyondTheUsualLimitIsReachedByItsLongForm) {
  const std::u16string real = u"D:\\" + std::u16string(240, u'r');
  files().AddFolder(real + u"\\program");
  for (const char16_t* name : StagedFileSet) files().AddFile(real + u"\\temp\\" + name, "new");
  files().AddFolderLink(u"C:\\Corvane", real);
  DWORD rebootRequired = 0;
  HolderSession holders;
  ProductFolders folders;
  ASSERT_EQ(folders.Open(u"C:\\Corvane"), ERROR_SUCCESS);

  EXPECT_TRUE(ReplaceStagedFiles(folders, &rebootRequired, holders));

  const auto moves = sim::CallsOf("MoveFileExW");
  ASSERT_EQ(moves.size(), 13u);
  EXPECT_EQ(moves[12], "\"\\\\?\\" + sim::Utf8(real) + "\\temp\\vcruntime140_1.dll\", \"\\\\?\\" + sim::Utf8(real) +
                           "\\program\\vcruntime140_1.dll\", 0x3");
  for (const char16_t* name : StagedFileSet)
    EXPECT_EQ(files().Content(real + u"\\program\\" + name).value_or("(none)"), "new") << sim::Utf8(name);
}

}  // namespace
