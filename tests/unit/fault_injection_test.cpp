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
#include "platform/sim/names.h"
#include "product_files_fixture.h"
#include "shellreg/shell_integration.h"

namespace {

const char16_t* const kOwnedKeys[] = {
    u"HKCU\\Software\\Classes\\CLSID\\{4B7D2E91-3A6C-4F08-9D15-72C3E8A0B6F4}",
    u"HKLM\\Software\\Classes\\CLSID\\{4B7D2E91-3A6C-4F08-9D15-72C3E8A0B6F4}",
    u"HKCU\\Software\\Classes\\.cvn",
    u"HKLM\\Software\\Classes\\.cvn",
    u"HKCU\\Software\\Classes\\CorvaneConnection",
    u"HKLM\\Software\\Classes\\CorvaneConnection",
    u"HKCU\\Software\\Classes\\CLSID\\{9E21C5D7-6B84-4A3F-8C02-1D5F7B93E460}",
    u"HKLM\\Software\\Classes\\CLSID\\{9E21C5D7-6B84-4A3F-8C02-1D5F7B93E460}",
    u"HKCU\\Software\\Classes\\Corvane.object",
    u"HKLM\\Software\\Classes\\Corvane.object",
    u"HKCU\\Software\\Classes\\TypeLib\\{2F8A6C13-D94E-4B71-A5C8-0E3B69D2F715}",
    u"HKLM\\Software\\Classes\\TypeLib\\{2F8A6C13-D94E-4B71-A5C8-0E3B69D2F715}",
    u"HKCU\\Software\\Halvorn Software\\Corvane",
    u"HKLM\\Software\\Halvorn Software\\Corvane",
    u"HKLM\\System\\CurrentControlSet\\Control\\Session Manager",
};

// "Corvane.object" also covers "Corvane.object.1": both are the product's.
bool Owned(const std::string& keyPath) {
  for (const char16_t* owned : kOwnedKeys) {
    std::string prefix = sim::Utf8(owned);
    if (keyPath.size() >= prefix.size() && sim::SameName(sim::Utf16(keyPath.substr(0, prefix.size())), owned))
      return true;
  }
  return false;
}

// Keys such as Software\Classes\CLSID that hold the product's keys among
// others: creating them on the way is expected, their values are not ours.
bool Ancestor(const std::string& keyPath) {
  for (const char16_t* owned : kOwnedKeys) {
    std::string path = sim::Utf8(owned);
    if (path.size() > keyPath.size() && path[keyPath.size()] == '\\' &&
        sim::SameName(sim::Utf16(path.substr(0, keyPath.size())), sim::Utf16(keyPath)))
      return true;
  }
  return false;
}

// The registry dump without the product's own keys.
std::string Foreign(const std::string& dump) {
  std::string out, key;
  std::size_t start = 0;
  while (start < dump.size()) {
    std::size_t end = dump.find('\n', start);
    std::string line = dump.substr(start, end - start);
    start = end + 1;
    const bool keyLine = line.rfind("  ", 0) != 0;
    if (keyLine) key = line;
    if (!Owned(key) && !(keyLine && Ancestor(key))) out += line + "\n";
  }
  return out;
}

struct Operation {
  const char* name;
  std::vector<const char16_t*> args;
  std::set<int> exitCodes;
  bool installedBefore;
};

class FaultInjectionTest : public ProductTest {
 protected:
  // Foreign files and keys that no run may touch, the tool's own folder, and
  // an installation as the operation expects to find it.
  void Arrange(const Operation& op) {
    Fresh();
    StageAll(op.installedBefore);
    for (const auto& path : ForeignFiles()) files().AddFile(path, "foreign");
    reg().SetString(u"HKCU\\Software\\Classes\\.txt", u"", u"txtfile");
    reg().SetString(u"HKLM\\Software\\Classes\\CLSID\\{00000000-0000-0000-0000-000000000001}", u"", u"other");
    reg().SetString(u"HKLM\\Software\\Other Maker\\Product", u"AppPath", u"C:\\Other");
    std::u16string tool = m().modulePath.substr(0, m().modulePath.rfind(u'\\'));
    sim::TypeLibraryFile library;
    library.id = GUID{0x2F8A6C13, 0xD94E, 0x4B71, {0xA5, 0xC8, 0x0E, 0x3B, 0x69, 0xD2, 0xF7, 0x15}};
    m().typeLibraries.AddFile(tool + u"\\Corvane.tlb", library);
    if (op.installedBefore) {
      RegisterShellIntegration(HKEY_CURRENT_USER);
      RegisterShellIntegration(HKEY_LOCAL_MACHINE);
      Run(Operation{"", {u"--installRegister"}, {0}, false});
    }
    m().calls.clear();
    m().injectableCalls = 0;
  }

  static std::vector<std::u16string> ForeignFiles() {
    return {u"C:\\program\\corvcore.dll", u"C:\\temp\\corvcore.dll", u"C:\\Windows\\System32\\msvcp140.dll",
            u"C:\\Other\\program\\corvcore.dll"};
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
    EXPECT_EQ(Foreign(reg().Dump()), foreignBefore) << where;
    for (const auto& path : ForeignFiles())
      EXPECT_EQ(files().Content(path), std::optional<std::string>("foreign")) << where << ": " << sim::Utf8(path);
    if (op.args.front() != std::u16string(u"--install")) {
      for (const char16_t* name : StagedFileSet)
        EXPECT_TRUE(files().FileExists(Temp(name))) << where << ": staged " << sim::Utf8(name);
    }
    m().comDepth = 0;  // an ended process releases its apartment with it
  }
};

const Operation kOperations[] = {
    {"install fresh", {u"--install"}, {0, 1, 3010}, false},
    {"install over an installation", {u"--install", u"--scope=machine"}, {0, 1, 3010}, true},
    {"uninstall", {u"--uninstall"}, {0, 3010}, true},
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
