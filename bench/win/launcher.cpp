// The benchmark's driver inside Wine: puts the demo installation in the
// state each operation expects, then runs the tool and the operation's floor
// program from it, in turns, timing each run from process creation to exit.
// Everything runs in one Wine session, so no run pays for starting Wine.
//
//   launcher run APPDIR OUTDIR REPS HELD_REPS [OPERATION...]
//   launcher hold EVENT load|open PATH...   (internal: holds the files)
//
// APPDIR is the product's AppPath; its program folder holds corvsetup.exe,
// the floor programs and Corvane.tlb, as an installer lays the product out.
// The libraries are copies of library.dll beside the launcher (the tests'
// fixtures/library.cpp), each stamped with its copy and name, so that a
// holder can load them as a running product does.
// OUTDIR receives operations.tsv (the table of operations below, for the
// report), results.tsv (one line per run) and, per operation and program, the
// state a run left behind, for comparing the tool's changes with the floor's.
#include <windows.h>
// After windows.h:
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "announcement.h"
#include "library_version.h"
#include "product.h"

namespace {

using namespace bench;

constexpr wchar_t kEventIdText[] = L"5d1c0a7e-93b2-4c1f-8e6a-2b7f40c9d318";
constexpr DWORD kHolderWaitMs = 10000;
constexpr DWORD kMemoryPollMs = 1;

wchar_t appDir[kPathCapacity];
wchar_t programDir[kPathCapacity];  // the tool's and the floors' own folder
wchar_t outDir[kPathCapacity];
FILE* results = nullptr;

// --- The state between runs ---------------------------------------------------

// The library image every copy is made from, and where its version text is
// (library_version.h).
constexpr DWORD kImageCapacity = 64 * 1024;
char image[kImageCapacity];
DWORD imageSize = 0;
DWORD versionAt = 0;  // where the marker ends

bool ReadImage(const wchar_t* path) {
  HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool read = ReadFile(file, image, kImageCapacity, &imageSize, nullptr) && imageSize < kImageCapacity;
  CloseHandle(file);
  const char* version = read ? library_version::Find(image, imageSize) : nullptr;
  if (version == nullptr) return false;
  versionAt = static_cast<DWORD>(version - image);
  return true;
}

void ProductFile(wchar_t (&path)[kPathCapacity], const wchar_t* folder, const wchar_t* name) {
  std::swprintf(path, kPathCapacity, L"%ls\\%ls\\%ls", appDir, folder, name);
}

// Each library says which copy it is, so a misplaced one shows in the state.
void FillFolder(const wchar_t* folder, const char* copy) {
  constexpr int kTextRoom = library_version::kCapacity - library_version::kMarkerLength;
  for (const wchar_t* name : kFileNames) {
    wchar_t path[kPathCapacity];
    ProductFile(path, folder, name);
    std::memset(image + versionAt, 0, kTextRoom);
    std::snprintf(image + versionAt, kTextRoom, "%s %ls", copy, name);
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) continue;  // the held file stays as it is
    DWORD written = 0;
    WriteFile(file, image, imageSize, &written, nullptr);
    CloseHandle(file);
  }
}

void EmptyFolder(const wchar_t* folder) {
  for (const wchar_t* name : kFileNames) {
    wchar_t path[kPathCapacity];
    ProductFile(path, folder, name);
    DeleteFileW(path);
  }
}

// visit(path, name) for each copy an upgrade kept aside in the program folder
// ("<library>.<run id>.aside").
template <typename Visit>
void ForEachAsideCopy(Visit visit) {
  wchar_t pattern[kPathCapacity];
  ProductFile(pattern, L"program", L"*.aside");
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW(pattern, &entry);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    wchar_t path[kPathCapacity];
    ProductFile(path, L"program", entry.cFileName);
    visit(path, entry.cFileName);
  } while (FindNextFileW(search, &entry));
  FindClose(search);
}

void DeleteAsideCopies() {
  ForEachAsideCopy([](const wchar_t* path, wchar_t*) { DeleteFileW(path); });
}

