#include "comreg/automation_server.h"

#include <iterator>

#include "common/hresult.h"
#include "common/strings.h"
#include "platform/handles.h"

namespace {

// The automation object's fixed identity.
constexpr GUID kAutomationClassId = {0x9E21C5D7, 0x6B84, 0x4A3F, {0x8C, 0x02, 0x1D, 0x5F, 0x7B, 0x93, 0xE4, 0x60}};
constexpr GUID kTypeLibraryId = {0x2F8A6C13, 0xD94E, 0x4B71, {0xA5, 0xC8, 0x0E, 0x3B, 0x69, 0xD2, 0xF7, 0x15}};
constexpr char16_t kDescription[] = u"Corvane Library";
constexpr char16_t kVersionIndependentProgId[] = u"Corvane.object";
constexpr char16_t kProgId[] = u"Corvane.object.1";
constexpr char16_t kServerFileName[] = u"Corvane.exe";
constexpr char16_t kTypeLibraryFileName[] = u"Corvane.tlb";
constexpr WORD kTypeLibraryMajor = 1;
constexpr WORD kTypeLibraryMinor = 0;
constexpr LCID kTypeLibraryLocale = 0;

constexpr char16_t kClassesKey[] = u"Software\\Classes";
constexpr char16_t kClassIdsKey[] = u"Software\\Classes\\CLSID";
constexpr char16_t kTypeLibrariesKey[] = u"Software\\Classes\\TypeLib";
constexpr char16_t kInProcServerKey[] = u"InProcServer32";
constexpr char16_t kVersionKey[] = u"1.0";
constexpr char16_t kLocaleKey[] = u"0";
constexpr char16_t kPlatformKey[] = u"win32";
constexpr char16_t kThreadingModelName[] = u"ThreadingModel";
constexpr char16_t kThreadingModel[] = u"Both";
constexpr char16_t kLocalServerExtension[] = u"exe";
constexpr std::size_t kExtensionLength = 3;
constexpr std::size_t kShortestServerPath = 4;

constexpr std::size_t kPathCapacity = 1024;
constexpr std::size_t kQuotedPathCapacity = kPathCapacity + 2;
constexpr std::size_t kGuidTextCapacity = 39;
constexpr std::size_t kKeyCapacity = 256;
constexpr std::size_t kJoinedKeyCapacity = 1024;
constexpr std::size_t kUnregisterKeyCapacity = 64;  // the 63-character type library key fills it exactly
constexpr std::size_t kSubKeyNameCapacity = 256;

// A module path cut by the system, or a folder with no room left for the
// server's file name, would register a server in a wrong folder.
constexpr HRESULT kPathTooLong = HResultFromWin32(ERROR_FILENAME_EXCED_RANGE);

// Which composed key an entry lands in; an index into Registration::keys.
enum class KeyIndex {
  Class,
  ClassInProcServer,
  VersionIndependentProgId,
  ProgId,
  TypeLibrary,
  TypeLibraryVersion,
  TypeLibraryLocale,
  TypeLibraryPlatform,
  Count
};
constexpr std::size_t kKeyCount = static_cast<std::size_t>(KeyIndex::Count);

enum class Text {
  None,
  Description,
  QuotedServerPath,
  ServerPath,
  ProgId,
  VersionIndependentProgId,
  ClassText,
  LibraryText,
  ThreadingModel
};

// The kind of server an entry is written for.
enum class Server { Any, Local, InProcess };

struct Entry {
  KeyIndex key;
  const char16_t* subKey;     // created below the key; nullptr: the key itself
  const char16_t* valueName;  // nullptr: the default value, key created; a name: the value, key only opened
  Text text;
  Server server = Server::Any;
};

// The registration, in the order it is written.
constexpr Entry kEntries[] = {
    {KeyIndex::Class, nullptr, nullptr, Text::Description},
    // COM runs this text as a command line, so a path with a blank must be
    // quoted or another program could start in its place.
    {KeyIndex::Class, u"LocalServer32", nullptr, Text::QuotedServerPath, Server::Local},
    {KeyIndex::Class, kInProcServerKey, nullptr, Text::ServerPath, Server::InProcess},
    {KeyIndex::ClassInProcServer, nullptr, kThreadingModelName, Text::ThreadingModel, Server::InProcess},
    {KeyIndex::Class, u"ProgID", nullptr, Text::ProgId},
    {KeyIndex::Class, u"VersionIndependentProgID", nullptr, Text::VersionIndependentProgId},
    {KeyIndex::Class, u"TypeLib", nullptr, Text::LibraryText},
    {KeyIndex::VersionIndependentProgId, nullptr, nullptr, Text::Description},
    {KeyIndex::VersionIndependentProgId, u"CLSID", nullptr, Text::ClassText},
    {KeyIndex::VersionIndependentProgId, u"CurVer", nullptr, Text::ProgId},
    {KeyIndex::ProgId, nullptr, nullptr, Text::Description},
    {KeyIndex::ProgId, u"CLSID", nullptr, Text::ClassText},
    {KeyIndex::TypeLibrary, nullptr, nullptr, Text::None},
    {KeyIndex::TypeLibraryVersion, nullptr, nullptr, Text::Description},
    {KeyIndex::TypeLibraryLocale, nullptr, nullptr, Text::None},
    {KeyIndex::TypeLibraryPlatform, nullptr, nullptr, Text::ServerPath},
};
// The class key's description goes in before the server path is judged.
constexpr std::size_t kEntriesBeforeServerCheck = 1;

struct Registration {
  const char16_t* description;
  const char16_t* versionIndependentProgId;
  const char16_t* progId;
  char16_t classText[kGuidTextCapacity];
  char16_t libraryText[kGuidTextCapacity];
  char16_t serverPath[kPathCapacity];
  char16_t quotedServerPath[kQuotedPathCapacity];
  // An empty name did not fit: a name cut short would be another key.
  char16_t keys[kKeyCount][kKeyCapacity];

