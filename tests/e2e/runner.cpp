// Starts a program, waits for it and writes its whole 32-bit exit code to a
// file: Wine hands only the low 8 bits of an exit code back to Linux.
//
//   runner.exe RESULT STDOUT STDERR PROGRAM [ARGUMENT...]
//   runner.exe RESULT STDOUT STDERR --verbatim PROGRAM [ARGUMENT...]
//
// Each argument is quoted so that the program's run-time library gives it back
// unchanged; with --verbatim they are put on the command line as they are,
// for programs that read their command line themselves (an installer's /D=).
//
// The program's standard output and error go to the files STDOUT and STDERR,
// apart from anything Wine itself prints. RESULT receives the exit code in
// decimal, or "start-failed N" with the error of CreateProcessW.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

constexpr size_t kCommandLineCapacity = 32768;
wchar_t commandLine[kCommandLineCapacity];
size_t commandLength = 0;

bool Append(wchar_t c, size_t count = 1) {
  for (; count > 0; --count) {
    if (commandLength + 1 >= kCommandLineCapacity) return false;
    commandLine[commandLength++] = c;
  }
  commandLine[commandLength] = L'\0';
  return true;
}

// Quotes one argument so that the run-time library's splitting gives it back
// unchanged: backslashes double only where a quote follows them.
bool AppendQuoted(const wchar_t* argument) {
  bool ok = Append(L' ', commandLength > 0 ? 1 : 0) && Append(L'"');
  size_t backslashes = 0;
  for (const wchar_t* c = argument; *c != L'\0'; ++c) {
    if (*c == L'\\') {
      ++backslashes;
      continue;
    }
    if (*c == L'"')
      ok = ok && Append(L'\\', 2 * backslashes + 1);
    else
      ok = ok && Append(L'\\', backslashes);
    backslashes = 0;
    ok = ok && Append(*c);
  }
  return ok && Append(L'\\', 2 * backslashes) && Append(L'"');
}

bool AppendVerbatim(const wchar_t* argument) {
  bool ok = Append(L' ');
  for (const wchar_t* c = argument; *c != L'\0'; ++c) ok = ok && Append(*c);
  return ok;
}

HANDLE OpenInheritable(const wchar_t* path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  return CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

int WriteResult(const wchar_t* path, const char* text) {
  FILE* file = _wfopen(path, L"wb");
  if (file == nullptr) return 2;
  std::fputs(text, file);
  return std::fclose(file) == 0 ? 0 : 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 5) {
    std::fputws(L"usage: runner RESULT STDOUT STDERR PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  const bool verbatim = std::wcscmp(argv[4], L"--verbatim") == 0;
  const int programAt = verbatim ? 5 : 4;
  if (programAt >= argc) {
    std::fputws(L"runner: no program\n", stderr);
    return 2;
  }
  for (int i = programAt; i < argc; ++i)
    if (!(i > programAt && verbatim ? AppendVerbatim(argv[i]) : AppendQuoted(argv[i]))) {
      std::fputws(L"runner: command line too long\n", stderr);
      return 2;
    }

  HANDLE input = OpenInheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE output = OpenInheritable(argv[2], GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE error = OpenInheritable(argv[3], GENERIC_WRITE, CREATE_ALWAYS);
  if (output == INVALID_HANDLE_VALUE || error == INVALID_HANDLE_VALUE) {
    std::fputws(L"runner: cannot create the output files\n", stderr);
    return 2;
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = error;
  PROCESS_INFORMATION process{};
  char result[64];
  if (!CreateProcessW(nullptr, commandLine, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
    std::snprintf(result, sizeof(result), "start-failed %lu", GetLastError());
    return WriteResult(argv[1], result);
  }
  CloseHandle(output);
  CloseHandle(error);
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);

  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exitCode = 0;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  std::snprintf(result, sizeof(result), "%lu", exitCode);
  return WriteResult(argv[1], result);
}
