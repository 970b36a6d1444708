// Paths composed from a folder's final path: the plain form where it names
// the same file within the usual limit, the "\\?\" form otherwise.
#include "common/final_path.h"

#include <string>

#include "sim_fixture.h"

namespace {

class FinalPathTest : public SimTest {};

TEST_F(FinalPathTest, ComposedInPlainFormOnlyWhereItNamesTheSameFile) {
  const std::u16string deep = u"C:\\" + std::u16string(250, u'd');
  const struct {
    const char* why;
    std::u16string folder;
    std::u16string composed;  // empty: does not fit
  } cases[] = {
      {"a local folder", u"\\\\?\\C:\\Corvane\\program", u"C:\\Corvane\\program\\a.dll"},
      {"a share", u"\\\\?\\UNC\\server\\share\\Corvane", u"\\\\server\\share\\Corvane\\a.dll"},
      {"the root of a drive", u"\\\\?\\D:\\", u"D:\\a.dll"},
      {"a component ending in a dot", u"\\\\?\\C:\\Corvane.\\program", u"\\\\?\\C:\\Corvane.\\program\\a.dll"},
      {"a component ending in a blank", u"\\\\?\\C:\\Corvane \\program", u"\\\\?\\C:\\Corvane \\program\\a.dll"},
      {"beyond the usual limit", u"\\\\?\\" + deep + u"\\program", u"\\\\?\\" + deep + u"\\program\\a.dll"},
      {"beyond the buffer", u"\\\\?\\C:\\" + std::u16string(kFinalPathCapacity, u'x'), u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    char16_t path[kFinalPathCapacity];
    plat::SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(ComposeInFinalPath(path, c.folder.c_str(), u"a.dll"), !c.composed.empty());
    EXPECT_EQ(std::u16string(path), c.composed);
    EXPECT_EQ(plat::GetLastError(), c.composed.empty() ? ERROR_FILENAME_EXCED_RANGE : ERROR_SUCCESS);
  }
}

}  // namespace