void ClearPendingOperations() { RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kSessionManagerKey, kPendingValue); }

void SetEventId(bool present) {
  if (present) {
    SetText(HKEY_CURRENT_USER, kProductKey, L"EventID", kEventIdText);
    return;
  }
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kProductKey, L"EventID");
  RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kProductKey, L"EventID");
}

void SetShellIntegration(bool present) {
  if (present)
    WriteShellIntegration(HKEY_CURRENT_USER, programDir);
  else
    DeleteShellIntegration(HKEY_CURRENT_USER);
}

// Wine records the type library under HKEY_CLASSES_ROOT, which is the
// per-machine Software\Classes.
void SetAutomationServer(bool present) {
  if (present) {
    WriteAutomationServer(HKEY_CURRENT_USER, programDir);
    RegisterTypeLibrary(programDir);
    return;
  }
  DeleteAutomationServer(HKEY_CURRENT_USER);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kTypeLibraryKey);
}

void ArrangeNothingInstalled() {
  ClearPendingOperations();
  FillFolder(L"temp", "new");
  EmptyFolder(L"program");
  SetEventId(false);
  SetShellIntegration(false);
}

void ArrangeInstalled() {
  ClearPendingOperations();
  DeleteAsideCopies();
  FillFolder(L"temp", "new");
  FillFolder(L"program", "old");
  SetEventId(true);
  SetShellIntegration(true);
}

void ArrangeEmptyProgramFolder() {
  ClearPendingOperations();
  FillFolder(L"temp", "new");
  EmptyFolder(L"program");
  SetEventId(true);
  SetShellIntegration(false);
}

void ArrangeUnregistered() { SetAutomationServer(false); }
void ArrangeRegistered() { SetAutomationServer(true); }

// The benchmark's one table of operations; bench/report.py reads it from
// operations.tsv, and bench/win/Makefile builds a floor for each id.
// How the program that holds libraries holds them: loaded (a mapped image,
// which may be renamed but not deleted or replaced), or opened without
// FILE_SHARE_DELETE (which may not even be renamed).
enum class Hold { Loaded, Open };

struct Operation {
  const wchar_t* id;      // also names its floor programs
  const char* title;      // in the report
  const char* simulated;  // its name in bench_sim_calls
  const wchar_t* toolArguments;
  void (*arrange)();
  int held;        // libraries held by one program, the first ones of the set
  bool closable;   // by the tests' own Restart Manager; else Wine's, which closes nothing
  DWORD exitCode;  // what every run of it ends with
  Hold hold = Hold::Loaded;
};

const Operation kOperations[] = {
    {L"install-fresh", "install fresh", "install fresh", L"--install", ArrangeNothingInstalled, 0, false, 0},
    {L"install-over", "install over an installed copy", "install over an installed copy", L"--install",
     ArrangeInstalled, 0, false, 0},
    {L"install-held", "install, 1 library loaded, not closable", "install, one file held", L"--install",
     ArrangeInstalled, 1, false, 3010},
    {L"install-held3", "install, 3 libraries loaded, not closable", "install, 3 files held", L"--install",
     ArrangeInstalled, 3, false, 3010},
    {L"install-held13", "install, 13 libraries loaded, not closable", "install, 13 files held", L"--install",
     ArrangeInstalled, 13, false, 3010},
    {L"install-closable1", "install, 1 library loaded, closable", "install, 1 held, closable", L"--install",
     ArrangeInstalled, 1, true, 0},
    {L"install-closable3", "install, 3 libraries loaded, closable", "install, 3 held, closable", L"--install",
     ArrangeInstalled, 3, true, 0},
    {L"install-closable13", "install, 13 libraries loaded, closable", "install, 13 held, closable", L"--install",
     ArrangeInstalled, 13, true, 0},
    {L"install-open1", "install, 1 library open without delete sharing, not closable", "install, one file open",
     L"--install", ArrangeInstalled, 1, false, 3010, Hold::Open},
    {L"uninstall", "uninstall", "uninstall", L"--uninstall", ArrangeInstalled, 0, false, 0},
    {L"uninstall-empty", "uninstall, empty program folder", "uninstall, empty program folder", L"--uninstall",
     ArrangeEmptyProgramFolder, 0, false, 0},
    {L"register", "\"--installRegister\"", "--installRegister", L"--installRegister", ArrangeUnregistered, 0, false, 0},
    {L"unregister", "\"--uninstallUnregister\"", "--uninstallUnregister", L"--uninstallUnregister", ArrangeRegistered,
     0, false, 0},
};

