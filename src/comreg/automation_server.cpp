#include "comreg/automation_server.h"

#include <iterator>

#include "common/hresult.h"
#include "common/product_layout.h"
#include "common/refusal.h"
#include "common/setup_log.h"
#include "common/strings.h"
#include "comreg/automation_server_internal.h"
#include "comreg/type_library_identity.h"
#include "platform/handles.h"

namespace {

// The automation object's fixed identity.
constexpr ComServerIdentity kAutomationServer = {
    .classId = {0x9E21C5D7, 0x6B84, 0x4A3F, {0x8C, 0x02, 0x1D, 0x5F, 0x7B, 0x93, 0xE4, 0x60}},
    .description = u"Corvane Library",
    .versionIndependentProgId = u"Corvane.object",
    .progId = u"Corvane.object.1",
    .libraryId = {0x2F8A6C13, 0xD94E, 0x4B71, {0xA5, 0xC8, 0x0E, 0x3B, 0x69, 0xD2, 0xF7, 0x15}},
};
constexpr LCID kTypeLibraryLocale = 0;

constexpr char16_t kClassesKey[] = u"Software\\Classes";
constexpr char16_t kSystemTypeLibrariesKey[] = u"TypeLib";  // below HKEY_CLASSES_ROOT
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

constexpr std::size_t kQuotedPathCapacity = kServerPathCapacity + 2;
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
  char16_t serverPath[kServerPathCapacity];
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

HRESULT ServerPathOf(HMODULE module, char16_t (&path)[kServerPathCapacity]) {
  if (plat::GetModuleFileNameW(module, path, kServerPathCapacity) >= kServerPathCapacity) return kPathTooLong;
  if (!FileNameFits(path, kServerPathCapacity, kProgramFileName)) return kPathTooLong;
  ReplaceFileName(path, kProgramFileName);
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

// Sets one REG_SZ value, its NUL included; the result goes to the log only.
void SetText(HKEY root, const char16_t* keyName, HKEY key, const char16_t* name, const char16_t* text) {
  std::size_t length = 0;
  if (StringLength(text, STRSAFE_MAX_CCH, &length) != S_OK) return;
  const LSTATUS status =
      plat::RegSetValueExW(key, name, REG_SZ, text, static_cast<DWORD>((length + 1) * sizeof(char16_t)));
  LogResult(status, u"%s\\%s [%s] = \"%s\"", RootNameOf(root), keyName, name ? name : u"default", text);
}

// The default value of a key below HKEY_CLASSES_ROOT, as the system reads
// it: false when the key or a text value is not there.
bool ReadClassesText(const char16_t* keyName, char16_t* text, DWORD capacity) {
  plat::UniqueKey key;
  if (plat::RegOpenKeyExW(HKEY_CLASSES_ROOT, keyName, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) return false;
  DWORD type = REG_NONE;
  DWORD bytes = (capacity - 1) * sizeof(char16_t);
  if (plat::RegQueryValueExW(key.get(), nullptr, &type, text, &bytes) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ))
    return false;
  text[bytes / sizeof(char16_t)] = u'\0';
  return true;
}

// The folder part of a path, for the library's help folder.
void FolderOf(const char16_t* path, char16_t (&folder)[kServerPathCapacity]) {
  StringCopy(folder, kServerPathCapacity, path);
  const std::ptrdiff_t slash = LastBackslashAt(folder);
  folder[slash < 0 ? 0 : slash] = u'\0';
}

// Has the system record a library already loaded and judged, from its file
// at path.
HRESULT RegisterTypeLibrary(ITypeLib* library, const char16_t* path) {
  char16_t folder[kServerPathCapacity];
  FolderOf(path, folder);
  const HRESULT result = plat::RegisterTypeLib(library, path, folder);
  Log(u"RegisterTypeLib of %s: 0x%08X", path, result);
  return result;
}

// What became of the system's record of the library for one platform.
enum class RecordedLibrary {
  NotLoaded,             // none recorded, or its file is no type library: nothing for the system to remove
  UnregisteredBySystem,  // handed to the system, whatever it made of it
  Refused,               // the file is not the product's: the caller removes the record by hand
};

// Unregisters the library recorded for one platform through the system only
// when the file it names is the product's library; otherwise that file is
// never handed to the system, and the product's interfaces go here.
RecordedLibrary UnregisterRecordedLibrary(const GUID& libraryId, const char16_t* libraryText, SYSKIND platform) {
  const char16_t* platformName = platform == SYS_WIN64 ? u"win64" : u"win32";
  char16_t keyName[kKeyCapacity];
  char16_t path[kServerPathCapacity];
  if (StringPrintf(keyName, kKeyCapacity, u"%s\\%s\\%s\\%s\\%s", kSystemTypeLibrariesKey, libraryText, kVersionKey,
                   kLocaleKey, platformName) != S_OK ||
      !ReadClassesText(keyName, path, kServerPathCapacity)) {
    Log(u"no type library file recorded for %s", platformName);
    return RecordedLibrary::NotLoaded;
  }
  // Held without sharing writes or deletion from the check to the system's
  // own reading, so the file it reads is the one judged here.
  plat::UniqueFile held(plat::CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ, OPEN_EXISTING, 0));
  plat::TypeLibrary library;
  const HRESULT loaded = held ? plat::LoadTypeLibEx(path, REGKIND_NONE, library.put()) : TYPE_E_CANTLOADLIBRARY;
  Log(u"LoadTypeLibEx of %s, REGKIND_NONE: 0x%08X", path, loaded);
  // A file that is not a type library gives the system nothing to remove.
  if (loaded < 0) return RecordedLibrary::NotLoaded;
  if (const char16_t* why = WhyNotTheProductsLibrary(library.get(), libraryId, libraryText)) {
    ReportRefusal(path, why);
    DeleteOwnInterfaces(library.get(), libraryText);
    return RecordedLibrary::Refused;
  }
  const HRESULT unregistered =
      plat::UnRegisterTypeLib(libraryId, kTypeLibraryMajor, kTypeLibraryMinor, kTypeLibraryLocale, platform);
  Log(u"UnRegisterTypeLib of the type library 1.0, %s: 0x%08X", platformName, unregistered);
  return RecordedLibrary::UnregisteredBySystem;
}

}  // namespace

