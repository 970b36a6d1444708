// An install whose look for the installed core library fails takes the
// library as absent: it withdraws no registration and carries on.
#include <algorithm>
#include <string>

#include "driver/sequences.h"
#include "product_files_fixture.h"

namespace {

class InstallAttributesTest : public ProductTest {};

TEST_F(InstallAttributesTest, CoreLibraryThatCannotBeLookedAtCountsAsAbsent) {
  struct Case {
    const char* why;
    DWORD refusal;  // of GetFileAttributesW on the installed core library
    std::size_t withdrawals;
  };
  const Case cases[] = {
      {"the library is seen: its registration is withdrawn first", ERROR_SUCCESS, 3},
      {"access denied", ERROR_ACCESS_DENIED, 0},
      {"sharing violation", ERROR_SHARING_VIOLATION, 0},
      {"out of memory", ERROR_NOT_ENOUGH_MEMORY, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Fresh();
    StageAll(true);
    if (c.refusal != ERROR_SUCCESS) files().Refuse(sim::FileCall::Attributes, Program(u"corvcore.dll"), c.refusal);
    DWORD rebootRequired = 0;

    EXPECT_EQ(RunInstall(HKEY_CURRENT_USER, &rebootRequired), 0);

    const auto looks = sim::CallsOf("GetFileAttributesW");
    EXPECT_EQ(std::count(looks.begin(), looks.end(), "\"" + sim::Utf8(Program(u"corvcore.dll")) + "\""), 1);
    EXPECT_EQ(sim::CallsOf("SHDeleteKeyW").size(), c.withdrawals);
    EXPECT_EQ(sim::Utf8(m().standardError), "");
    for (const char16_t* name : StagedFileSet)
      EXPECT_EQ(files().Content(Program(name)).value_or("(none)"), "new " + sim::Utf8(name)) << sim::Utf8(name);
    EXPECT_TRUE(reg().KeyExists(u"HKCU\\Software\\Classes\\.cvn")) << "the install did not register";
    EXPECT_EQ(sim::Leaks(), "");
  }
}

}  // namespace
