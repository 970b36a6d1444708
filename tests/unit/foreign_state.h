// What belongs to others on the simulated machine: keys, values and files
// that no run of the tool may change, whatever fails or interrupts it.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "product_files_fixture.h"
#include "shellreg/shell_integration.h"

class GuardedProductTest : public ProductTest {
 protected:
  // A fresh machine with the product as the operations expect to find it,
  // among others' files and keys: its libraries staged (and installed), its
  // type library beside the tool, and when installed its integration under
  // both roots and its automation server registered.
  void ArrangeProduct(bool installed) {
    Fresh();
    StageAll(installed);
    SeedForeignState();
    std::u16string tool = m().modulePath.substr(0, m().modulePath.rfind(u'\\'));
    sim::TypeLibraryFile library;
    library.id = GUID{0x2F8A6C13, 0xD94E, 0x4B71, {0xA5, 0xC8, 0x0E, 0x3B, 0x69, 0xD2, 0xF7, 0x15}};
    m().typeLibraries.AddFile(tool + u"\\Corvane.tlb", library);
    if (installed) {
      RegisterShellIntegration(HKEY_CURRENT_USER);
      RegisterShellIntegration(HKEY_LOCAL_MACHINE);
      const char16_t* argv[] = {u"corvsetup.exe", u"--installRegister"};
      RunTool(2, argv);
    }
  }

  // A program that only a restart of the system ends holding one library,
  // then the product running, restartable, and holding the others.
  void RunProduct() {
    processes().Run(sim::ProcessKind::NeedsReboot, {Program(u"xlat0416.dll")}, u"guard");
    std::vector<std::u16string> libraries;
    for (const char16_t* name : StagedFileSet) libraries.push_back(Program(name));
    processes().Run(sim::ProcessKind::Restartable, libraries, u"Corvane Terminal", Program(u"Corvane.exe"));
  }

  // Whatever happened to the runs, each shut the product down at most once
  // and started it again at most once, after the last change to its files.
  void ExpectProductStartedOnceAtTheEnd(const std::string& where, int runs = 1) {
    const sim::Process* product = processes().Named(u"Corvane Terminal");
    ASSERT_NE(product, nullptr) << where;
    EXPECT_LE(product->shutdowns, runs) << where;
    EXPECT_LE(product->starts, runs + 1) << where;
    if (product->starts < 2 || !product->running) return;
    for (const auto& [path, content] : product->loaded)
      EXPECT_EQ(files().Content(path), std::optional<std::string>(content)) << where << ": " << sim::Utf8(path);
  }

  // The libraries in program are one build: all "old", all "new", or none.
  // After a run that finished, an aside copy is left only where a running
  // application has it loaded (one run may leave one whose deletion failed).
  void ExpectOneWholeSet(const std::string& where, bool finished = true) {
    std::set<std::string> versions;
    for (const char16_t* name : StagedFileSet) {
      const std::optional<std::string> content = files().Content(Program(name));
      versions.insert(content ? content->substr(0, content->find(' ')) : "(none)");
    }
    EXPECT_EQ(versions.size(), 1u) << where << ": a mix of " << ::testing::PrintToString(versions);
    if (!finished) return;
    for (const auto& [path, content] : files().Listing()) {
      if (path.size() > 6 && path.compare(path.size() - 6, 6, u".aside") == 0) {
        EXPECT_GT(processes().HolderCount(path), 0) << where << ": aside copy left: " << sim::Utf8(path);
      }
    }
  }

  // Foreign files beside and around the installation, and foreign keys in
  // the roots the tool writes to.
  void SeedForeignState() {
    for (const auto& path : ForeignFiles()) files().AddFile(path, "foreign");
    reg().SetString(u"HKCU\\Software\\Classes\\.txt", u"", u"txtfile");
    reg().SetString(u"HKLM\\Software\\Classes\\CLSID\\{00000000-0000-0000-0000-000000000001}", u"", u"other");
    reg().SetString(u"HKLM\\Software\\Other Maker\\Product", u"AppPath", u"C:\\Other");
    // The key of the restart-time list holds the system's own values too.
    reg().SetValue(sim::kSessionManagerPath, u"BootExecute", REG_MULTI_SZ, MultiSz({u"autocheck autochk *"}));
  }

