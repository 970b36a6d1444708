#include "shellreg/shell_integration.h"

#include "common/hresult.h"
#include "common/product_layout.h"
#include "common/setup_log.h"
#include "common/strings.h"
#include "platform/handles.h"

namespace {

constexpr GUID kShellExtensionClassId = {0x4B7D2E91, 0x3A6C, 0x4F08, {0x9D, 0x15, 0x72, 0xC3, 0xE8, 0xA0, 0xB6, 0xF4}};
constexpr char16_t kClassesPrefix[] = u"Software\\Classes";
constexpr char16_t kClassDescription[] = u"Pelko Properties";
constexpr char16_t kProgId[] = u"CorvaneConnection";
constexpr char16_t kProgIdDescription[] = u"Corvane Connection";
constexpr char16_t kExtension[] = u".cvn";
constexpr char16_t kThreadingModel[] = u"Apartment";

constexpr char16_t kClassKeyFormat[] = u"%s\\CLSID\\%s";
constexpr char16_t kNamedKeyFormat[] = u"%s\\%s";
// The shell fills in %1 (the file opened) and %2 (the file made by New).
constexpr char16_t kNewCommandFormat[] = u"\"%s\" \"/newfile\" \"%%2\"";
constexpr char16_t kOpenCommandFormat[] = u"\"%s\" \"%%1\"";

constexpr std::size_t kClassTextCapacity = 64;
constexpr std::size_t kClassKeyCapacity = 512;
constexpr std::size_t kNamedKeyCapacity = 256;
constexpr std::size_t kSubKeyCapacity = 512;
constexpr std::size_t kCommandCapacity = 1024;

// A truncated module path, or a folder with no room left for the file name,
// would register files in a wrong folder.
constexpr HRESULT kPathTooLong = HResultFromWin32(ERROR_FILENAME_EXCED_RANGE);

enum class Base { ClassKey, ExtensionKey, ProgIdKey };
enum class Data { Literal, LibraryPath, ProgramPath, ClassText, NewCommand, OpenCommand };

struct Entry {
  Base base;
  const char16_t* subKeyFormat;  // composed on the base key
  const char16_t* valueName;     // empty: the key's default value
  Data data;
  const char16_t* literal = nullptr;
};

// The registration, in the order it is written.
constexpr Entry kEntries[] = {
    {Base::ClassKey, u"%s", u"", Data::Literal, kClassDescription},
    {Base::ClassKey, u"%s\\InprocServer32", u"", Data::LibraryPath},
    {Base::ClassKey, u"%s\\InprocServer32", u"ThreadingModel", Data::Literal, kThreadingModel},
    {Base::ExtensionKey, u"%s", u"", Data::Literal, kProgId},
    {Base::ExtensionKey, u"%s\\ShellNew", u"Command", Data::NewCommand},
    {Base::ProgIdKey, u"%s", u"", Data::Literal, kProgIdDescription},
    {Base::ProgIdKey, u"%s\\DefaultIcon", u"", Data::ProgramPath},
    {Base::ProgIdKey, u"%s\\CLSID", u"", Data::ClassText},
    {Base::ProgIdKey, u"%s\\shell\\open\\command", u"", Data::OpenCommand},
    // The info-tip slot is named by the interface identifier of IQueryInfo.
    {Base::ProgIdKey, u"%s\\shellex\\{00021500-0000-0000-C000-000000000046}", u"", Data::ClassText},
    {Base::ProgIdKey, u"%s\\shellex\\ContextMenuHandlers\\PelkoSheet", u"", Data::ClassText},
    {Base::ProgIdKey, u"%s\\shellex\\IconHandler", u"", Data::ClassText},
    {Base::ProgIdKey, u"%s\\shellex\\PropertySheetHandlers\\PelkoSheet", u"", Data::ClassText},
};

struct Keys {
  char16_t classText[kClassTextCapacity];
  char16_t classKey[kClassKeyCapacity];
  char16_t progIdKey[kNamedKeyCapacity];
  char16_t extensionKey[kNamedKeyCapacity];
};

struct Registration {
  Keys keys;
  char16_t libraryPath[kShellRegisteredPathCapacity];
  char16_t programPath[kShellRegisteredPathCapacity];
  char16_t newCommand[kCommandCapacity];
  char16_t openCommand[kCommandCapacity];
};

HRESULT ComposeKeys(Keys& keys) {
  if (plat::StringFromGUID2(kShellExtensionClassId, keys.classText, kClassTextCapacity) == 0) return E_FAIL;
  HRESULT result = StringPrintf(keys.classKey, kClassKeyCapacity, kClassKeyFormat, kClassesPrefix, keys.classText);
  if (result >= 0) result = StringPrintf(keys.progIdKey, kNamedKeyCapacity, kNamedKeyFormat, kClassesPrefix, kProgId);
  if (result >= 0)
    result = StringPrintf(keys.extensionKey, kNamedKeyCapacity, kNamedKeyFormat, kClassesPrefix, kExtension);
  return result;
}

// fileName in the folder of the module's file; the bare file name when the
// module's path has no folder or cannot be obtained.
HRESULT PathBesideModule(HMODULE module, const char16_t* fileName, char16_t (&path)[kShellRegisteredPathCapacity]) {
  if (plat::GetModuleFileNameW(module, path, kShellRegisteredPathCapacity) >= kShellRegisteredPathCapacity)
    return kPathTooLong;
  char16_t* afterFolder = path;
  for (char16_t* c = path; *c != u'\0'; ++c)
    if (*c == u'\\') afterFolder = c + 1;
  *afterFolder = u'\0';
  return StringCat(path, kShellRegisteredPathCapacity, fileName) == S_OK ? S_OK : kPathTooLong;
}

const char16_t* BaseKey(const Keys& keys, Base base) {
  switch (base) {
    case Base::ClassKey:
      return keys.classKey;
    case Base::ExtensionKey:
      return keys.extensionKey;
    case Base::ProgIdKey:
      return keys.progIdKey;
  }
  return nullptr;
}

const char16_t* DataOf(const Registration& r, const Entry& entry) {
  switch (entry.data) {
    case Data::Literal:
      return entry.literal;
    case Data::LibraryPath:
      return r.libraryPath;
    case Data::ProgramPath:
      return r.programPath;
    case Data::ClassText:
      return r.keys.classText;
    case Data::NewCommand:
      return r.newCommand;
    case Data::OpenCommand:
      return r.openCommand;
  }
  return nullptr;
}

}  // namespace

