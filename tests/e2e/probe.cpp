// A small program that proves the end-to-end driver: it ends with the exit
// code it is given, writes to each standard stream, and works on the registry
// key HKEY_CURRENT_USER\Software\Halvorn Software\E2E Probe and on files.
//
//   probe.exe EXIT-CODE [ACTION...]
//     sz:NAME=TEXT  dword:NAME=NUMBER  multi:NAME=A|B|     store a value
//     get:NAME                                              print "NAME=TEXT" of a string value
//     copy:SOURCE=TARGET                                    copy a file
//     load:NAME                                             load a library by name, searched the default way
//
// Every argument is echoed on standard output in UTF-8, one per line, then
// the lines of "get"; standard error receives one fixed line.
#include <windows.h>

#include <cwchar>

namespace {

constexpr wchar_t kProbeKey[] = L"Software\\Halvorn Software\\E2E Probe";

void WriteUtf8(DWORD stream, const wchar_t* text) {
  char bytes[4096];
  int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes, sizeof(bytes), nullptr, nullptr);
  DWORD written = 0;
  if (length > 1) WriteFile(GetStdHandle(stream), bytes, length - 1, &written, nullptr);
}

bool StoreValue(HKEY key, const wchar_t* kind, const wchar_t* name, const wchar_t* data) {
  DWORD dataBytes = static_cast<DWORD>((std::wcslen(data) + 1) * sizeof(wchar_t));
  if (std::wcscmp(kind, L"sz") == 0)
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data), dataBytes) == ERROR_SUCCESS;
  if (std::wcscmp(kind, L"dword") == 0) {
    DWORD number = std::wcstoul(data, nullptr, 0);
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number)) ==
           ERROR_SUCCESS;
  }
  // A multi-string: each '|' ends a string; the NUL after the text ends the list.
  wchar_t strings[1024] = {};
  size_t length = std::wcslen(data);
  if (length + 2 > 1024) return false;
  for (size_t i = 0; i < length; ++i) strings[i] = data[i] == L'|' ? L'\0' : data[i];
  return RegSetValueExW(key, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(strings),
                        static_cast<DWORD>((length + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

bool PrintValue(HKEY key, const wchar_t* name) {
  wchar_t text[1024] = {};
  DWORD bytes = sizeof(text) - sizeof(wchar_t);
  DWORD type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &bytes) != ERROR_SUCCESS ||
      type != REG_SZ)
    return false;
  WriteUtf8(STD_OUTPUT_HANDLE, name);
  WriteUtf8(STD_OUTPUT_HANDLE, L"=");
  WriteUtf8(STD_OUTPUT_HANDLE, text);
  WriteUtf8(STD_OUTPUT_HANDLE, L"\n");
  return true;
}

// "kind:NAME=DATA" or "get:NAME".
bool Act(HKEY key, const wchar_t* action) {
  wchar_t kind[16] = {};
  wchar_t name[512] = {};
  const wchar_t* colon = std::wcschr(action, L':');
  if (colon == nullptr || colon - action >= 16) return false;
  std::wmemcpy(kind, action, static_cast<size_t>(colon - action));
  const wchar_t* equals = std::wcschr(colon, L'=');
  const wchar_t* nameEnd = equals ? equals : colon + std::wcslen(colon);
  if (nameEnd - colon - 1 >= 512) return false;
  std::wmemcpy(name, colon + 1, static_cast<size_t>(nameEnd - colon - 1));

  if (std::wcscmp(kind, L"get") == 0) return PrintValue(key, name);
  if (std::wcscmp(kind, L"load") == 0) return LoadLibraryW(name) != nullptr;
  if (equals == nullptr) return false;
  if (std::wcscmp(kind, L"copy") == 0) return CopyFileW(name, equals + 1, FALSE) != 0;
  bool store = std::wcscmp(kind, L"sz") == 0 || std::wcscmp(kind, L"dword") == 0 || std::wcscmp(kind, L"multi") == 0;
  return store && StoreValue(key, kind, name, equals + 1);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  for (int i = 1; i < argc; ++i) {
    WriteUtf8(STD_OUTPUT_HANDLE, argv[i]);
    WriteUtf8(STD_OUTPUT_HANDLE, L"\n");
  }
  WriteUtf8(STD_ERROR_HANDLE, L"probe: standard error\n");
  if (argc < 2) return 2;
  if (argc == 2) return static_cast<int>(std::wcstoul(argv[1], nullptr, 0));

  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kProbeKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return 2;
  for (int i = 2; i < argc; ++i)
    if (!Act(key, argv[i])) {
      WriteUtf8(STD_ERROR_HANDLE, L"probe: failed: ");
      WriteUtf8(STD_ERROR_HANDLE, argv[i]);
      WriteUtf8(STD_ERROR_HANDLE, L"\n");
      RegCloseKey(key);
      return 2;
    }
  RegCloseKey(key);
  return static_cast<int>(std::wcstoul(argv[1], nullptr, 0));
}
