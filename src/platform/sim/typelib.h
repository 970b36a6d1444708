// The simulated type library loader and its registrations.
//
// The machine knows a small table of type library files, filled by the test:
// a path (case ignored) and what the file declares. Loading one with
// REGKIND_REGISTER writes its registration below HKEY_CLASSES_ROOT\TypeLib,
// and its automation interfaces below HKEY_CLASSES_ROOT\Interface, the way
// the system does; every interface handed out is counted until it is
// released.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/win.h"

namespace sim {

struct TypeLibraryFile {
  GUID id{};
  WORD major = 1;
  WORD minor = 0;
  LCID locale = 0;
  SYSKIND platform = SYS_WIN64;  // what a 64-bit type library compiler writes
  unsigned flags = 0;
  std::u16string description = u"Corvane Type Library";
  // Automation interfaces, which the system registers under Interface, and
  // their names, in the same order.
  std::vector<GUID> interfaces;
  std::vector<std::u16string> interfaceNames;
  // Interfaces that are not automation interfaces (IUnknown declared inside
  // the library, say): declared, but the system registers nothing for them.
  std::vector<GUID> plainInterfaces;
  bool unreadable = false;  // present, but opening it is refused
};

class TypeLibraries {
 public:
  // Test side. The file is added to the machine's file system as well.
  void AddFile(const std::u16string& path, TypeLibraryFile file);
  void MarkUnreadable(const std::u16string& path);
  // The file at path; nullptr when the machine has none there.
  const TypeLibraryFile* FileAt(const std::u16string& path) const;
  int OpenInterfaces() const { return static_cast<int>(open_.size()); }
  // Releases of interfaces that were never handed out or already released.
  int StrayReleases() const { return strayReleases_; }

  // For the platform calls. An interface keeps the file as it was loaded.
  ITypeLib* Open(const TypeLibraryFile& file);
  bool Release(ITypeLib* typeLib);
  const TypeLibraryFile* Loaded(ITypeLib* typeLib) const;
  void ReleaseAll() { open_.clear(); }  // the process that held them ended

 private:
  std::vector<std::pair<std::u16string, TypeLibraryFile>> files_;
  std::map<std::uintptr_t, TypeLibraryFile> open_;
  std::uintptr_t nextInterface_ = 0x7100;
  int strayReleases_ = 0;
};

}  // namespace sim
