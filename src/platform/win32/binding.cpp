// The Win32 binding of the platform seam: each function forwards to the
// Windows call of the same name, unchanged. UTF-16 text is char16_t on our
// side and wchar_t on Windows; both are 16 bits there, so pointers convert.
#include <cstdlib>
#include <cwchar>

#include "platform/api.h"

static_assert(sizeof(char16_t) == sizeof(wchar_t), "UTF-16 text must pass to Windows unchanged");

namespace plat {
namespace {

const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }
wchar_t* Wide(char16_t* text) { return reinterpret_cast<wchar_t*>(text); }

}  // namespace

BOOL SetDefaultDllDirectories(DWORD flags) { return ::SetDefaultDllDirectories(flags); }

LSTATUS RegOpenKeyExW(HKEY parent, const char16_t* subKey, DWORD options, REGSAM access, HKEY* result) {
  return ::RegOpenKeyExW(parent, Wide(subKey), options, access, result);
}

LSTATUS RegCreateKeyExW(HKEY parent, const char16_t* subKey, DWORD options, REGSAM access, HKEY* result) {
  return ::RegCreateKeyExW(parent, Wide(subKey), 0, nullptr, options, access, nullptr, result, nullptr);
}

LSTATUS RegSetValueExW(HKEY key, const char16_t* name, DWORD type, const void* data, DWORD bytes) {
  return ::RegSetValueExW(key, Wide(name), 0, type, static_cast<const BYTE*>(data), bytes);
}

LSTATUS RegQueryValueExW(HKEY key, const char16_t* name, DWORD* type, void* data, DWORD* bytes) {
  return ::RegQueryValueExW(key, Wide(name), nullptr, type, static_cast<BYTE*>(data), bytes);
}

LSTATUS RegDeleteValueW(HKEY key, const char16_t* name) { return ::RegDeleteValueW(key, Wide(name)); }

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, char16_t* name, DWORD* nameChars, FILETIME* lastWrite) {
  return ::RegEnumKeyExW(key, index, Wide(name), nameChars, nullptr, nullptr, nullptr, lastWrite);
}

LSTATUS RegQueryInfoKeyW(HKEY key, DWORD* subKeys, DWORD* values) {
  return ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, subKeys, nullptr, nullptr, values, nullptr, nullptr,
                            nullptr, nullptr);
}

LSTATUS RegDeleteKeyW(HKEY parent, const char16_t* subKey) { return ::RegDeleteKeyW(parent, Wide(subKey)); }

LSTATUS RegCloseKey(HKEY key) { return ::RegCloseKey(key); }

LSTATUS RegFlushKey(HKEY key) { return ::RegFlushKey(key); }

LSTATUS SHDeleteKeyW(HKEY parent, const char16_t* subKey) {
  return static_cast<LSTATUS>(::SHDeleteKeyW(parent, Wide(subKey)));
}

BOOL MoveFileExW(const char16_t* from, const char16_t* to, DWORD flags) {
  return ::MoveFileExW(Wide(from), Wide(to), flags);
}

BOOL DeleteFileW(const char16_t* path) { return ::DeleteFileW(Wide(path)); }

DWORD GetFileAttributesW(const char16_t* path) { return ::GetFileAttributesW(Wide(path)); }

DWORD GetFullPathNameW(const char16_t* path, DWORD capacity, char16_t* fullPath) {
  return ::GetFullPathNameW(Wide(path), capacity, Wide(fullPath), nullptr);
}

DWORD GetLastError() { return ::GetLastError(); }

void SetLastError(DWORD error) { ::SetLastError(error); }

void Sleep(DWORD milliseconds) { ::Sleep(milliseconds); }

int CompareStringOrdinal(const char16_t* a, int aChars, const char16_t* b, int bChars, BOOL ignoreCase) {
  return ::CompareStringOrdinal(Wide(a), aChars, Wide(b), bChars, ignoreCase);
}