HRESULT RegisterAutomationServer(HKEY root) {
  return RegisterComServer(root, plat::GetModuleHandleW(nullptr), kAutomationServer);
}

HRESULT UnregisterAutomationServer(HKEY root) { return UnregisterComServer(root, kAutomationServer); }

HRESULT RegisterComServer(HKEY root, HMODULE module, const ComServerIdentity& server) {
  Registration r{};
  r.description = server.description;
  r.versionIndependentProgId = server.versionIndependentProgId;
  r.progId = server.progId;
  const HRESULT pathResult = ServerPathOf(module, r.serverPath);
  // Without its GUID texts every key would name a parent of the one meant.
  if (plat::StringFromGUID2(server.classId, r.classText, kGuidTextCapacity) == 0) return E_FAIL;
  if (plat::StringFromGUID2(server.libraryId, r.libraryText, kGuidTextCapacity) == 0) return E_FAIL;
  ComposeKeys(r);
  StringPrintf(r.quotedServerPath, kQuotedPathCapacity, u"\"%s\"", r.serverPath);

  const std::size_t serverLength = TextLength(r.serverPath);
  const HRESULT judged = pathResult != S_OK ? pathResult : serverLength < kShortestServerPath ? E_FAIL : S_OK;

  // The type library lies beside the server. It is judged before anything is
  // written: a file that carries another library's identity, or declares
  // another library's interface, would have the registration rewire what
  // the system and other programs rely on.
  char16_t libraryPath[kServerPathCapacity];
  plat::TypeLibrary library;
  HRESULT loaded = TYPE_E_CANTLOADLIBRARY;
  if (judged == S_OK && FileNameFits(r.serverPath, kServerPathCapacity, kTypeLibraryFileName)) {
    StringCopy(libraryPath, kServerPathCapacity, r.serverPath);
    ReplaceFileName(libraryPath, kTypeLibraryFileName);
    loaded = plat::LoadTypeLibEx(libraryPath, REGKIND_NONE, library.put());
    Log(u"LoadTypeLibEx of %s, REGKIND_NONE: 0x%08X", libraryPath, loaded);
    if (loaded >= 0) {
      if (const char16_t* why = WhyNotTheProductsLibrary(library.get(), server.libraryId, r.libraryText)) {
        ReportRefusal(libraryPath, why);
        return E_FAIL;
      }
    }
  }

  const Server kind = EndsWithLocalServerExtension(r.serverPath, serverLength) ? Server::Local : Server::InProcess;
  for (std::size_t i = 0; i < std::size(kEntries); ++i) {
    if (i == kEntriesBeforeServerCheck) {
      Log(u"server path %s: 0x%08X", r.serverPath, judged);
      if (judged != S_OK) return judged;
    }
    const Entry& entry = kEntries[i];
    if (entry.server == Server::Any || entry.server == kind) WriteEntry(root, r, entry);
  }

  // The system records the library that was judged, not whatever the file
  // holds by now.
  if (loaded >= 0) RegisterTypeLibrary(library.get(), libraryPath);
  return S_OK;
}