  char16_t* key(KeyIndex index) { return keys[static_cast<std::size_t>(index)]; }
  const char16_t* key(KeyIndex index) const { return keys[static_cast<std::size_t>(index)]; }
};

// parent\child, or parent alone without a child; empty when it does not fit.
bool JoinKey(char16_t* out, std::size_t capacity, const char16_t* parent, const char16_t* child) {
  bool fits = *parent != u'\0' && StringCopy(out, capacity, parent) == S_OK;
  if (fits && child != nullptr)
    fits = StringCat(out, capacity, u"\\") == S_OK && StringCat(out, capacity, child) == S_OK;
  if (!fits) out[0] = u'\0';
  return fits;
}

void ComposeKeys(Registration& r) {
  JoinKey(r.key(KeyIndex::Class), kKeyCapacity, kClassIdsKey, r.classText);
  JoinKey(r.key(KeyIndex::ClassInProcServer), kKeyCapacity, r.key(KeyIndex::Class), kInProcServerKey);
  JoinKey(r.key(KeyIndex::VersionIndependentProgId), kKeyCapacity, kClassesKey, r.versionIndependentProgId);
  JoinKey(r.key(KeyIndex::ProgId), kKeyCapacity, kClassesKey, r.progId);
  JoinKey(r.key(KeyIndex::TypeLibrary), kKeyCapacity, kTypeLibrariesKey, r.libraryText);
  JoinKey(r.key(KeyIndex::TypeLibraryVersion), kKeyCapacity, r.key(KeyIndex::TypeLibrary), kVersionKey);
  JoinKey(r.key(KeyIndex::TypeLibraryLocale), kKeyCapacity, r.key(KeyIndex::TypeLibraryVersion), kLocaleKey);
  JoinKey(r.key(KeyIndex::TypeLibraryPlatform), kKeyCapacity, r.key(KeyIndex::TypeLibraryLocale), kPlatformKey);
}

// The index of the last backslash in path; -1 when there is none.
std::ptrdiff_t LastBackslashAt(const char16_t* path) {
  std::ptrdiff_t found = -1;
  for (std::ptrdiff_t i = 0; path[i] != u'\0'; ++i)
    if (path[i] == u'\\') found = i;
  return found;
}

// Whether ReplaceFileName(path, name) fits a buffer of this capacity.
bool FileNameFits(const char16_t* path, std::size_t capacity, const char16_t* name) {
  std::ptrdiff_t slash = LastBackslashAt(path);
  if (slash < 0) return true;  // left unchanged
  return static_cast<std::size_t>(slash) + 1 + TextLength(name) < capacity;
}

HRESULT ServerPathOf(HMODULE module, char16_t (&path)[kPathCapacity]) {
  if (plat::GetModuleFileNameW(module, path, kPathCapacity) >= kPathCapacity) return kPathTooLong;
  if (!FileNameFits(path, kPathCapacity, kServerFileName)) return kPathTooLong;
  ReplaceFileName(path, kServerFileName);
  return S_OK;
}

bool EndsWithLocalServerExtension(const char16_t* path, std::size_t length) {
  return length >= kExtensionLength &&
         plat::CompareStringOrdinal(path + length - kExtensionLength, static_cast<int>(kExtensionLength),
                                    kLocalServerExtension, static_cast<int>(kExtensionLength), TRUE) == CSTR_EQUAL;
}

const char16_t* TextOf(const Registration& r, Text text) {
  switch (text) {
    case Text::None:
      return nullptr;
    case Text::Description:
      return r.description;
    case Text::QuotedServerPath:
      return r.quotedServerPath;
    case Text::ServerPath:
      return r.serverPath;
    case Text::ProgId:
      return r.progId;
    case Text::VersionIndependentProgId:
      return r.versionIndependentProgId;
    case Text::ClassText:
      return r.classText;
    case Text::LibraryText:
      return r.libraryText;
    case Text::ThreadingModel:
      return kThreadingModel;
  }
  return nullptr;
}

void WriteEntry(HKEY root, const Registration& r, const Entry& entry) {
  const char16_t* key = r.key(entry.key);
  if (*key == u'\0') return;
  const char16_t* text = TextOf(r, entry.text);
  if (entry.valueName != nullptr)
    SetNamedValue(root, key, entry.valueName, text);
  else
    CreateKeyWithDefault(root, key, entry.subKey, text);
}

// Sets one REG_SZ value, its NUL included; the result is not wanted.
void SetText(HKEY key, const char16_t* name, const char16_t* text) {
  std::size_t length = 0;
  if (StringLength(text, STRSAFE_MAX_CCH, &length) != S_OK) return;
  plat::RegSetValueExW(key, name, REG_SZ, text, static_cast<DWORD>((length + 1) * sizeof(char16_t)));
}

}  // namespace