bool WriteOperations(const wchar_t* path) {
  FILE* table = _wfopen(path, L"wb");
  if (table == nullptr) return false;
  std::fprintf(table, "operation\ttitle\tsimulated\texit\theld\n");
  for (const Operation& op : kOperations)
    std::fprintf(table, "%ls\t%s\t%s\t%lu\t%d\n", op.id, op.title, op.simulated, op.exitCode, op.held);
  return std::fclose(table) == 0;
}

// The programs run for each operation: the tool, its floor, and the floor
// with the tool's imports, then also with its COM initialisation.
struct Contender {
  const wchar_t* name;
  const wchar_t* floorSuffix;  // nullptr: the tool itself
};

const Contender kContenders[] = {
    {L"tool", nullptr},
    {L"floor", L""},
    {L"floor+dlls", L"-dlls"},
    {L"floor+dlls+com", L"-dlls-com"},
};
constexpr int kContenderCount = sizeof kContenders / sizeof kContenders[0];

// --- The state a run leaves, as text ---------------------------------------------

class StateWriter {
 public:
  explicit StateWriter(const wchar_t* path) : file_(_wfopen(path, L"wb")) {}
  ~StateWriter() {
    if (file_ != nullptr) std::fclose(file_);
  }
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  bool open() const { return file_ != nullptr; }

  void Files(const wchar_t* folder) {
    for (const wchar_t* name : kFileNames) {
      wchar_t path[kPathCapacity];
      ProductFile(path, folder, name);
      Line(L"file %ls\\%ls: ", folder, name);
      Library(path);
    }
  }

  // The aside copies an upgrade left, the run's own id left out.
  void AsideCopies() {
    ForEachAsideCopy([this](const wchar_t* path, wchar_t* name) {
      WithoutRunId(name);
      Line(L"aside program\\%ls: ", name);
      Library(path);
    });
  }

