#include "platform/sim/typelib.h"

#include <cstdio>

#include "platform/api.h"
#include "platform/sim/names.h"
#include "platform/sim/sim.h"

namespace sim {

void TypeLibraries::AddFile(const std::u16string& path, TypeLibraryFile file) {
  // The library is a file on the machine's disk too.
  if (!machine().files.FileExists(path)) machine().files.AddFile(path, "type library");
  for (auto& [known, existing] : files_)
    if (SameName(known, path)) {
      existing = std::move(file);
      return;
    }
  files_.emplace_back(path, std::move(file));
}

void TypeLibraries::MarkUnreadable(const std::u16string& path) {
  for (auto& [known, file] : files_)
    if (SameName(known, path)) file.unreadable = true;
}

const TypeLibraryFile* TypeLibraries::FileAt(const std::u16string& path) const {
  for (const auto& [known, file] : files_)
    if (SameName(known, path)) return &file;
  return nullptr;
}

ITypeLib* TypeLibraries::Open(const TypeLibraryFile& file) {
  std::uintptr_t id = nextInterface_;
  nextInterface_ += 0x10;
  open_.emplace(id, file);
  return reinterpret_cast<ITypeLib*>(id);
}

const TypeLibraryFile* TypeLibraries::Loaded(ITypeLib* typeLib) const {
  auto it = open_.find(reinterpret_cast<std::uintptr_t>(typeLib));
  return it != open_.end() ? &it->second : nullptr;
}

bool TypeLibraries::Release(ITypeLib* typeLib) {
  if (open_.erase(reinterpret_cast<std::uintptr_t>(typeLib)) != 0) return true;
  ++strayReleases_;
  return false;
}

}  // namespace sim