  void ExpectForeignUntouched(const std::string& foreignBefore, const std::string& where) {
    EXPECT_EQ(Foreign(reg().Dump()), foreignBefore) << where;
    for (const auto& path : ForeignFiles())
      EXPECT_EQ(files().Content(path), std::optional<std::string>("foreign")) << where << ": " << sim::Utf8(path);
  }

  // The registry dump without the product's own keys and the restart-time
  // list, which holds others' entries among the product's and is checked
  // entry by entry.
  static std::string Foreign(const std::string& dump) {
    std::string out, key;
    std::size_t start = 0;
    while (start < dump.size()) {
      std::size_t end = dump.find('\n', start);
      std::string line = dump.substr(start, end - start);
      start = end + 1;
      const bool keyLine = line.rfind("  ", 0) != 0;
      if (keyLine) key = line;
      const bool pendingList = StartsWithKey(key, kSessionManagerKey) && key.size() == sizeof kSessionManagerKey - 1 &&
                               line.rfind("  PendingFileRenameOperations ", 0) == 0;
      if (!Owned(key) && !(keyLine && Ancestor(key)) && !pendingList) out += line + "\n";
    }
    return out;
  }

 private:
  static std::vector<std::u16string> ForeignFiles() {
    return {u"C:\\program\\corvcore.dll", u"C:\\temp\\corvcore.dll", u"C:\\Windows\\System32\\msvcp140.dll",
            u"C:\\Other\\program\\corvcore.dll"};
  }

  static constexpr const char* kOwnedKeys[] = {
      "HKCU\\Software\\Classes\\CLSID\\{4B7D2E91-3A6C-4F08-9D15-72C3E8A0B6F4}",
      "HKLM\\Software\\Classes\\CLSID\\{4B7D2E91-3A6C-4F08-9D15-72C3E8A0B6F4}",
      "HKCU\\Software\\Classes\\.cvn",
      "HKLM\\Software\\Classes\\.cvn",
      "HKCU\\Software\\Classes\\CorvaneConnection",
      "HKLM\\Software\\Classes\\CorvaneConnection",
      "HKCU\\Software\\Classes\\CLSID\\{9E21C5D7-6B84-4A3F-8C02-1D5F7B93E460}",
      "HKLM\\Software\\Classes\\CLSID\\{9E21C5D7-6B84-4A3F-8C02-1D5F7B93E460}",
      "HKCU\\Software\\Classes\\Corvane.object",  // also covers "Corvane.object.1"
      "HKLM\\Software\\Classes\\Corvane.object",
      "HKCU\\Software\\Classes\\TypeLib\\{2F8A6C13-D94E-4B71-A5C8-0E3B69D2F715}",
      "HKLM\\Software\\Classes\\TypeLib\\{2F8A6C13-D94E-4B71-A5C8-0E3B69D2F715}",
      "HKCU\\Software\\Halvorn Software\\Corvane",
      "HKLM\\Software\\Halvorn Software\\Corvane",
  };
  static constexpr char kSessionManagerKey[] = "HKLM\\System\\CurrentControlSet\\Control\\Session Manager";

  // Key paths here are ASCII; their letter case does not matter.
  static bool StartsWithKey(const std::string& path, const std::string& prefix) {
    if (path.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(path[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
        return false;
    return true;
  }

  static bool Owned(const std::string& keyPath) {
    for (const char* owned : kOwnedKeys)
      if (StartsWithKey(keyPath, owned)) return true;
    return false;
  }

  // Keys such as Software\Classes\CLSID that hold the product's keys among
  // others: creating them on the way is expected, their values are not ours.
  static bool Ancestor(const std::string& keyPath) {
    for (const char* owned : kOwnedKeys) {
      const std::string path = owned;
      if (path.size() > keyPath.size() && path[keyPath.size()] == '\\' && StartsWithKey(path, keyPath)) return true;
    }
    return false;
  }
};