  // Every key and value below the key, one line each.
  void Tree(HKEY root, const wchar_t* rootName, const wchar_t* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
      Line(L"key %ls\\%ls: (missing)\n", rootName, path);
      return;
    }
    Line(L"key %ls\\%ls\n", rootName, path);
    Values(key, rootName, path, nullptr);
    for (DWORD i = 0;; ++i) {
      wchar_t name[256];
      DWORD length = 256;
      if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      wchar_t child[kKeyCapacity];
      std::swprintf(child, kKeyCapacity, L"%ls\\%ls", path, name);
      Tree(root, rootName, child);
    }
    RegCloseKey(key);
  }

  // One value, or all of them when only is null. A value whose content
  // differs from run to run is shown by its presence alone.
  void Values(HKEY key, const wchar_t* rootName, const wchar_t* path, const wchar_t* only, bool presenceOnly = false) {
    for (DWORD i = 0;; ++i) {
      wchar_t name[256];
      DWORD nameLength = 256;
      BYTE data[4096];
      DWORD bytes = sizeof data;
      DWORD type = 0;
      LSTATUS status = RegEnumValueW(key, i, name, &nameLength, nullptr, &type, data, &bytes);
      if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) break;
      if (only != nullptr && _wcsicmp(name, only) != 0) continue;
      Line(L"value %ls\\%ls [%ls] type %lu: ", rootName, path, name, type);
      if (presenceOnly || status == ERROR_MORE_DATA) {
        std::fprintf(file_, presenceOnly ? "(present)\n" : "(more than %lu bytes)\n", bytes);
        continue;
      }
      wchar_t text[sizeof data / 2 + 1];
      const DWORD length = bytes / 2;
      for (DWORD c = 0; c < length; ++c) text[c] = static_cast<wchar_t>(data[2 * c] | data[2 * c + 1] << 8);
      text[length] = L'\0';
      for (DWORD c = 0; c < length; ++c)
        if (text[c] == L'\0') text[c] = L'|';
      WithoutRunId(text);
      for (DWORD c = 0; c < length; ++c) std::fputc(text[c] < 0x80 ? static_cast<char>(text[c]) : '?', file_);
      std::fputc('\n', file_);
    }
  }

  void Value(HKEY root, const wchar_t* rootName, const wchar_t* path, const wchar_t* name, bool presenceOnly) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    Values(key, rootName, path, name, presenceOnly);
    RegCloseKey(key);
  }

 private:
  template <typename... Args>
  void Line(const wchar_t* format, Args... args) {
    wchar_t text[2 * kKeyCapacity];
    std::swprintf(text, 2 * kKeyCapacity, format, args...);
    char utf8[6 * kKeyCapacity];
    int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr);
    if (length > 1) std::fwrite(utf8, 1, length - 1, file_);
  }

  // What a library's copy says it is, or that it is missing or unreadable.
  void Library(const wchar_t* path) {
    static char bytes[kImageCapacity];
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      std::fprintf(file_,
                   GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES ? "(present, unreadable)\n" : "(missing)\n");
      return;
    }
    DWORD read = 0;
    ReadFile(file, bytes, kImageCapacity - 1, &read, nullptr);
    CloseHandle(file);
    bytes[read] = '\0';
    const char* version = library_version::Find(bytes, read);
    std::fprintf(file_, "%.*s\n", static_cast<int>(library_version::kCapacity - library_version::kMarkerLength),
                 version != nullptr ? version : "(another file)");
  }

  // Aside names carry the id of the run that made them ("<library>.<8 hex
  // digits>.aside"); the tool's and a floor's differ in that alone.
  static void WithoutRunId(wchar_t* text) {
    constexpr int kIdLength = 8;
    for (wchar_t* at = std::wcsstr(text, L".aside"); at != nullptr; at = std::wcsstr(at + 1, L".aside"))
      if (at - text > kIdLength && at[-kIdLength - 1] == L'.')
        for (int i = 1; i <= kIdLength; ++i) at[-i] = L'#';
  }

  FILE* file_;
};

void SaveState(const Operation& op, const wchar_t* contender) {
  wchar_t path[kPathCapacity];
  std::swprintf(path, kPathCapacity, L"%ls\\state-%ls-%ls.txt", outDir, op.id, contender);
  StateWriter state(path);
  if (!state.open()) {
    std::fprintf(stderr, "launcher: cannot write %ls\n", path);
    return;
  }
  state.Files(L"program");
  state.AsideCopies();
  state.Files(L"temp");
  const wchar_t* trees[] = {kShellClassKey, kExtensionKey,     kConnectionKey, kServerClassKey,
                            kObjectKey,     kObjectVersionKey, kTypeLibraryKey};
  for (const wchar_t* tree : trees) state.Tree(HKEY_CURRENT_USER, L"HKCU", tree);
  state.Tree(HKEY_LOCAL_MACHINE, L"HKLM", kTypeLibraryKey);
  state.Value(HKEY_CURRENT_USER, L"HKCU", kProductKey, L"EventID", true);
  state.Value(HKEY_LOCAL_MACHINE, L"HKLM", kProductKey, L"EventID", true);
  state.Value(HKEY_LOCAL_MACHINE, L"HKLM", kSessionManagerKey, kPendingValue, false);
}

// --- Runs ---------------------------------------------------------------------

struct Run {
  double ms = 0;
  DWORD exitCode = 0;
  SIZE_T peakWorkingSet = 0;
  bool started = false;
};

struct Standard {
  HANDLE input;
  HANDLE output;
};

// Standard handles on NUL: the runs print nothing that is read.
Standard OpenNul() {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return {CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr),
          CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr)};
}