namespace plat {
namespace {

using sim::Key;

sim::Registry& Reg() { return sim::machine().registry; }

std::u16string Hex(unsigned long value) {
  char text[16];
  std::snprintf(text, sizeof text, "%lx", value);
  return sim::Utf16(text);
}

std::u16string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return sim::Utf16(text);
}

const char16_t* PlatformName(SYSKIND platform) {
  switch (platform) {
    case SYS_WIN16:
      return u"win16";
    case SYS_WIN32:
      return u"win32";
    case SYS_MAC:
      return u"mac";
    case SYS_WIN64:
      return u"win64";
  }
  return u"win32";
}

// "Interface\{id}", relative to HKEY_CLASSES_ROOT.
std::u16string InterfaceKeyName(const GUID& id) { return u"Interface\\" + GuidText(id); }

// The standard marshaler of automation interfaces.
constexpr char16_t kAutomationProxy[] = u"{00020424-0000-0000-C000-000000000046}";

// "TypeLib\{id}\1.0", relative to HKEY_CLASSES_ROOT.
std::u16string VersionKeyName(const GUID& id, WORD major, WORD minor) {
  return u"TypeLib\\" + GuidText(id) + u"\\" + Hex(major) + u"." + Hex(minor);
}

bool PutText(Key* key, const std::u16string& name, const std::u16string& text) {
  if (key == nullptr || key->denyWrite) return false;
  std::vector<std::uint8_t> bytes((text.size() + 1) * 2);
  for (std::size_t i = 0; i < text.size(); ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(text[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
  }
  for (sim::Value& v : key->values)
    if (v.name == name) {
      v.type = REG_SZ;
      v.data = std::move(bytes);
      return true;
    }
  key->values.push_back(sim::Value{name, REG_SZ, std::move(bytes)});
  return true;
}

bool PutDefault(Key* key, const std::u16string& text) { return PutText(key, u"", text); }

// What the system's own registration writes, always below
// HKEY_CLASSES_ROOT whatever scope the caller registers its classes in.
HRESULT RegisterLibrary(const std::u16string& path, const std::u16string& helpDir, const sim::TypeLibraryFile& file) {
  Key* classes = Reg().RootOf(HKEY_CLASSES_ROOT);
  DWORD error = ERROR_SUCCESS;
  Key* version = Reg().FindOrCreate(classes, VersionKeyName(file.id, file.major, file.minor), &error);
  if (version == nullptr) return TYPE_E_REGISTRYACCESS;
  Key* platform = Reg().FindOrCreate(version, Hex(file.locale) + u"\\" + PlatformName(file.platform), &error);
  Key* flags = Reg().FindOrCreate(version, u"FLAGS", &error);
  Key* helpDirKey = Reg().FindOrCreate(version, u"HELPDIR", &error);
  bool stored = PutDefault(version, file.description) && PutDefault(platform, path) &&
                PutDefault(flags, sim::Utf16(std::to_string(file.flags))) && PutDefault(helpDirKey, helpDir);
  // As Wine registers an automation interface: its name, the standard
  // marshaler for 16-bit and 32-bit callers, and its library with the version.
  for (std::size_t i = 0; i < file.interfaces.size(); ++i) {
    const std::u16string name = InterfaceKeyName(file.interfaces[i]);
    Key* interfaceKey = Reg().FindOrCreate(classes, name, &error);
    Key* proxy = Reg().FindOrCreate(classes, name + u"\\ProxyStubClsid", &error);
    Key* proxy32 = Reg().FindOrCreate(classes, name + u"\\ProxyStubClsid32", &error);
    Key* library = Reg().FindOrCreate(classes, name + u"\\TypeLib", &error);
    if (i < file.interfaceNames.size()) stored = stored && PutDefault(interfaceKey, file.interfaceNames[i]);
    stored = stored && PutDefault(proxy, kAutomationProxy) && PutDefault(proxy32, kAutomationProxy) &&
             PutDefault(library, GuidText(file.id)) &&
             PutText(library, u"Version", Hex(file.major) + u"." + Hex(file.minor));
  }
  return stored ? S_OK : TYPE_E_REGISTRYACCESS;
}

// The default value's text, without its NUL; empty when there is none.
std::u16string DefaultText(const Key* key) {
  for (const sim::Value& v : key->values)
    if (v.name.empty() && v.type == REG_SZ) {
      std::u16string text(v.data.size() / 2, u'\0');
      for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(v.data[2 * i] | (v.data[2 * i + 1] << 8));
      while (!text.empty() && text.back() == u'\0') text.pop_back();
      return text;
    }
  return {};
}

void RemoveTree(Key* key) {
  if (key == nullptr) return;
  while (!key->subkeys.empty()) RemoveTree(key->subkeys.back().get());
  Reg().Remove(key);
}

bool RemoveIfEmpty(Key* key) { return key != nullptr && key->subkeys.empty() && Reg().Remove(key) == ERROR_SUCCESS; }

std::string KindName(REGKIND kind) {
  switch (kind) {
    case REGKIND_DEFAULT:
      return "REGKIND_DEFAULT";
    case REGKIND_REGISTER:
      return "REGKIND_REGISTER";
    case REGKIND_NONE:
      return "REGKIND_NONE";
  }
  return std::to_string(static_cast<int>(kind));
}

}  // namespace

HRESULT LoadTypeLibEx(const char16_t* path, REGKIND kind, ITypeLib** typeLib) {
  *typeLib = nullptr;
  if (sim::Enter("LoadTypeLibEx", sim::Utf8(path) + ", " + KindName(kind))) return E_OUTOFMEMORY;
  if (path == nullptr) return E_INVALIDARG;
  const sim::TypeLibraryFile* file = sim::machine().typeLibraries.FileAt(path);
  if (file == nullptr) return TYPE_E_CANTLOADLIBRARY;
  if (file->unreadable) return E_ACCESSDENIED;  // the file exists but cannot be opened
  if (kind == REGKIND_REGISTER) {
    // The system takes the library's folder as its help folder.
    const std::u16string full = path;
    const auto slash = full.rfind(u'\\');
    const std::u16string folder = slash == std::u16string::npos ? u"" : full.substr(0, slash);
    if (HRESULT result = RegisterLibrary(full, folder, *file); result < 0) return result;
  }
  *typeLib = sim::machine().typeLibraries.Open(*file);
  return S_OK;
}

HRESULT GetLibAttr(ITypeLib* typeLib, TLIBATTR* attributes) {
  if (sim::Enter("GetLibAttr")) return E_OUTOFMEMORY;
  const sim::TypeLibraryFile* file = sim::machine().typeLibraries.Loaded(typeLib);
  if (file == nullptr || attributes == nullptr) return E_INVALIDARG;
  *attributes =
      TLIBATTR{file->id, file->locale, file->platform, file->major, file->minor, static_cast<WORD>(file->flags)};
  return S_OK;
}

UINT GetTypeInfoCount(ITypeLib* typeLib) {
  sim::Record("GetTypeInfoCount");
  const sim::TypeLibraryFile* file = sim::machine().typeLibraries.Loaded(typeLib);
  return file != nullptr ? static_cast<UINT>(file->interfaces.size() + file->plainInterfaces.size()) : 0;
}

// The automation interfaces first, then the others.
HRESULT GetTypeInfoAttr(ITypeLib* typeLib, UINT index, GUID* id, TYPEKIND* kind, WORD* flags) {
  if (sim::Enter("GetTypeInfoAttr", std::to_string(index))) return E_OUTOFMEMORY;
  const sim::TypeLibraryFile* file = sim::machine().typeLibraries.Loaded(typeLib);
  if (file == nullptr) return E_INVALIDARG;
  const std::size_t automation = file->interfaces.size();
  if (index >= automation + file->plainInterfaces.size()) return TYPE_E_ELEMENTNOTFOUND;
  *kind = TKIND_INTERFACE;
  *id = index < automation ? file->interfaces[index] : file->plainInterfaces[index - automation];
  *flags = index < automation ? TYPEFLAG_FOLEAUTOMATION : 0;
  return S_OK;
}

// The names the test gave the automation interfaces; a type without one has
// an empty name.
HRESULT GetTypeInfoName(ITypeLib* typeLib, UINT index, char16_t* name, DWORD capacity) {
  if (sim::Enter("GetTypeInfoName", std::to_string(index))) return E_OUTOFMEMORY;
  const sim::TypeLibraryFile* file = sim::machine().typeLibraries.Loaded(typeLib);
  if (file == nullptr) return E_INVALIDARG;
  if (index >= file->interfaces.size() + file->plainInterfaces.size()) return HRESULT(0x8002802B);
  const bool named = index < file->interfaces.size() && index < file->interfaceNames.size();
  const std::u16string text = named ? file->interfaceNames[index] : u"";
  if (text.size() >= capacity) return HRESULT(0x8007007A);  // ERROR_INSUFFICIENT_BUFFER
  text.copy(name, text.size());
  name[text.size()] = u'\0';
  return S_OK;
}

// Registers the library as loaded, whatever the file at the path holds now.
HRESULT RegisterTypeLib(ITypeLib* typeLib, const char16_t* fullPath, const char16_t* helpDir) {
  if (sim::Enter("RegisterTypeLib", sim::Utf8(fullPath) + ", " + sim::Utf8(helpDir))) return TYPE_E_REGISTRYACCESS;
  const sim::TypeLibraryFile* file = sim::machine().typeLibraries.Loaded(typeLib);
  if (file == nullptr || fullPath == nullptr) return E_INVALIDARG;
  return RegisterLibrary(fullPath, helpDir != nullptr ? helpDir : u"", *file);
}

ULONG ReleaseTypeLib(ITypeLib* typeLib) {
  if (sim::Record("ReleaseTypeLib")) sim::machine().typeLibraries.Release(typeLib);
  return 0;
}

// Removes the one platform entry asked for; the version's FLAGS and HELPDIR,
// the version and the library key go with it once nothing else is left.
HRESULT UnRegisterTypeLib(const GUID& libraryId, WORD major, WORD minor, LCID locale, SYSKIND platform) {
  std::u16string versionName = VersionKeyName(libraryId, major, minor);
  if (sim::Enter("UnRegisterTypeLib",
                 sim::Utf8(versionName) + ", " + std::to_string(locale) + ", " + sim::Utf8(PlatformName(platform))))
    return TYPE_E_REGISTRYACCESS;
  Key* classes = Reg().RootOf(HKEY_CLASSES_ROOT);
  Key* version = Reg().Find(classes, versionName);
  Key* localeKey = version != nullptr ? Reg().Find(version, Hex(locale)) : nullptr;
  Key* platformKey = localeKey != nullptr ? Reg().Find(localeKey, PlatformName(platform)) : nullptr;
  if (platformKey == nullptr) return TYPE_E_REGISTRYACCESS;
  // The system reads the library file the entry names to find its interfaces;
  // an entry that names no library stops it with nothing removed.
  const sim::TypeLibraryFile* file = sim::machine().typeLibraries.FileAt(DefaultText(platformKey));
  if (file == nullptr || file->unreadable) return TYPE_E_INVALIDSTATE;
  for (const GUID& interfaceId : file->interfaces) RemoveTree(Reg().Find(classes, InterfaceKeyName(interfaceId)));
  if (!RemoveIfEmpty(platformKey)) return TYPE_E_REGISTRYACCESS;
  RemoveIfEmpty(localeKey);
  for (const auto& sub : version->subkeys)
    if (!sim::SameName(sub->name, u"FLAGS") && !sim::SameName(sub->name, u"HELPDIR")) return S_OK;
  RemoveIfEmpty(Reg().Find(version, u"FLAGS"));
  RemoveIfEmpty(Reg().Find(version, u"HELPDIR"));
  Key* library = version->parent;
  if (RemoveIfEmpty(version)) RemoveIfEmpty(library);
  return S_OK;
}

}  // namespace plat
