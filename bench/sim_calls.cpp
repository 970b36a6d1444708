// Runs each operation of the tool once in the simulated Windows and prints
// what it asks of the system: its platform calls, by kind, and the pauses it
// makes. A change that adds calls or waits shows up in these figures.
//
//   bench_sim_calls            the table
//   bench_sim_calls --tsv      the same figures, tab-separated, for the report
//   bench_sim_calls --calls N  every call of operation N (1-based), in order
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "driver/command_line.h"
#include "driver/sequences.h"
#include "files/staged_files.h"
#include "platform/sim/sim.h"
#include "settings/product_values.h"
#include "shellreg/shell_integration.h"

namespace {

constexpr char16_t kAppPath[] = u"C:\\Program Files\\Halvorn Software\\Corvane";
constexpr GUID kTypeLibraryId = {0x2F8A6C13, 0xD94E, 0x4B71, {0xA5, 0xC8, 0x0E, 0x3B, 0x69, 0xD2, 0xF7, 0x15}};

std::u16string InFolder(const char16_t* folder, const char16_t* name) {
  return std::u16string(kAppPath) + u"\\" + folder + u"\\" + name;
}

int Run(std::vector<const char16_t*> args) {
  args.insert(args.begin(), u"corvsetup.exe");
  try {
    return RunTool(static_cast<int>(args.size()), args.data());
  } catch (const sim::ProcessExit& exit) {
    return exit.status;
  }
}

// The demo installation before anything is installed: AppPath, the staged
// files, the type library beside the tool.
void ArrangeStaged() {
  sim::Reset();
  sim::Machine& m = sim::machine();
  m.registry.SetString(u"HKCU\\Software\\Halvorn Software\\Corvane", u"AppPath", kAppPath);
  m.modulePath = InFolder(u"program", u"corvsetup.exe");  // the tool runs from the product's program folder
  m.files.AddFolder(InFolder(u"program", u""));
  for (const char16_t* name : StagedFileSet) m.files.AddFile(InFolder(u"temp", name), "new");
  sim::TypeLibraryFile library;
  library.id = kTypeLibraryId;
  std::u16string toolFolder = m.modulePath.substr(0, m.modulePath.rfind(u'\\'));
  m.typeLibraries.AddFile(toolFolder + u"\\Corvane.tlb", library);
}

// An earlier install in place: the libraries, the shell integration and the
// event ID.
void ArrangeInstalled() {
  ArrangeStaged();
  for (const char16_t* name : StagedFileSet) sim::machine().files.AddFile(InFolder(u"program", name), "old");
  RegisterShellIntegration(HKEY_CURRENT_USER);
  EnsureEventId();
}

// One program holds the first count libraries: one that the Restart Manager
// cannot shut down (it needs a restart of the system), or a restartable one;
// it has them loaded, or open for reading without delete sharing.
template <int count, bool closable, sim::HoldKind hold = sim::HoldKind::Image>
void ArrangeHeld() {
  ArrangeInstalled();
  std::vector<std::u16string> held;
  for (int i = 0; i < count; ++i) held.push_back(InFolder(u"program", StagedFileSet[i]));
  sim::machine().processes.Run(closable ? sim::ProcessKind::Restartable : sim::ProcessKind::NeedsReboot, held, {}, {},
                               hold);
}

void ArrangeRegistered() {
  ArrangeStaged();
  Run({u"--installRegister"});
}

struct Operation {
  const char* name;
  std::vector<const char16_t*> args;
  void (*arrange)();
  int exitCode;
  std::size_t pauses;  // what the operation may spend waiting
};

const Operation kOperations[] = {
    {"install fresh", {u"--install"}, ArrangeStaged, kExitDone, 0},
    {"install over an installed copy", {u"--install"}, ArrangeInstalled, kExitDone, 0},
    {"install, one file held", {u"--install"}, ArrangeHeld<1, false>, kExitRestartNeeded, 1},
    {"install, 3 files held", {u"--install"}, ArrangeHeld<3, false>, kExitRestartNeeded, 1},
    {"install, 13 files held", {u"--install"}, ArrangeHeld<13, false>, kExitRestartNeeded, 1},
    {"install, 1 held, closable", {u"--install"}, ArrangeHeld<1, true>, kExitDone, 1},
    {"install, 3 held, closable", {u"--install"}, ArrangeHeld<3, true>, kExitDone, 1},
    {"install, 13 held, closable", {u"--install"}, ArrangeHeld<13, true>, kExitDone, 1},
    {"install, one file open", {u"--install"}, ArrangeHeld<1, false, sim::HoldKind::SharedRead>, kExitRestartNeeded, 1},
    {"uninstall", {u"--uninstall"}, ArrangeInstalled, kExitDone, 0},
    {"uninstall, empty program folder", {u"--uninstall"}, ArrangeStaged, kExitDone, 0},
    {"--installRegister", {u"--installRegister"}, ArrangeStaged, kExitDone, 0},
    {"--uninstallUnregister", {u"--uninstallUnregister"}, ArrangeRegistered, kExitDone, 0},
};

const char* const kKinds[] = {"registry", "files", "restart manager", "shell", "COM/OLE", "RPC", "module", "pause"};

const char* KindOf(const std::string& call) {
  if (call.starts_with("Reg") || call == "SHDeleteKeyW") return "registry";
  // Paths are completed and compared for the restart-time list.
  if (call == "MoveFileExW" || call == "DeleteFileW" || call == "GetFileAttributesW" || call == "GetFullPathNameW" ||
      call == "CompareStringOrdinal")
    return "files";
  if (call.starts_with("Rm")) return "restart manager";
  if (call.starts_with("SH") || call == "ShellExecuteW") return "shell";
  if (call.starts_with("Co") || call.find("TypeLib") != std::string::npos || call == "StringFromGUID2")
    return "COM/OLE";
  if (call.starts_with("Uuid") || call.starts_with("Rpc")) return "RPC";
  if (call.starts_with("GetModule")) return "module";
  if (call == "Sleep") return "pause";
  return "other";
}

struct Figures {
  int exitCode = 0;
  std::size_t calls = 0;
  std::map<std::string, std::size_t> byKind;
  std::size_t pauses = 0;
  unsigned long long pauseMs = 0;
  std::string leaks;
};

Figures Measure(const Operation& op) {
  op.arrange();
  sim::Machine& m = sim::machine();
  m.calls.clear();
  m.sleeps.clear();
  Figures f;
  f.exitCode = Run(op.args);
  f.calls = m.calls.size();
  for (const sim::Call& call : m.calls) ++f.byKind[KindOf(call.name)];
  f.pauses = m.sleeps.size();
  for (DWORD ms : m.sleeps) f.pauseMs += ms;
  f.leaks = sim::Leaks();
  return f;
}

bool Sound(const Operation& op, const Figures& f) {
  bool sound = true;
  if (f.exitCode != op.exitCode) {
    std::fprintf(stderr, "%s: exit code %d, expected %d\n", op.name, f.exitCode, op.exitCode);
    sound = false;
  }
  if (!f.leaks.empty()) {
    std::fprintf(stderr, "%s: left open: %s\n", op.name, f.leaks.c_str());
    sound = false;
  }
  return sound;
}

int ListCalls(std::size_t index) {
  if (index < 1 || index > std::size(kOperations)) {
    std::fprintf(stderr, "no operation %zu: give 1 to %zu\n", index, std::size(kOperations));
    return 2;
  }
  const Operation& op = kOperations[index - 1];
  Measure(op);
  std::printf("%s\n", op.name);
  for (const sim::Call& call : sim::machine().calls) std::printf("  %s(%s)\n", call.name.c_str(), call.detail.c_str());
  return 0;
}

int Width(const char* heading) { return std::max(6, static_cast<int>(std::strlen(heading))); }

std::size_t CountOf(const Figures& f, const char* kind) {
  auto found = f.byKind.find(kind);
  return found == f.byKind.end() ? 0 : found->second;
}

void PrintTable(const std::vector<Figures>& all) {
  std::printf("%-32s %5s %6s", "operation (simulated Windows)", "exit", "calls");
  for (const char* kind : kKinds) std::printf(" %*s", Width(kind), kind);
  std::printf(" %8s  pauses as targeted\n", "pause ms");
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Figures& f = all[i];
    const Operation& op = kOperations[i];
    std::printf("%-32s %5d %6zu", op.name, f.exitCode, f.calls);
    for (const char* kind : kKinds) std::printf(" %*zu", Width(kind), CountOf(f, kind));
    std::printf(" %8llu  %s (%zu, target %zu)\n", f.pauseMs, f.pauses == op.pauses ? "yes" : "NO", f.pauses, op.pauses);
  }
}

void PrintTsv(const std::vector<Figures>& all) {
  std::printf("operation\texit\tcalls");
  for (const char* kind : kKinds) std::printf("\t%s", kind);
  std::printf("\tpauses\tpause_ms\ttarget_pauses\n");
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Figures& f = all[i];
    std::printf("%s\t%d\t%zu", kOperations[i].name, f.exitCode, f.calls);
    for (const char* kind : kKinds) std::printf("\t%zu", CountOf(f, kind));
    std::printf("\t%zu\t%llu\t%zu\n", f.pauses, f.pauseMs, kOperations[i].pauses);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--calls") == 0) return ListCalls(std::strtoul(argv[2], nullptr, 10));
  const bool tsv = argc == 2 && std::strcmp(argv[1], "--tsv") == 0;
  if (argc > 1 && !tsv) {
    std::fprintf(stderr, "usage: bench_sim_calls [--tsv | --calls N]\n");
    return 2;
  }
  std::vector<Figures> all;
  bool sound = true;
  for (const Operation& op : kOperations) {
    all.push_back(Measure(op));
    sound = Sound(op, all.back()) && sound;
  }
  if (tsv)
    PrintTsv(all);
  else
    PrintTable(all);
  return sound ? 0 : 1;
}
