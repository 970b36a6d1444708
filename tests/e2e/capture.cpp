// Stands in for a browser: writes its whole command line, as UTF-16LE without
// a byte order mark, to a file beside itself named like it with ".txt" in
// place of ".exe" (capture.exe writes capture.txt), and ends with 0.
//
// The text goes to a ".tmp" file first and is then renamed, so whoever waits
// for the ".txt" file never reads it half written.
#include <windows.h>

#include <cwchar>

namespace {

constexpr DWORD kPathCapacity = 1024;

// The module path with its extension replaced; false when it does not fit.
bool SiblingPath(const wchar_t* module, const wchar_t* extension, wchar_t* out) {
  const wchar_t* dot = std::wcsrchr(module, L'.');
  if (dot != nullptr && std::wcschr(dot, L'\\') != nullptr) dot = nullptr;  // a dot in a folder name
  size_t stem = dot != nullptr ? static_cast<size_t>(dot - module) : std::wcslen(module);
  if (stem + std::wcslen(extension) + 1 > kPathCapacity) return false;
  std::wmemcpy(out, module, stem);
  std::wcscpy(out + stem, extension);
  return true;
}

bool WriteAll(const wchar_t* path, const wchar_t* text) {
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD bytes = static_cast<DWORD>(std::wcslen(text) * sizeof(wchar_t));
  DWORD written = 0;
  bool ok = WriteFile(file, text, bytes, &written, nullptr) && written == bytes;
  return CloseHandle(file) && ok;
}

}  // namespace

int wmain() {
  wchar_t module[kPathCapacity];
  DWORD length = GetModuleFileNameW(nullptr, module, kPathCapacity);
  if (length == 0 || length >= kPathCapacity) return 2;
  wchar_t temporary[kPathCapacity];
  wchar_t captured[kPathCapacity];
  if (!SiblingPath(module, L".tmp", temporary) || !SiblingPath(module, L".txt", captured)) return 2;
  if (!WriteAll(temporary, GetCommandLineW())) return 2;
  return MoveFileExW(temporary, captured, MOVEFILE_REPLACE_EXISTING) ? 0 : 2;
}