HRESULT RegisterAutomationServer(HKEY root) {
  return RegisterComServer(root, plat::GetModuleHandleW(nullptr), kAutomationClassId, kDescription,
                           kVersionIndependentProgId, kProgId, kTypeLibraryId);
}

HRESULT UnregisterAutomationServer(HKEY root) {
  return UnregisterComServer(root, kAutomationClassId, kVersionIndependentProgId, kProgId, kTypeLibraryId);
}

HRESULT RegisterComServer(HKEY root, HMODULE module, const GUID& classId, const char16_t* description,
                          const char16_t* versionIndependentProgId, const char16_t* progId, const GUID& libraryId) {
  Registration r{};
  r.description = description;
  r.versionIndependentProgId = versionIndependentProgId;
  r.progId = progId;
  const HRESULT pathResult = ServerPathOf(module, r.serverPath);
  // Without its GUID texts every key would name a parent of the one meant.
  if (plat::StringFromGUID2(classId, r.classText, kGuidTextCapacity) == 0) return E_FAIL;
  if (plat::StringFromGUID2(libraryId, r.libraryText, kGuidTextCapacity) == 0) return E_FAIL;
  ComposeKeys(r);
  StringPrintf(r.quotedServerPath, kQuotedPathCapacity, u"\"%s\"", r.serverPath);

  const std::size_t serverLength = TextLength(r.serverPath);
  const Server server = EndsWithLocalServerExtension(r.serverPath, serverLength) ? Server::Local : Server::InProcess;
  for (std::size_t i = 0; i < std::size(kEntries); ++i) {
    if (i == kEntriesBeforeServerCheck) {
      if (pathResult != S_OK) return pathResult;
      if (serverLength < kShortestServerPath) return E_FAIL;
    }
    const Entry& entry = kEntries[i];
    if (entry.server == Server::Any || entry.server == server) WriteEntry(root, r, entry);
  }

  // The type library lies beside the server; the system records it too.
  if (FileNameFits(r.serverPath, kPathCapacity, kTypeLibraryFileName)) {
    ReplaceFileName(r.serverPath, kTypeLibraryFileName);
    RegisterTypeLibrary(r.serverPath);
  }
  return S_OK;
}