bool Start(const wchar_t* program, const wchar_t* arguments, DWORD flags, PROCESS_INFORMATION* process) {
  static const Standard nul = OpenNul();
  wchar_t commandLine[2 * kPathCapacity];
  std::swprintf(commandLine, 2 * kPathCapacity, L"\"%ls\\%ls\"%ls%ls", programDir, program, arguments[0] ? L" " : L"",
                arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul.input;
  startup.hStdOutput = nul.output;
  startup.hStdError = nul.output;
  return CreateProcessW(nullptr, commandLine, nullptr, nullptr, TRUE, flags, nullptr, programDir, &startup, process) !=
         0;
}

void Finish(PROCESS_INFORMATION& process, Run& run) {
  GetExitCodeProcess(process.hProcess, &run.exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

Run RunTimed(const wchar_t* program, const wchar_t* arguments) {
  Run run;
  LARGE_INTEGER frequency;
  LARGE_INTEGER start;
  LARGE_INTEGER end;
  QueryPerformanceFrequency(&frequency);
  PROCESS_INFORMATION process{};
  QueryPerformanceCounter(&start);
  if (!Start(program, arguments, 0, &process)) return run;
  WaitForSingleObject(process.hProcess, INFINITE);
  QueryPerformanceCounter(&end);
  run.started = true;
  run.ms = static_cast<double>(end.QuadPart - start.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
  Finish(process, run);
  return run;
}

// Wine forgets an ended process's memory figures, so the run is watched as a
// debugger would, sampled at every event and every millisecond between.
// Slower than a plain run, so never timed.
Run RunWatched(const wchar_t* program, const wchar_t* arguments) {
  Run run;
  PROCESS_INFORMATION process{};
  if (!Start(program, arguments, DEBUG_ONLY_THIS_PROCESS, &process)) return run;
  run.started = true;
  for (bool ended = false; !ended;) {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (K32GetProcessMemoryInfo(process.hProcess, &counters, sizeof counters) &&
        counters.PeakWorkingSetSize > run.peakWorkingSet)
      run.peakWorkingSet = counters.PeakWorkingSetSize;
    DEBUG_EVENT event;
    if (!WaitForDebugEvent(&event, kMemoryPollMs)) continue;
    if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT) CloseHandle(event.u.CreateProcessInfo.hFile);
    if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT) CloseHandle(event.u.LoadDll.hFile);
    ended = event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT;
    // The tool's own exceptions, if any, are its to handle.
    DWORD status = event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT &&
                           event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT
                       ? DBG_EXCEPTION_NOT_HANDLED
                       : DBG_CONTINUE;
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  Finish(process, run);
  return run;
}

void Record(const char* kind, const Operation& op, const wchar_t* who, int rep, const Run& run) {
  std::fprintf(results, "%s\t%ls\t%ls\t%d\t%.3f\t%lu\t%llu\t%d\n", kind, op.id, who, rep, run.ms, run.exitCode,
               static_cast<unsigned long long>(run.peakWorkingSet), run.started ? 1 : 0);
  std::fflush(results);
}

// --- The program that holds the files -----------------------------------------

// Holds the files, loaded as libraries or open without sharing, announces
// itself as a restartable program, and runs until it is ended. Started again
// by the Restart Manager, it finds no event.
int HoldFiles(const wchar_t* eventName, const wchar_t* how, int count, wchar_t** paths) {
  const bool load = std::wcscmp(how, L"load") == 0;
  for (int i = 0; i < count; ++i)
    if (load ? LoadLibraryW(paths[i]) == nullptr
             : CreateFileW(paths[i], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr) ==
                   INVALID_HANDLE_VALUE)
      return 2;
  // Where the tests' own Restart Manager finds the programs it may shut down
  // and start again.
  announcement::Announce(L"restartable", L"bench holder", paths, count);
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, eventName);
  if (ready != nullptr) {
    SetEvent(ready);
    CloseHandle(ready);
  }
  Sleep(INFINITE);  // until the launcher or the Restart Manager ends this process
  return 0;
}

struct Holder {
  PROCESS_INFORMATION process{};
  bool holding = false;
};

Holder StartHolder(int count, Hold how) {
  Holder holder;
  constexpr wchar_t kEventName[] = L"corvane-bench-file-held";
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, kEventName);
  wchar_t self[kPathCapacity];
  GetModuleFileNameW(nullptr, self, kPathCapacity);
  static wchar_t commandLine[16 * kPathCapacity];
  int at = std::swprintf(commandLine, 16 * kPathCapacity, L"\"%ls\" hold %ls %ls", self, kEventName,
                         how == Hold::Loaded ? L"load" : L"open");
  for (int i = 0; i < count && i < kFileCount && at > 0; ++i) {
    wchar_t held[kPathCapacity];
    ProductFile(held, L"program", kFileNames[i]);
    at += std::swprintf(commandLine + at, 16 * kPathCapacity - at, L" \"%ls\"", held);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (CreateProcessW(nullptr, commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &holder.process) !=
      0)
    holder.holding = WaitForSingleObject(ready, kHolderWaitMs) == WAIT_OBJECT_0;
  CloseHandle(ready);
  return holder;
}

// Ends the holder, and whatever the Restart Manager started again in its place.
void StopHolder(Holder& holder) {
  if (holder.process.hProcess == nullptr) return;
  TerminateProcess(holder.process.hProcess, 0);
  WaitForSingleObject(holder.process.hProcess, INFINITE);
  CloseHandle(holder.process.hThread);
  CloseHandle(holder.process.hProcess);
  wchar_t pattern[MAX_PATH];
  announcement::PathOf(L"*.txt", pattern);
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileW(pattern, &entry);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, std::wcstoul(entry.cFileName, nullptr, 10));
    if (process != nullptr) {
      TerminateProcess(process, 0);
      WaitForSingleObject(process, INFINITE);
      CloseHandle(process);
    }
    wchar_t path[MAX_PATH];
    announcement::PathOf(entry.cFileName, path);
    DeleteFileW(path);
  } while (FindNextFileW(search, &entry));
  FindClose(search);
}

