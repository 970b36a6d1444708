// The demo installation as the benchmark's own Windows programs see it: the
// product's folders, files and registry entries, written and removed with as
// few calls as Windows allows. The floor programs make exactly these calls;
// the launcher uses them to put the prefix back between runs.
#pragma once

#include <windows.h>

#include <cwchar>

namespace bench {

constexpr wchar_t kProductKey[] = L"Software\\Halvorn Software\\Corvane";
constexpr wchar_t kSessionManagerKey[] = L"System\\CurrentControlSet\\Control\\Session Manager";
constexpr wchar_t kPendingValue[] = L"PendingFileRenameOperations";

constexpr const wchar_t* kFileNames[] = {
    L"corvcore.dll", L"concrt140.dll",    L"xlat040c.dll",       L"xlat0407.dll", L"xlat0409.dll",
    L"xlat0414.dll", L"xlat0416.dll",     L"xlat0419.dll",       L"xlat0804.dll", L"xlat0816.dll",
    L"msvcp140.dll", L"vcruntime140.dll", L"vcruntime140_1.dll",
};
constexpr int kFileCount = sizeof kFileNames / sizeof kFileNames[0];

constexpr wchar_t kShellClassKey[] = L"Software\\Classes\\CLSID\\{4B7D2E91-3A6C-4F08-9D15-72C3E8A0B6F4}";
constexpr wchar_t kShellClassText[] = L"{4B7D2E91-3A6C-4F08-9D15-72C3E8A0B6F4}";
constexpr wchar_t kExtensionKey[] = L"Software\\Classes\\.cvn";
constexpr wchar_t kConnectionKey[] = L"Software\\Classes\\CorvaneConnection";

constexpr wchar_t kServerClassKey[] = L"Software\\Classes\\CLSID\\{9E21C5D7-6B84-4A3F-8C02-1D5F7B93E460}";
constexpr wchar_t kServerClassText[] = L"{9E21C5D7-6B84-4A3F-8C02-1D5F7B93E460}";
constexpr wchar_t kObjectKey[] = L"Software\\Classes\\Corvane.object";
constexpr wchar_t kObjectVersionKey[] = L"Software\\Classes\\Corvane.object.1";
constexpr wchar_t kTypeLibraryKey[] = L"Software\\Classes\\TypeLib\\{2F8A6C13-D94E-4B71-A5C8-0E3B69D2F715}";
constexpr wchar_t kTypeLibraryText[] = L"{2F8A6C13-D94E-4B71-A5C8-0E3B69D2F715}";
constexpr GUID kTypeLibraryId = {0x2F8A6C13, 0xD94E, 0x4B71, {0xA5, 0xC8, 0x0E, 0x3B, 0x69, 0xD2, 0xF7, 0x15}};

constexpr int kPathCapacity = MAX_PATH;
constexpr int kKeyCapacity = 512;
constexpr int kTextCapacity = 1024;

// "<folder>\<name>"; folder never ends in a backslash.
inline void InFolder(wchar_t (&out)[kPathCapacity], const wchar_t* folder, const wchar_t* name) {
  std::swprintf(out, kPathCapacity, L"%ls\\%ls", folder, name);
}

// The folder of this program's own file.
inline void OwnFolder(wchar_t (&folder)[kPathCapacity]) {
  GetModuleFileNameW(nullptr, folder, kPathCapacity);
  wchar_t* slash = std::wcsrchr(folder, L'\\');
  if (slash != nullptr) *slash = L'\0';
}

inline bool ReadAppPath(wchar_t (&appPath)[kPathCapacity]) {
  DWORD bytes = sizeof appPath;
  return RegGetValueW(HKEY_CURRENT_USER, kProductKey, L"AppPath", RRF_RT_REG_SZ, nullptr, appPath, &bytes) ==
         ERROR_SUCCESS;
}

// Creates key (and its parents) and, when text is given, sets one REG_SZ
// value; name null is the default value.
inline void SetText(HKEY root, const wchar_t* key, const wchar_t* name, const wchar_t* text) {
  HKEY created = nullptr;
  if (RegCreateKeyExW(root, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &created, nullptr) != ERROR_SUCCESS) return;
  if (text != nullptr)
    RegSetValueExW(created, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                   static_cast<DWORD>((std::wcslen(text) + 1) * sizeof(wchar_t)));
  RegCloseKey(created);
}

inline void SetSubkeyText(HKEY root, const wchar_t* key, const wchar_t* subkey, const wchar_t* name,
                          const wchar_t* text) {
  wchar_t joined[kKeyCapacity];
  std::swprintf(joined, kKeyCapacity, L"%ls\\%ls", key, subkey);
  SetText(root, joined, name, text);
}

// The shell extension class, the ".cvn" type and its ProgID, naming the
// product's files in folder.
inline void WriteShellIntegration(HKEY root, const wchar_t* folder) {
  wchar_t library[kPathCapacity];
  wchar_t program[kPathCapacity];
  InFolder(library, folder, L"corvcore.dll");
  InFolder(program, folder, L"Corvane.exe");
  wchar_t newCommand[kTextCapacity];
  wchar_t openCommand[kTextCapacity];
  std::swprintf(newCommand, kTextCapacity, L"\"%ls\" \"/newfile\" \"%%2\"", program);
  std::swprintf(openCommand, kTextCapacity, L"\"%ls\" \"%%1\"", program);

  SetText(root, kShellClassKey, nullptr, L"Pelko Properties");
  SetSubkeyText(root, kShellClassKey, L"InprocServer32", nullptr, library);
  SetSubkeyText(root, kShellClassKey, L"InprocServer32", L"ThreadingModel", L"Apartment");
  SetText(root, kExtensionKey, nullptr, L"CorvaneConnection");
  SetSubkeyText(root, kExtensionKey, L"ShellNew", L"Command", newCommand);
  SetText(root, kConnectionKey, nullptr, L"Corvane Connection");
  SetSubkeyText(root, kConnectionKey, L"DefaultIcon", nullptr, program);
  SetSubkeyText(root, kConnectionKey, L"CLSID", nullptr, kShellClassText);
  SetSubkeyText(root, kConnectionKey, L"shell\\open\\command", nullptr, openCommand);
  SetSubkeyText(root, kConnectionKey, L"shellex\\{00021500-0000-0000-C000-000000000046}", nullptr, kShellClassText);
  SetSubkeyText(root, kConnectionKey, L"shellex\\ContextMenuHandlers\\PelkoSheet", nullptr, kShellClassText);
  SetSubkeyText(root, kConnectionKey, L"shellex\\IconHandler", nullptr, kShellClassText);
  SetSubkeyText(root, kConnectionKey, L"shellex\\PropertySheetHandlers\\PelkoSheet", nullptr, kShellClassText);
}

inline void DeleteShellIntegration(HKEY root) {
  RegDeleteTreeW(root, kExtensionKey);
  RegDeleteTreeW(root, kConnectionKey);
  RegDeleteTreeW(root, kShellClassKey);
}

// The automation object's class, its two ProgIDs and its type library entries;
// the system's own registration of the library is separate.
inline void WriteAutomationServer(HKEY root, const wchar_t* folder) {
  wchar_t server[kPathCapacity];
  InFolder(server, folder, L"Corvane.exe");
  wchar_t quotedServer[kPathCapacity + 2];
  std::swprintf(quotedServer, kPathCapacity + 2, L"\"%ls\"", server);

  SetText(root, kServerClassKey, nullptr, L"Corvane Library");
  SetSubkeyText(root, kServerClassKey, L"LocalServer32", nullptr, quotedServer);
  SetSubkeyText(root, kServerClassKey, L"ProgID", nullptr, L"Corvane.object.1");
  SetSubkeyText(root, kServerClassKey, L"VersionIndependentProgID", nullptr, L"Corvane.object");
  SetSubkeyText(root, kServerClassKey, L"TypeLib", nullptr, kTypeLibraryText);
  SetText(root, kObjectKey, nullptr, L"Corvane Library");
  SetSubkeyText(root, kObjectKey, L"CLSID", nullptr, kServerClassText);
  SetSubkeyText(root, kObjectKey, L"CurVer", nullptr, L"Corvane.object.1");
  SetText(root, kObjectVersionKey, nullptr, L"Corvane Library");
  SetSubkeyText(root, kObjectVersionKey, L"CLSID", nullptr, kServerClassText);
  SetSubkeyText(root, kTypeLibraryKey, L"1.0", nullptr, L"Corvane Library");
  SetSubkeyText(root, kTypeLibraryKey, L"1.0\\0\\win32", nullptr, server);
}

inline void DeleteAutomationServer(HKEY root) {
  RegDeleteTreeW(root, kServerClassKey);
  RegDeleteTreeW(root, kObjectKey);
  RegDeleteTreeW(root, kObjectVersionKey);
  RegDeleteTreeW(root, kTypeLibraryKey);
}

// Has the system record the type library that lies in folder.
// Loaded without registering, then registered by the path it was loaded from,
// as the tool registers the library it looked at (Wine's REGKIND_REGISTER
// would record the path in its "\\?\" form).
inline HRESULT RegisterTypeLibrary(const wchar_t* folder) {
  wchar_t path[kPathCapacity];
  InFolder(path, folder, L"Corvane.tlb");
  ITypeLib* typeLib = nullptr;
  HRESULT result = LoadTypeLibEx(path, REGKIND_NONE, &typeLib);
  if (FAILED(result)) return result;
  wchar_t helpFolder[kPathCapacity];
  std::swprintf(helpFolder, kPathCapacity, L"%ls", folder);
  result = RegisterTypeLib(typeLib, path, helpFolder);
  typeLib->Release();
  return result;
}

}  // namespace bench