HRESULT SetRegistryString(HKEY root, const char16_t* subKey, const char16_t* valueName, const char16_t* data) {
  if (subKey == nullptr) return E_INVALIDARG;
  plat::UniqueKey key;
  LSTATUS status = plat::RegCreateKeyExW(root, subKey, REG_OPTION_NON_VOLATILE, KEY_WRITE, key.put());
  if (status != ERROR_SUCCESS) {
    LogResult(status, u"%s\\%s: key not created", RootNameOf(root), subKey);
    return HResultFromWin32(status);
  }
  if (valueName != nullptr && *valueName == u'\0') valueName = nullptr;
  if (data == nullptr) data = u"";
  std::size_t length = 0;
  if (HRESULT result = StringLength(data, STRSAFE_MAX_CCH, &length); result != S_OK) return result;
  auto bytes = static_cast<DWORD>((length + 1) * sizeof(char16_t));
  status = plat::RegSetValueExW(key.get(), valueName, REG_SZ, data, bytes);
  LogResult(status, u"%s\\%s [%s] = \"%s\"", RootNameOf(root), subKey, valueName ? valueName : u"default", data);
  return HResultFromWin32(status);
}

void DeleteKeyIfNamed(HKEY root, const char16_t* subKey) {
  if (subKey == nullptr || *subKey == u'\0') return;
  const LSTATUS status = plat::SHDeleteKeyW(root, subKey);
  LogResult(status, u"%s\\%s: key deleted with its subkeys", RootNameOf(root), subKey);
}

HRESULT RegisterShellIntegration(HKEY root) {
  Registration r{};
  HMODULE library = plat::GetModuleHandleW(kCoreLibraryName);
  if (HRESULT result = PathBesideModule(library, kCoreLibraryName, r.libraryPath); result != S_OK) return result;
  if (HRESULT result = PathBesideModule(nullptr, kProgramFileName, r.programPath); result != S_OK) return result;
  if (HRESULT result = ComposeKeys(r.keys); result < 0) return result;
  // A path of at most 259 characters always fits both commands.
  StringPrintf(r.newCommand, kCommandCapacity, kNewCommandFormat, r.programPath);
  StringPrintf(r.openCommand, kCommandCapacity, kOpenCommandFormat, r.programPath);

  char16_t subKey[kSubKeyCapacity];
  for (const Entry& entry : kEntries) {
    StringPrintf(subKey, kSubKeyCapacity, entry.subKeyFormat, BaseKey(r.keys, entry.base));
    SetRegistryString(root, subKey, entry.valueName, DataOf(r, entry));  // best effort: one refusal stops no other
  }
  return S_OK;
}

HRESULT UnregisterShellIntegration(HKEY root) {
  Keys keys{};
  if (HRESULT result = ComposeKeys(keys); result < 0) return result;
  DeleteKeyIfNamed(root, keys.extensionKey);
  DeleteKeyIfNamed(root, keys.progIdKey);
  DeleteKeyIfNamed(root, keys.classKey);
  return S_OK;
}

bool ShellIntegrationNamesThisInstallation(HKEY root) {
  char16_t libraryPath[kShellRegisteredPathCapacity] = {};
  if (PathBesideModule(plat::GetModuleHandleW(kCoreLibraryName), kCoreLibraryName, libraryPath) != S_OK) return false;
  Keys keys{};
  if (ComposeKeys(keys) < 0) return false;
  char16_t serverKey[kSubKeyCapacity];
  if (StringPrintf(serverKey, kSubKeyCapacity, u"%s\\InprocServer32", keys.classKey) != S_OK) return false;

  plat::UniqueKey key;
  if (plat::RegOpenKeyExW(root, serverKey, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) return false;
  char16_t registered[kShellRegisteredPathCapacity] = {};
  DWORD type = REG_NONE;
  DWORD bytes = sizeof registered;
  if (plat::RegQueryValueExW(key.get(), nullptr, &type, registered, &bytes) != ERROR_SUCCESS) return false;
  // Exactly the text registration writes: the path and its NUL, nothing more.
  std::size_t length = 0;
  StringLength(libraryPath, kShellRegisteredPathCapacity, &length);
  return type == REG_SZ && bytes == (length + 1) * sizeof(char16_t) && registered[length] == u'\0' &&
         TextEqual(registered, libraryPath);
}

void FlushShellIntegration(HKEY root) {
  plat::UniqueKey classes;
  if (plat::RegOpenKeyExW(root, kClassesPrefix, 0, KEY_QUERY_VALUE, classes.put()) == ERROR_SUCCESS) {
    const LSTATUS flushed = plat::RegFlushKey(classes.get());
    LogResult(flushed, u"%s\\%s: flushed to disk", RootNameOf(root), kClassesPrefix);
  }
}

void NotifyAssociationsChanged(bool flush) {
  plat::SHChangeNotify(SHCNE_ASSOCCHANGED, flush ? SHCNF_FLUSH : SHCNF_IDLIST, nullptr, nullptr);
  Log(u"shell told that file associations changed");
}
