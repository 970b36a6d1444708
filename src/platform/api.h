// The seam between the tool and Windows: every call the tool makes to the
// system goes through one of these functions, so the simulated Windows can
// stand in for the real one in the host tests.
//
// Each function takes the arguments and gives the results of the Windows call
// of the same name; strings are UTF-16 as char16_t. Two bindings exist: the
// Win32 binding forwards each call unchanged; the simulated Windows answers it
// from its own registry, file system and logs.
#pragma once

#include "platform/win.h"

namespace plat {

// Library search (kernel32)
BOOL SetDefaultDllDirectories(DWORD flags);

// Registry (advapi32, shlwapi)
LSTATUS RegOpenKeyExW(HKEY parent, const char16_t* subKey, DWORD options, REGSAM access, HKEY* result);
LSTATUS RegCreateKeyExW(HKEY parent, const char16_t* subKey, DWORD options, REGSAM access, HKEY* result);
LSTATUS RegSetValueExW(HKEY key, const char16_t* name, DWORD type, const void* data, DWORD bytes);
LSTATUS RegQueryValueExW(HKEY key, const char16_t* name, DWORD* type, void* data, DWORD* bytes);
LSTATUS RegDeleteValueW(HKEY key, const char16_t* name);
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, char16_t* name, DWORD* nameChars, FILETIME* lastWrite);
// The numbers of the key's subkeys and values; either may be null.
LSTATUS RegQueryInfoKeyW(HKEY key, DWORD* subKeys, DWORD* values);
LSTATUS RegDeleteKeyW(HKEY parent, const char16_t* subKey);
LSTATUS RegCloseKey(HKEY key);
// Writes the key's hive to disk before returning: what was changed in it
// survives a power loss from then on.
LSTATUS RegFlushKey(HKEY key);
LSTATUS SHDeleteKeyW(HKEY parent, const char16_t* subKey);

// Files (kernel32)
BOOL MoveFileExW(const char16_t* from, const char16_t* to, DWORD flags);
BOOL DeleteFileW(const char16_t* path);
DWORD GetFileAttributesW(const char16_t* path);
DWORD GetFullPathNameW(const char16_t* path, DWORD capacity, char16_t* fullPath);
DWORD GetLastError();
void SetLastError(DWORD error);
void Sleep(DWORD milliseconds);

// Text (kernel32): compares as the system compares names; a count of -1 reads
// up to the NUL. CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN; 0 on error.
int CompareStringOrdinal(const char16_t* a, int aChars, const char16_t* b, int bChars, BOOL ignoreCase);

// Restart Manager (rstrtmgr)
DWORD RmStartSession(DWORD* session, DWORD flags, char16_t* sessionKey);
DWORD RmRegisterResources(DWORD session, UINT files, const char16_t** fileNames, UINT applications,
                          RM_UNIQUE_PROCESS* processes, UINT services, const char16_t** serviceNames);
DWORD RmGetList(DWORD session, UINT* needed, UINT* count, RM_PROCESS_INFO* list, DWORD* rebootReasons);
// Leaves an application (named by its executable's full path) out of the
// session's shutdown or restart.
DWORD RmAddFilter(DWORD session, const char16_t* moduleName, RM_UNIQUE_PROCESS* process,
                  const char16_t* serviceShortName, RM_FILTER_ACTION action);
DWORD RmShutdown(DWORD session, ULONG flags);
DWORD RmRestart(DWORD session, DWORD reserved);
DWORD RmEndSession(DWORD session);

// Module names (kernel32)
HMODULE GetModuleHandleW(const char16_t* name);
DWORD GetModuleFileNameW(HMODULE module, char16_t* path, DWORD capacity);

// Shell (shell32)
void SHChangeNotify(LONG eventId, UINT flags, const void* item1, const void* item2);
HINSTANCE ShellExecuteW(HWND owner, const char16_t* verb, const char16_t* file, const char16_t* parameters,
                        const char16_t* directory, int show);

// COM and OLE Automation (ole32, oleaut32)
HRESULT CoInitialize(void* reserved);
void CoUninitialize();
int StringFromGUID2(const GUID& guid, char16_t* text, int capacity);
HRESULT LoadTypeLibEx(const char16_t* path, REGKIND kind, ITypeLib** typeLib);
ULONG ReleaseTypeLib(ITypeLib* typeLib);  // IUnknown::Release on the interface
HRESULT UnRegisterTypeLib(const GUID& libraryId, WORD major, WORD minor, LCID locale, SYSKIND platform);
// ITypeLib::GetLibAttr, with the attributes copied out and released at once.
HRESULT GetLibAttr(ITypeLib* typeLib, TLIBATTR* attributes);
UINT GetTypeInfoCount(ITypeLib* typeLib);
// ITypeLib::GetTypeInfo, then ITypeInfo::GetTypeAttr: the type's identifier,
// kind and flags; both released at once.
HRESULT GetTypeInfoAttr(ITypeLib* typeLib, UINT index, GUID* id, TYPEKIND* kind, WORD* flags);
// ITypeLib::GetDocumentation of one type: its name, copied out and freed at
// once; a name that does not fit with its NUL is not copied.
HRESULT GetTypeInfoName(ITypeLib* typeLib, UINT index, char16_t* name, DWORD capacity);
HRESULT RegisterTypeLib(ITypeLib* typeLib, const char16_t* fullPath, const char16_t* helpDir);

// RPC runtime (rpcrt4)
RPC_STATUS UuidCreate(UUID* uuid);
RPC_STATUS UuidToStringW(const UUID* uuid, char16_t** text);
RPC_STATUS RpcStringFreeW(char16_t** text);

// Handles on files and folders (kernel32): the setup log, and the checks that
// the product's folders and files are what their names say.
HANDLE CreateFileW(const char16_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flagsAndAttributes);
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* information);
// Only FileAttributeTagInfo: attributes and reparse tag, without the cost of
// the whole record.
BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, void* information, DWORD bytes);
DWORD GetFinalPathNameByHandleW(HANDLE file, char16_t* path, DWORD capacity, DWORD flags);
BOOL WriteFile(HANDLE file, const void* data, DWORD bytes, DWORD* written);
// The names in a folder ("<folder>\*"); INVALID_HANDLE_VALUE when none can be
// listed. FindClose ends the search.
HANDLE FindFirstFileW(const char16_t* pattern, WIN32_FIND_DATAW* found);
BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* found);
BOOL FindClose(HANDLE search);
BOOL CloseHandle(HANDLE handle);
void GetLocalTime(SYSTEMTIME* time);
ULONGLONG GetTickCount64();
// From the system's message table only, without inserts.
DWORD FormatMessageW(DWORD flags, DWORD messageId, DWORD languageId, char16_t* buffer, DWORD capacity);

// Run-time library: the standard streams and the normal process exit.
void WriteStandardOutput(const char16_t* text);
void WriteStandardError(const char16_t* text);
[[noreturn]] void Exit(int status);

}  // namespace plat