HRESULT UnregisterComServer(HKEY root, const ComServerIdentity& server) {
  char16_t versionIndependentKey[kKeyCapacity];
  char16_t progIdKey[kKeyCapacity];
  const bool versionIndependentFits =
      JoinKey(versionIndependentKey, kKeyCapacity, kClassesKey, server.versionIndependentProgId);
  const bool progIdFits = JoinKey(progIdKey, kKeyCapacity, kClassesKey, server.progId);

  // Each tree goes only when its name was made whole: a name cut short, or
  // one without its GUID text, names a parent shared with other programs.
  char16_t guidText[kGuidTextCapacity];
  char16_t key[kUnregisterKeyCapacity];
  if (plat::StringFromGUID2(server.classId, guidText, kGuidTextCapacity) != 0 &&
      JoinKey(key, kUnregisterKeyCapacity, kClassIdsKey, guidText))
    DeleteLoggedKeyTree(root, key);
  if (versionIndependentFits) DeleteLoggedKeyTree(root, versionIndependentKey);
  if (progIdFits) DeleteLoggedKeyTree(root, progIdKey);

  // The system records a library under the platform its file names, a 64-bit
  // build's under win64, and its interfaces under Interface. It finds them
  // again through the library's key, so it goes before that key's tree: in
  // the machine scope that tree is the one the system reads.
  const bool libraryText = plat::StringFromGUID2(server.libraryId, guidText, kGuidTextCapacity) != 0;
  bool removeByHand = false;
  if (libraryText) {
    const RecordedLibrary win32 = UnregisterRecordedLibrary(server.libraryId, guidText, SYS_WIN32);
    const RecordedLibrary win64 = UnregisterRecordedLibrary(server.libraryId, guidText, SYS_WIN64);
    removeByHand = win32 == RecordedLibrary::Refused || win64 == RecordedLibrary::Refused;
  }
  if (libraryText && JoinKey(key, kUnregisterKeyCapacity, kTypeLibrariesKey, guidText)) DeleteLoggedKeyTree(root, key);
  // The system's own record of the library, which it was not trusted to remove.
  if (removeByHand && JoinKey(key, kUnregisterKeyCapacity, kSystemTypeLibrariesKey, guidText))
    DeleteLoggedKeyTree(HKEY_CLASSES_ROOT, key);
  return S_OK;
}

bool CreateKeyWithDefault(HKEY root, const char16_t* key, const char16_t* subKey, const char16_t* text) {
  char16_t joined[kJoinedKeyCapacity];
  if (!JoinKey(joined, kJoinedKeyCapacity, key, subKey)) return false;
  plat::UniqueKey created;
  const LSTATUS status = plat::RegCreateKeyExW(root, joined, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, created.put());
  LogResult(status, u"%s\\%s: key created", RootNameOf(root), joined);
  if (status != ERROR_SUCCESS) return false;
  if (text != nullptr) SetText(root, joined, created.get(), nullptr, text);
  return true;
}

bool SetNamedValue(HKEY root, const char16_t* key, const char16_t* name, const char16_t* text) {
  plat::UniqueKey opened;
  const LSTATUS status = plat::RegOpenKeyExW(root, key, 0, KEY_ALL_ACCESS, opened.put());
  if (status != ERROR_SUCCESS) {
    LogResult(status, u"%s\\%s: key not opened to set %s", RootNameOf(root), key, name);
    return false;
  }
  if (text != nullptr) SetText(root, key, opened.get(), name, text);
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

void DeleteLoggedKeyTree(HKEY root, const char16_t* name) {
  const LSTATUS status = DeleteKeyTree(root, name);
  LogResult(status, u"%s\\%s: key deleted with its subkeys", RootNameOf(root), name);
}
