// The product's automation server as its registration writes it, and a
// simulated machine with its type library file.
#pragma once

#include <string>

#include "platform/sim/sim.h"
#include "sim_fixture.h"

inline const std::u16string kClassText = u"{9E21C5D7-6B84-4A3F-8C02-1D5F7B93E460}";
inline const std::u16string kLibraryText = u"{2F8A6C13-D94E-4B71-A5C8-0E3B69D2F715}";
inline const std::u16string kClassKey = u"Software\\Classes\\CLSID\\" + kClassText;
inline const std::u16string kVersionIndependentKey = u"Software\\Classes\\Corvane.object";
inline const std::u16string kProgIdKey = u"Software\\Classes\\Corvane.object.1";
inline const std::u16string kTypeLibraryKey = u"Software\\Classes\\TypeLib\\" + kLibraryText;
inline const std::u16string kFolder = u"C:\\Program Files\\Halvorn Software\\Corvane\\";  // the simulated tool's folder
inline constexpr GUID kClassId = {0x9E21C5D7, 0x6B84, 0x4A3F, {0x8C, 0x02, 0x1D, 0x5F, 0x7B, 0x93, 0xE4, 0x60}};
inline constexpr GUID kLibraryId = {0x2F8A6C13, 0xD94E, 0x4B71, {0xA5, 0xC8, 0x0E, 0x3B, 0x69, 0xD2, 0xF7, 0x15}};
// An automation interface of the library, which the system registers too.
inline constexpr GUID kInterfaceId = {0x6A1D4F82, 0x3C5B, 0x4E97, {0xB2, 0x08, 0x91, 0xE7, 0xD3, 0xC5, 0xA4, 0xF6}};
inline const std::u16string kInterfaceKey = u"HKCR\\Interface\\{6A1D4F82-3C5B-4E97-B208-91E7D3C5A4F6}";

struct Scope {
  HKEY root;
  std::u16string name;
};
inline const Scope kScopes[] = {{HKEY_CURRENT_USER, u"HKCU"}, {HKEY_LOCAL_MACHINE, u"HKLM"}};
inline const std::u16string kTrees[] = {kClassKey, kVersionIndependentKey, kProgIdKey, kTypeLibraryKey};

class TypeLibraryFileTest : public SimTest {
 protected:
  // A library that describes itself as the tool's entry 12 does, so the
  // system's record below HKEY_CLASSES_ROOT may overlay the tool's own.
  void AddTypeLibrary(const std::u16string& path, const std::u16string& description = u"Corvane Library") {
    sim::TypeLibraryFile file;
    file.id = kLibraryId;
    file.description = description;
    file.interfaces = {kInterfaceId};
    m().typeLibraries.AddFile(path, file);
  }
};