// The Restart Manager is not one of the system's known libraries, so it is
// loaded at its first use from the system folder only, never through the
// import table, whose search would begin in the tool's own folder.
namespace {

struct RestartManager {
  decltype(&::RmStartSession) startSession;
  decltype(&::RmRegisterResources) registerResources;
  decltype(&::RmGetList) getList;
  decltype(&::RmAddFilter) addFilter;
  decltype(&::RmShutdown) shutdown;
  decltype(&::RmRestart) restart;
  decltype(&::RmEndSession) endSession;
};

template <typename Function>
bool Resolve(HMODULE library, const char* name, Function* function) {
  FARPROC address = ::GetProcAddress(library, name);
  // Through the generic function type, which converts to any other.
  *function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
  return address != nullptr;
}

// Once per process; later calls get the same functions or the same error.
const RestartManager* LoadRestartManager(DWORD* error) {
  static RestartManager functions{};
  static bool tried = false;
  static DWORD loadError = ERROR_SUCCESS;
  if (!tried) {
    tried = true;
    HMODULE library = ::LoadLibraryExW(L"rstrtmgr.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    RestartManager& f = functions;
    if (library == nullptr ||
        !(Resolve(library, "RmStartSession", &f.startSession) &&
          Resolve(library, "RmRegisterResources", &f.registerResources) && Resolve(library, "RmGetList", &f.getList) &&
          Resolve(library, "RmAddFilter", &f.addFilter) && Resolve(library, "RmShutdown", &f.shutdown) &&
          Resolve(library, "RmRestart", &f.restart) && Resolve(library, "RmEndSession", &f.endSession))) {
      loadError = ::GetLastError();
      if (loadError == ERROR_SUCCESS) loadError = ERROR_MOD_NOT_FOUND;
    }
  }
  *error = loadError;
  return loadError == ERROR_SUCCESS ? &functions : nullptr;
}

// The other calls take a session, which only a started session gives.
const RestartManager* LoadedRestartManager() {
  DWORD error = ERROR_SUCCESS;
  return LoadRestartManager(&error);
}

}  // namespace

DWORD RmStartSession(DWORD* session, DWORD flags, char16_t* sessionKey) {
  DWORD error = ERROR_SUCCESS;
  const RestartManager* rm = LoadRestartManager(&error);
  if (rm == nullptr) return error;
  return rm->startSession(session, flags, Wide(sessionKey));
}

DWORD RmRegisterResources(DWORD session, UINT files, const char16_t** fileNames, UINT applications,
                          RM_UNIQUE_PROCESS* processes, UINT services, const char16_t** serviceNames) {
  const RestartManager* rm = LoadedRestartManager();
  if (rm == nullptr) return ERROR_INVALID_HANDLE;
  return rm->registerResources(session, files, reinterpret_cast<LPCWSTR*>(fileNames), applications, processes, services,
                               reinterpret_cast<LPCWSTR*>(serviceNames));
}

DWORD RmGetList(DWORD session, UINT* needed, UINT* count, RM_PROCESS_INFO* list, DWORD* rebootReasons) {
  const RestartManager* rm = LoadedRestartManager();
  if (rm == nullptr) return ERROR_INVALID_HANDLE;
  return rm->getList(session, needed, count, list, rebootReasons);
}

DWORD RmAddFilter(DWORD session, const char16_t* moduleName, RM_UNIQUE_PROCESS* process,
                  const char16_t* serviceShortName, RM_FILTER_ACTION action) {
  const RestartManager* rm = LoadedRestartManager();
  if (rm == nullptr) return ERROR_INVALID_HANDLE;
  return rm->addFilter(session, Wide(moduleName), process, Wide(serviceShortName), action);
}

DWORD RmShutdown(DWORD session, ULONG flags) {
  const RestartManager* rm = LoadedRestartManager();
  if (rm == nullptr) return ERROR_INVALID_HANDLE;
  return rm->shutdown(session, flags, nullptr);
}

DWORD RmRestart(DWORD session, DWORD reserved) {
  const RestartManager* rm = LoadedRestartManager();
  if (rm == nullptr) return ERROR_INVALID_HANDLE;
  return rm->restart(session, reserved, nullptr);
}

DWORD RmEndSession(DWORD session) {
  const RestartManager* rm = LoadedRestartManager();
  if (rm == nullptr) return ERROR_INVALID_HANDLE;
  return rm->endSession(session);
}

HMODULE GetModuleHandleW(const char16_t* name) { return ::GetModuleHandleW(Wide(name)); }

DWORD GetModuleFileNameW(HMODULE module, char16_t* path, DWORD capacity) {
  return ::GetModuleFileNameW(module, Wide(path), capacity);
}

void SHChangeNotify(LONG eventId, UINT flags, const void* item1, const void* item2) {
  ::SHChangeNotify(eventId, flags, item1, item2);
}

HINSTANCE ShellExecuteW(HWND owner, const char16_t* verb, const char16_t* file, const char16_t* parameters,
                        const char16_t* directory, int show) {
  return ::ShellExecuteW(owner, Wide(verb), Wide(file), Wide(parameters), Wide(directory), show);
}

HRESULT CoInitialize(void* reserved) { return ::CoInitialize(reserved); }

void CoUninitialize() { ::CoUninitialize(); }

int StringFromGUID2(const GUID& guid, char16_t* text, int capacity) {
  return ::StringFromGUID2(guid, Wide(text), capacity);
}

HRESULT LoadTypeLibEx(const char16_t* path, REGKIND kind, ITypeLib** typeLib) {
  return ::LoadTypeLibEx(Wide(path), kind, typeLib);
}

ULONG ReleaseTypeLib(ITypeLib* typeLib) { return typeLib->Release(); }

HRESULT UnRegisterTypeLib(const GUID& libraryId, WORD major, WORD minor, LCID locale, SYSKIND platform) {
  return ::UnRegisterTypeLib(libraryId, major, minor, locale, platform);
}

HRESULT GetLibAttr(ITypeLib* typeLib, TLIBATTR* attributes) {
  TLIBATTR* held = nullptr;
  const HRESULT result = typeLib->GetLibAttr(&held);
  if (result < 0 || held == nullptr) return result < 0 ? result : E_FAIL;
  *attributes = *held;
  typeLib->ReleaseTLibAttr(held);
  return S_OK;
}

UINT GetTypeInfoCount(ITypeLib* typeLib) { return typeLib->GetTypeInfoCount(); }

HRESULT GetTypeInfoAttr(ITypeLib* typeLib, UINT index, GUID* id, TYPEKIND* kind, WORD* flags) {
  ITypeInfo* info = nullptr;
  HRESULT result = typeLib->GetTypeInfo(index, &info);
  if (result < 0 || info == nullptr) return result < 0 ? result : E_FAIL;
  TYPEATTR* attributes = nullptr;
  result = info->GetTypeAttr(&attributes);
  if (result >= 0 && attributes != nullptr) {
    *id = attributes->guid;
    *kind = attributes->typekind;
    *flags = attributes->wTypeFlags;
    info->ReleaseTypeAttr(attributes);
    result = S_OK;
  } else if (result >= 0) {
    result = E_FAIL;
  }
  info->Release();
  return result;
}

HRESULT GetTypeInfoName(ITypeLib* typeLib, UINT index, char16_t* name, DWORD capacity) {
  BSTR text = nullptr;
  HRESULT result = typeLib->GetDocumentation(static_cast<INT>(index), &text, nullptr, nullptr, nullptr);
  if (result < 0) return result;
  const UINT length = ::SysStringLen(text);
  if (length < capacity) {
    if (length != 0) std::wmemcpy(Wide(name), text, length);
    name[length] = u'\0';
    result = S_OK;
  } else {
    result = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  }
  ::SysFreeString(text);
  return result;
}

HRESULT RegisterTypeLib(ITypeLib* typeLib, const char16_t* fullPath, const char16_t* helpDir) {
  // The SDK declares the path arguments as non-const; the call only reads them.
  return ::RegisterTypeLib(typeLib, const_cast<wchar_t*>(Wide(fullPath)), const_cast<wchar_t*>(Wide(helpDir)));
}

RPC_STATUS UuidCreate(UUID* uuid) { return ::UuidCreate(uuid); }

RPC_STATUS UuidToStringW(const UUID* uuid, char16_t** text) {
  // The SDK's declaration takes the UUID as non-const; the call only reads it.
  return ::UuidToStringW(const_cast<UUID*>(uuid), reinterpret_cast<RPC_WSTR*>(text));
}

RPC_STATUS RpcStringFreeW(char16_t** text) { return ::RpcStringFreeW(reinterpret_cast<RPC_WSTR*>(text)); }

HANDLE CreateFileW(const char16_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flagsAndAttributes) {
  return ::CreateFileW(Wide(path), access, share, nullptr, disposition, flagsAndAttributes, nullptr);
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* information) {
  return ::GetFileInformationByHandle(file, information);
}

BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, void* information, DWORD bytes) {
  return ::GetFileInformationByHandleEx(file, infoClass, information, bytes);
}