// The tests' own Restart Manager in the prefix's system32, or Wine's, which
// Wine would not pick by itself once a native one is there.
void UseOwnRestartManager(bool own) {
  SetText(HKEY_CURRENT_USER, L"Software\\Wine\\DllOverrides", L"rstrtmgr", own ? L"native" : L"builtin");
}

// --- One operation ------------------------------------------------------------

Run RunContender(const Operation& op, const Contender& contender, bool watched) {
  wchar_t program[kPathCapacity] = L"corvsetup.exe";
  const wchar_t* arguments = op.toolArguments;
  if (contender.floorSuffix != nullptr) {
    std::swprintf(program, kPathCapacity, L"floor_%ls%ls.exe", op.id, contender.floorSuffix);
    arguments = L"";
  }
  return watched ? RunWatched(program, arguments) : RunTimed(program, arguments);
}

// The operation's state, with its files held when it wants them; every run
// starts from a scene of its own, since a run may leave the held copies aside
// under other names.
class Scene {
 public:
  explicit Scene(const Operation& op) : op_(op) {
    op.arrange();
    UseOwnRestartManager(op.closable);
    if (op.held == 0) return;
    holder_ = StartHolder(op.held, op.hold);
    if (!holder_.holding) std::fprintf(stderr, "launcher: %ls: the files could not be held\n", op.id);
  }
  ~Scene() {
    StopHolder(holder_);
    op_.arrange();
    ClearPendingOperations();  // the held files' moves, which no restart is to carry out
    UseOwnRestartManager(false);
  }
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

 private:
  const Operation& op_;
  Holder holder_;
};

// Unmeasured first runs warm the file cache and Wine's services; the state
// they leave is each program's effect. Then one watched run each for memory.
void Prepare(const Operation& op) {
  for (const Contender& contender : kContenders) {
    Scene scene(op);
    Record("warmup", op, contender.name, 0, RunContender(op, contender, false));
    SaveState(op, contender.name);
  }
  for (const Contender& contender : kContenders) {
    Scene scene(op);
    Record("memory", op, contender.name, 0, RunContender(op, contender, true));
  }
}

