// A simulated machine with a product installation: AppPath in the per-user
// product key, the "program" and "temp" folders under it, and helpers for the
// restart-time list.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "files/product_folders.h"
#include "files/staged_files.h"
#include "sim_fixture.h"

class ProductTest : public SimTest {
 protected:
  static constexpr char16_t kAppPath[] = u"C:\\Program Files\\Halvorn Software\\Corvane";

  void SetUp() override {
    SimTest::SetUp();
    Arrange();
  }
  // A fresh machine with the installation's key and folders, for tests that
  // walk a table of cases.
  void Fresh() {
    sim::Reset();
    Arrange();
  }
  void Arrange() {
    SetAppPath(kAppPath);
    files().AddFolder(Program(u""));
    files().AddFolder(Temp(u""));
  }

  sim::FileSystem& files() { return m().files; }

  // The install pass over the folders of kAppPath, checked and held as a run
  // does it.
  bool ReplaceStaged(DWORD* rebootRequired, HolderSession& holders) {
    ProductFolders folders;
    EXPECT_EQ(folders.Open(kAppPath), ERROR_SUCCESS);
    return ReplaceStagedFiles(folders, rebootRequired, holders);
  }

  void SetAppPath(const std::u16string& path) {
    reg().SetString(u"HKCU\\Software\\Halvorn Software\\Corvane", u"AppPath", path);
  }
  static std::u16string Program(const std::u16string& name) { return std::u16string(kAppPath) + u"\\program\\" + name; }
  static std::u16string Temp(const std::u16string& name) { return std::u16string(kAppPath) + u"\\temp\\" + name; }
  // A path as the restart-time list names it.
  static std::u16string Nt(const std::u16string& path) { return u"\\??\\" + path; }

  // Every file of the set staged as "new <name>", and, when asked, an installed
  // copy "old <name>".
  void StageAll(bool alsoInstalled) {
    for (const char16_t* name : StagedFileSet) {
      files().AddFile(Temp(name), "new " + sim::Utf8(name));
      if (alsoInstalled) files().AddFile(Program(name), "old " + sim::Utf8(name));
    }
  }

  // A REG_MULTI_SZ image of these strings, each with its NUL, followed by the
  // empty string that ends a list when terminated.
  static std::vector<std::uint8_t> MultiSz(const std::vector<std::u16string>& strings, bool terminated = true) {
    std::u16string chars;
    for (const auto& s : strings) {
      chars += s;
      chars += u'\0';
    }
    if (terminated) chars += u'\0';
    std::vector<std::uint8_t> bytes;
    for (char16_t c : chars) {
      bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return bytes;
  }

  void SetPendingList(const std::vector<std::uint8_t>& bytes, DWORD type = REG_MULTI_SZ) {
    reg().SetValue(sim::kSessionManagerPath, sim::kPendingRenamesValue, type, bytes);
  }
  std::optional<sim::Value> PendingValue() {
    return reg().GetValue(sim::kSessionManagerPath, sim::kPendingRenamesValue);
  }
  std::vector<sim::PendingOperation> Pending() {
    return m().restartList.Operations().value_or(std::vector<sim::PendingOperation>{});
  }
};

namespace sim {
// Readable failure output for the list's entries.
inline void PrintTo(const sim::PendingOperation& op, std::ostream* os) {
  *os << "{\"" << sim::Utf8(op.source) << "\", \"" << sim::Utf8(op.target) << "\"}";
}
}  // namespace sim
