/*
 * Keeps the list of simulated processes and tells the FileSystem they share what each one loads
 * and lets go of. Run builds a process, has Start load its files and then stores it; LoadLater,
 * Release, End and EndAll change that state afterwards. Ids tie the two sides together: the file
 * system reports holders by id, and Find turns an id back into an entry. Ended processes stay in
 * the list with running set to false, so lookups by name or id still reach them.
 */
#include "platform/sim/processes.h"

#include <algorithm>

#include "platform/sim/files.h"
#include "platform/sim/paths.h"
#include "platform/sim/sim.h"

namespace sim {

DWORD RebootReason(const Process& process) {
  switch (process.kind) {
    case ProcessKind::NeedsReboot:
      return RmRebootReasonPermissionDenied;
    case ProcessKind::Critical:
      return RmRebootReasonCriticalProcess;
    case ProcessKind::OtherSession:
      return RmRebootReasonSessionMismatch;
    default:
      return RmRebootReasonNone;
  }
}

DWORD Processes::Run(ProcessKind kind, const std::vector<std::u16string>& paths, const std::u16string& name,
                     const std::u16string& image, HoldKind hold) {
  const DWORD id = nextProcessId_;
  nextProcessId_ += 4;
  Process process;
  process.id = id;
  process.name = name.empty() ? u"holder " + Utf16(std::to_string(id)) : name;
  process.image = image;
  process.kind = kind;
  process.hold = hold;
  process.files = paths;
  // Start has to come before the push_back, which stores a copy: that copy then already carries
  // the contents in loaded.
  Start(process);
  processes_.push_back(process);
  return id;
}

void Processes::Hold(const std::u16string& path, bool closable, int count, const std::u16string& name, HoldKind hold) {
  for (int i = 0; i < count; ++i)
    Run(closable ? ProcessKind::Restartable : ProcessKind::NeedsReboot, {path}, name, {}, hold);
}

bool Processes::LoadLater(DWORD id, const std::u16string& path) {
  Process* process = Find(id);
  if (process == nullptr || !process->running) return false;
  // Loading comes first, so a failure leaves the process unchanged. Once the path is in files, a
  // later Start loads it again.
  std::optional<std::string> content = files_.Load(id, path, process->hold);
  if (!content) return false;
  process->files.push_back(path);
  process->loaded[path] = *content;
  return true;
}

int Processes::HolderCount(const std::u16string& path) const { return static_cast<int>(files_.HoldersOf(path).size()); }

void Processes::Release(const std::u16string& path) {
  // The holders are read before UnloadAll drops them. Taking the path out of files, whatever its
  // spelling, keeps a later Start from loading it again; the process itself goes on running.
  for (DWORD id : files_.HoldersOf(path))
    if (Process* process = Find(id))
      std::erase_if(process->files, [&](const std::u16string& p) { return PathKey(p) == PathKey(path); });
  files_.UnloadAll(path);
}

void Processes::End(const std::u16string& name) {
  for (Process& process : processes_)
    if (process.name == name && process.running) {
      process.running = false;
      files_.Unload(process.id);
    }
}

const Process* Processes::Named(const std::u16string& name) const {
  for (const Process& process : processes_)
    if (process.name == name) return &process;
  return nullptr;
}

void Processes::EndAll() {
  for (Process& process : processes_) {
    process.running = false;
    files_.Unload(process.id);
  }
}

// The pointer goes into processes_, so a later Run, which may grow the vector, can leave it
// dangling.
Process* Processes::Find(DWORD id) { return const_cast<Process*>(static_cast<const Processes*>(this)->Find(id)); }

const Process* Processes::Find(DWORD id) const {
  for (const Process& process : processes_)
    if (process.id == id) return &process;
  return nullptr;
}

// A starting process loads or opens each of its files that exists by its
// name. It keeps what it read, so a test can tell which copy it loaded.
void Processes::Start(Process& process) {
  process.running = true;
  process.loaded.clear();
  for (const std::u16string& path : process.files)
    if (std::optional<std::string> content = files_.Load(process.id, path, process.hold))
      process.loaded[path] = *content;
}

// An ended process lets go of every file it held, registered or not.
void Processes::Stop(Process& process) {
  process.running = false;
  ++process.shutdowns;
  files_.Unload(process.id);
}

}  // namespace sim