// One timed run of each program; each round starts with the next one, so a
// drift hits all alike.
void Round(const Operation& op, int rep) {
  for (int turn = 0; turn < kContenderCount; ++turn) {
    const Contender& contender = kContenders[(rep + turn) % kContenderCount];
    Scene scene(op);
    Record("sample", op, contender.name, rep, RunContender(op, contender, false));
  }
}

const Operation* Find(const wchar_t* id) {
  for (const Operation& op : kOperations)
    if (std::wcscmp(op.id, id) == 0) return &op;
  return nullptr;
}

// All operations when none is named.
bool Selected(const Operation& op, int argc, wchar_t** argv) {
  if (argc == 6) return true;
  for (int i = 6; i < argc; ++i)
    if (std::wcscmp(op.id, argv[i]) == 0) return true;
  return false;
}

int RunAll(int argc, wchar_t** argv) {
  std::swprintf(appDir, kPathCapacity, L"%ls", argv[2]);
  InFolder(programDir, appDir, L"program");
  std::swprintf(outDir, kPathCapacity, L"%ls", argv[3]);
  const int reps = static_cast<int>(std::wcstol(argv[4], nullptr, 10));
  const int heldReps = static_cast<int>(std::wcstol(argv[5], nullptr, 10));
  if (reps < 1 || heldReps < 1) return 2;

  wchar_t imagePath[kPathCapacity];
  GetModuleFileNameW(nullptr, imagePath, kPathCapacity);
  std::wcscpy(std::wcsrchr(imagePath, L'\\') + 1, L"library.dll");
  if (!ReadImage(imagePath)) {
    std::fprintf(stderr, "launcher: no library image with a version text at %ls\n", imagePath);
    return 2;
  }
  // Wine has libraries of its own under some of the product's names, which it
  // would load in place of the file a holder names; Windows loads the file.
  for (const wchar_t* name : kFileNames) {
    wchar_t module[kPathCapacity];
    std::swprintf(module, kPathCapacity, L"%.*ls", static_cast<int>(std::wcslen(name) - 4), name);
    SetText(HKEY_CURRENT_USER, L"Software\\Wine\\DllOverrides", module, L"native,builtin");
  }
  SetText(HKEY_CURRENT_USER, kProductKey, L"AppPath", appDir);
  wchar_t folder[kPathCapacity];
  InFolder(folder, appDir, L"temp");
  CreateDirectoryW(folder, nullptr);
  CreateDirectoryW(programDir, nullptr);
  CreateDirectoryW(outDir, nullptr);

  wchar_t tablePath[kPathCapacity];
  InFolder(tablePath, outDir, L"operations.tsv");
  if (!WriteOperations(tablePath)) return 2;
  wchar_t resultsPath[kPathCapacity];
  InFolder(resultsPath, outDir, L"results.tsv");
  results = _wfopen(resultsPath, L"wb");
  if (results == nullptr) return 2;
  std::fprintf(results, "kind\toperation\tprogram\trep\tms\texit\tpeak_bytes\tstarted\n");

  for (int i = 6; i < argc; ++i)
    if (Find(argv[i]) == nullptr) std::fprintf(stderr, "launcher: no operation %ls\n", argv[i]);
  for (const Operation& op : kOperations)
    if (Selected(op, argc, argv)) Prepare(op);
  // Rounds go through all operations in turn, so that a burst of load from
  // outside spreads over all of them instead of spoiling one.
  for (int rep = 1; rep <= reps || rep <= heldReps; ++rep)
    for (const Operation& op : kOperations)
      if (Selected(op, argc, argv) && rep <= (op.held != 0 ? heldReps : reps)) Round(op, rep);
  std::fclose(results);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 5 && std::wcscmp(argv[1], L"hold") == 0) return HoldFiles(argv[2], argv[3], argc - 4, argv + 4);
  if (argc >= 6 && std::wcscmp(argv[1], L"run") == 0) return RunAll(argc, argv);
  std::fputws(L"usage: launcher run APPDIR OUTDIR REPS HELD_REPS [OPERATION...]\n", stderr);
  return 2;
}