HRESULT UnregisterComServer(HKEY root, const GUID& classId, const char16_t* versionIndependentProgId,
                            const char16_t* progId, const GUID& libraryId) {
  char16_t versionIndependentKey[kKeyCapacity];
  char16_t progIdKey[kKeyCapacity];
  const bool versionIndependentFits =
      JoinKey(versionIndependentKey, kKeyCapacity, kClassesKey, versionIndependentProgId);
  const bool progIdFits = JoinKey(progIdKey, kKeyCapacity, kClassesKey, progId);

  // Each tree goes only when its name was made whole: a name cut short, or
  // one without its GUID text, names a parent shared with other programs.
  char16_t guidText[kGuidTextCapacity];
  char16_t key[kUnregisterKeyCapacity];
  if (plat::StringFromGUID2(classId, guidText, kGuidTextCapacity) != 0 &&
      JoinKey(key, kUnregisterKeyCapacity, kClassIdsKey, guidText))
    DeleteKeyTree(root, key);
  if (versionIndependentFits) DeleteKeyTree(root, versionIndependentKey);
  if (progIdFits) DeleteKeyTree(root, progIdKey);

  // The system records a library under the platform its file names, a 64-bit
  // build's under win64, and its interfaces under Interface. It finds them
  // again through the library's key, so it goes before that key's tree: in
  // the machine scope that tree is the one the system reads.
  plat::UnRegisterTypeLib(libraryId, kTypeLibraryMajor, kTypeLibraryMinor, kTypeLibraryLocale, SYS_WIN32);
  plat::UnRegisterTypeLib(libraryId, kTypeLibraryMajor, kTypeLibraryMinor, kTypeLibraryLocale, SYS_WIN64);
  if (plat::StringFromGUID2(libraryId, guidText, kGuidTextCapacity) != 0 &&
      JoinKey(key, kUnregisterKeyCapacity, kTypeLibrariesKey, guidText))
    DeleteKeyTree(root, key);
  return S_OK;
}

bool CreateKeyWithDefault(HKEY root, const char16_t* key, const char16_t* subKey, const char16_t* text) {
  char16_t joined[kJoinedKeyCapacity];
  if (!JoinKey(joined, kJoinedKeyCapacity, key, subKey)) return false;
  plat::UniqueKey created;
  if (plat::RegCreateKeyExW(root, joined, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, created.put()) != ERROR_SUCCESS)
    return false;
  if (text != nullptr) SetText(created.get(), nullptr, text);
  return true;
}

bool SetNamedValue(HKEY root, const char16_t* key, const char16_t* name, const char16_t* text) {
  plat::UniqueKey opened;
  if (plat::RegOpenKeyExW(root, key, 0, KEY_ALL_ACCESS, opened.put()) != ERROR_SUCCESS) return false;
  if (text != nullptr) SetText(opened.get(), name, text);
  return true;
}

// Depth first; index 0 every time, since each deletion moves the remaining
// subkeys down.
LSTATUS DeleteKeyTree(HKEY parent, const char16_t* name) {
  plat::UniqueKey key;
  if (LSTATUS status = plat::RegOpenKeyExW(parent, name, 0, KEY_ALL_ACCESS, key.put()); status != ERROR_SUCCESS)
    return status;
  for (;;) {
    char16_t subKey[kSubKeyNameCapacity];
    DWORD length = kSubKeyNameCapacity;
    FILETIME lastWrite;
    if (plat::RegEnumKeyExW(key.get(), 0, subKey, &length, &lastWrite) != ERROR_SUCCESS) break;
    if (LSTATUS status = DeleteKeyTree(key.get(), subKey); status != ERROR_SUCCESS) return status;
  }
  key.reset();  // a key is deleted with its own handle closed
  return plat::RegDeleteKeyW(parent, name);
}

// The caller makes sure the name fits after the path's last backslash.
void ReplaceFileName(char16_t* path, const char16_t* name) {
  std::ptrdiff_t slash = LastBackslashAt(path);
  if (slash < 0) return;
  char16_t* out = path + slash + 1;
  for (const char16_t* c = name; *c != u'\0'; ++c) *out++ = *c;
  *out = u'\0';
}

HRESULT RegisterTypeLibrary(const char16_t* path) {
  plat::TypeLibrary typeLib;  // only the system's registration is wanted: released on return
  return plat::LoadTypeLibEx(path, REGKIND_REGISTER, typeLib.put());
}
