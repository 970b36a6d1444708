// Reads a Windows Installer package's tables, so that a test can check what
// the package builder wrote (a custom action's type, say).
//
//   msi_query.exe PACKAGE QUERY   prints each row of the SQL query, its
//                                 fields separated by tabs, in UTF-8
//
// Ends with 0, or with 1 and one line on standard error.
#include <windows.h>
// After windows.h, which they need.
#include <msi.h>
#include <msiquery.h>

#include <cstdio>
#include <cwchar>

namespace {

void WriteUtf8(const wchar_t* text) {
  char bytes[4096];
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes, sizeof bytes, nullptr, nullptr);
  DWORD written = 0;
  if (length > 1) WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes, length - 1, &written, nullptr);
}

int Fail(const wchar_t* what, UINT error) {
  std::fwprintf(stderr, L"msi_query: %ls: error %u\n", what, error);
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return Fail(L"usage: msi_query.exe PACKAGE QUERY", ERROR_INVALID_PARAMETER);
  MSIHANDLE database = 0;
  UINT error = MsiOpenDatabaseW(argv[1], MSIDBOPEN_READONLY, &database);
  if (error != ERROR_SUCCESS) return Fail(L"MsiOpenDatabaseW", error);
  MSIHANDLE view = 0;
  error = MsiDatabaseOpenViewW(database, argv[2], &view);
  if (error == ERROR_SUCCESS) error = MsiViewExecute(view, 0);
  if (error != ERROR_SUCCESS) {
    MsiCloseHandle(database);
    return Fail(L"the query", error);
  }
  MSIHANDLE record = 0;
  while ((error = MsiViewFetch(view, &record)) == ERROR_SUCCESS) {
    const UINT fields = MsiRecordGetFieldCount(record);
    for (UINT field = 1; field <= fields; ++field) {
      wchar_t text[2048];
      DWORD count = 2048;
      if (MsiRecordGetStringW(record, field, text, &count) != ERROR_SUCCESS) text[0] = L'\0';
      WriteUtf8(text);
      WriteUtf8(field < fields ? L"\t" : L"\n");
    }
    MsiCloseHandle(record);
  }
  MsiCloseHandle(view);
  MsiCloseHandle(database);
  return error == ERROR_NO_MORE_ITEMS ? 0 : Fail(L"MsiViewFetch", error);
}