DWORD GetFinalPathNameByHandleW(HANDLE file, char16_t* path, DWORD capacity, DWORD flags) {
  return ::GetFinalPathNameByHandleW(file, Wide(path), capacity, flags);
}

BOOL WriteFile(HANDLE file, const void* data, DWORD bytes, DWORD* written) {
  return ::WriteFile(file, data, bytes, written, nullptr);
}

HANDLE FindFirstFileW(const char16_t* pattern, WIN32_FIND_DATAW* found) {
  return ::FindFirstFileW(Wide(pattern), found);
}

BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* found) { return ::FindNextFileW(search, found); }

BOOL FindClose(HANDLE search) { return ::FindClose(search); }

BOOL CloseHandle(HANDLE handle) { return ::CloseHandle(handle); }

void GetLocalTime(SYSTEMTIME* time) { ::GetLocalTime(time); }

ULONGLONG GetTickCount64() { return ::GetTickCount64(); }

DWORD FormatMessageW(DWORD flags, DWORD messageId, DWORD languageId, char16_t* buffer, DWORD capacity) {
  return ::FormatMessageW(flags, nullptr, messageId, languageId, Wide(buffer), capacity, nullptr);
}

namespace {

// The whole text, whatever characters it holds: a console gets it as UTF-16,
// a file or pipe as UTF-8 (an unpaired surrogate as U+FFFD) with each line
// ending in CR LF, as the C library's text streams end them. Those streams
// would stop at the first character outside the console's code page.
void WriteStandardStream(DWORD which, const char16_t* text) {
  HANDLE stream = ::GetStdHandle(which);
  if (stream == nullptr || stream == INVALID_HANDLE_VALUE || text == nullptr || *text == u'\0') return;
  DWORD mode = 0;
  DWORD written = 0;
  if (::GetConsoleMode(stream, &mode)) {
    ::WriteConsoleW(stream, Wide(text), static_cast<DWORD>(std::wcslen(Wide(text))), &written, nullptr);
    return;
  }
  // In slices of up to 255 units that never split a surrogate pair; the UTF-8
  // of a slice takes at most 3 bytes a unit.
  constexpr int kSliceUnits = 256;
  wchar_t slice[kSliceUnits];
  char bytes[kSliceUnits * 3];
  for (const char16_t* at = text; *at != u'\0';) {
    int units = 0;
    while (*at != u'\0' && units < kSliceUnits - 2) {
      if (*at >= 0xD800 && *at < 0xDC00 && units == kSliceUnits - 3) break;
      if (*at == u'\n') slice[units++] = L'\r';
      slice[units++] = static_cast<wchar_t>(*at++);
    }
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, slice, units, bytes, sizeof bytes, nullptr, nullptr);
    if (size > 0) ::WriteFile(stream, bytes, static_cast<DWORD>(size), &written, nullptr);
  }
}

}  // namespace

void WriteStandardOutput(const char16_t* text) { WriteStandardStream(STD_OUTPUT_HANDLE, text); }

void WriteStandardError(const char16_t* text) { WriteStandardStream(STD_ERROR_HANDLE, text); }

void Exit(int status) { std::exit(status); }

}  // namespace plat
