// The simulated processes and the Restart Manager, as Windows documents them:
//
// - RmGetList lists every running process that holds a registered file, once
//   however many of the files it holds; ERROR_MORE_DATA with the count needed
//   when the list has less room. A process that cannot be shut down is listed
//   as RmCritical, and the reboot reasons say why (here: the user may not end
//   it, RmRebootReasonPermissionDenied).
// - RmShutdown closes every listed process, with all of its files; when any
//   of them needs a restart of the system it closes nothing and returns
//   ERROR_FAIL_NOACTION_REBOOT.
// - RmRestart starts again the processes the session shut down that are
//   registered for restart, except those filtered out with RmNoRestart; each
//   opens its files as they are at that moment. Without RmShutdown first it
//   returns ERROR_REQUEST_OUT_OF_SEQUENCE.
// - RmAddFilter names an application by its executable's full path or by its
//   process, and takes RmNoRestart or RmNoShutdown.
#include <algorithm>
#include <cstdio>

#include "platform/api.h"
#include "platform/sim/names.h"
#include "platform/sim/sim.h"

namespace sim {
namespace {

std::u16string Folded(const std::u16string& path) {
  std::u16string folded;
  for (char16_t c : Completed(path)) folded += UpperCase(c);
  return folded;
}

}  // namespace

DWORD FileSystem::Run(ProcessKind kind, const std::vector<std::u16string>& paths, const std::u16string& name,
                      const std::u16string& image) {
  const DWORD id = nextProcessId_;
  nextProcessId_ += 4;
  Process process;
  process.id = id;
  process.name = name.empty() ? u"holder " + Utf16(std::to_string(id)) : name;
  process.image = image;
  process.kind = kind;
  process.files = paths;
  Open(process);
  processes_.push_back(process);
  return id;
}

void FileSystem::Hold(const std::u16string& path, bool closable, int count, const std::u16string& name) {
  for (int i = 0; i < count; ++i) Run(closable ? ProcessKind::Restartable : ProcessKind::NeedsReboot, {path}, name);
}

int FileSystem::HolderCount(const std::u16string& path) const {
  const File* file = FindFile(path);
  return file != nullptr ? static_cast<int>(file->holders.size()) : 0;
}

void FileSystem::Release(const std::u16string& path) {
  File* file = FindFile(path);
  if (file == nullptr) return;
  for (const Holder& holder : file->holders)
    if (Process* process = FindProcess(holder.processId))
      std::erase_if(process->files, [&](const std::u16string& p) { return Folded(p) == Folded(path); });
  file->holders.clear();
}

const Process* FileSystem::ProcessNamed(const std::u16string& name) const {
  for (const Process& process : processes_)
    if (process.name == name) return &process;
  return nullptr;
}

Process* FileSystem::FindProcess(DWORD id) {
  for (Process& process : processes_)
    if (process.id == id) return &process;
  return nullptr;
}

// A starting process opens each of its files that exists, as a library is
// loaded: others may read it too, nobody may replace or delete it while it is
// open. It keeps what it read, so a test can tell which copy it loaded.
void FileSystem::Open(Process& process) {
  process.running = true;
  process.loaded.clear();
  for (const std::u16string& path : process.files) {
    File* file = FindFile(path);
    if (file == nullptr) continue;
    file->holders.push_back(Holder{process.id, process.kind != ProcessKind::NeedsReboot, process.name});
    process.loaded[path] = file->content;
  }
}

// An ended process lets go of every file it held, registered or not.
void FileSystem::Close(Process& process) {
  process.running = false;
  ++process.shutdowns;
  for (auto& [key, file] : files_)
    std::erase_if(file.holders, [&](const Holder& h) { return h.processId == process.id; });
}

bool FileSystem::Filtered(const Session& session, const Process& process, RM_FILTER_ACTION action) const {
  // RmNoShutdown keeps the process from being restarted as well.
  for (const Filter& filter : session.filters)
    if ((filter.action == action || filter.action == RmNoShutdown) &&
        (filter.image.empty() ? filter.processId == process.id : filter.image == Folded(process.image)))
      return true;
  return false;
}

int FileSystem::OpenSessions() const {
  return static_cast<int>(std::count_if(sessions_.begin(), sessions_.end(), [](const Session& s) { return !s.ended; }));
}

void FileSystem::RefuseRestartManager(const std::string& call, DWORD error) { rmRefusals_[call] = error; }

DWORD FileSystem::StartSession(DWORD* handle, DWORD flags, char16_t* sessionKey) {
  if (handle == nullptr || sessionKey == nullptr || flags != 0) return ERROR_INVALID_PARAMETER;
  if (DWORD refused = RestartManagerRefusal("RmStartSession")) return refused;
  // Handles count from 0, as on Windows, where 0 is a valid session.
  *handle = static_cast<DWORD>(sessions_.size());
  sessions_.push_back(Session{});
  char key[CCH_RM_SESSION_KEY + 1];
  std::snprintf(key, sizeof key, "%08x%08x%08x%08x", 0x5e55109u, *handle, 0x1ce5u, 0xc0ffeeu + *handle);
  for (int i = 0; i <= CCH_RM_SESSION_KEY; ++i) sessionKey[i] = static_cast<char16_t>(key[i]);
  return ERROR_SUCCESS;
}

DWORD FileSystem::RegisterFiles(DWORD handle, UINT count, const char16_t** names) {
  Session* session = LiveSession(handle);
  if (session == nullptr) return ERROR_INVALID_HANDLE;
  if (count != 0 && names == nullptr) return ERROR_INVALID_PARAMETER;
  if (DWORD refused = RestartManagerRefusal("RmRegisterResources")) return refused;
  for (UINT i = 0; i < count; ++i) session->files.push_back(names[i]);
  return ERROR_SUCCESS;
}

DWORD FileSystem::GetList(DWORD handle, UINT* needed, UINT* count, RM_PROCESS_INFO* list, DWORD* rebootReasons) {
  Session* session = LiveSession(handle);
  if (session == nullptr) return ERROR_INVALID_HANDLE;
  if (needed == nullptr || count == nullptr || rebootReasons == nullptr) return ERROR_INVALID_PARAMETER;
  if (DWORD refused = RestartManagerRefusal("RmGetList")) return refused;
  std::vector<Holder> holders = HoldersOf(*session);
  *needed = static_cast<UINT>(holders.size());
  *rebootReasons = RmRebootReasonNone;
  for (const Holder& holder : holders)
    if (!holder.closable) *rebootReasons |= RmRebootReasonPermissionDenied;
  if (*count < holders.size()) return ERROR_MORE_DATA;
  if (list == nullptr && !holders.empty()) return ERROR_INVALID_PARAMETER;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    const Process* process = FindProcess(holders[i].processId);
    RM_PROCESS_INFO& info = list[i];
    info = RM_PROCESS_INFO{};
    info.Process.dwProcessId = holders[i].processId;
    const std::u16string& name = holders[i].name;
    std::copy_n(name.begin(), std::min<std::size_t>(name.size(), CCH_RM_MAX_APP_NAME), info.strAppName);
    info.ApplicationType = holders[i].closable ? RmMainWindow : RmCritical;
    info.AppStatus = RmStatusRunning;
    info.bRestartable = process != nullptr && process->kind == ProcessKind::Restartable ? 1 : 0;
  }
  *count = static_cast<UINT>(holders.size());
  return ERROR_SUCCESS;
}

DWORD FileSystem::AddFilter(DWORD handle, const char16_t* moduleName, const RM_UNIQUE_PROCESS* process,
                            const char16_t* serviceName, RM_FILTER_ACTION action) {
  Session* session = LiveSession(handle);
  if (session == nullptr) return ERROR_INVALID_HANDLE;
  const int named = (moduleName != nullptr) + (process != nullptr) + (serviceName != nullptr);
  if (named != 1 || (action != RmNoRestart && action != RmNoShutdown)) return ERROR_BAD_ARGUMENTS;
  if (DWORD refused = RestartManagerRefusal("RmAddFilter")) return refused;
  if (serviceName != nullptr) return ERROR_SUCCESS;  // no services run on this machine
  // The most recent filter for an application replaces an earlier one.
  Filter filter{moduleName != nullptr ? Folded(moduleName) : u"", process != nullptr ? process->dwProcessId : 0,
                action};
  std::erase_if(session->filters,
                [&](const Filter& f) { return f.image == filter.image && f.processId == filter.processId; });
  session->filters.push_back(filter);
  return ERROR_SUCCESS;
}

DWORD FileSystem::Shutdown(DWORD handle) {
  Session* session = LiveSession(handle);
  if (session == nullptr) return ERROR_INVALID_HANDLE;
  if (DWORD refused = RestartManagerRefusal("RmShutdown")) return refused;
  session->shutdownCalled = true;
  std::vector<Holder> holders = HoldersOf(*session);
  if (std::any_of(holders.begin(), holders.end(), [](const Holder& h) { return !h.closable; }))
    return ERROR_FAIL_NOACTION_REBOOT;
  for (const Holder& holder : holders) {
    Process* process = FindProcess(holder.processId);
    if (process == nullptr || Filtered(*session, *process, RmNoShutdown)) continue;
    Close(*process);
    session->shutDown.push_back(process->id);
    shutDown.push_back(process->id);
  }
  return ERROR_SUCCESS;
}

DWORD FileSystem::RestartApps(DWORD handle) {
  Session* session = LiveSession(handle);
  if (session == nullptr) return ERROR_INVALID_HANDLE;
  if (DWORD refused = RestartManagerRefusal("RmRestart")) return refused;
  if (!session->shutdownCalled) return kErrorRequestOutOfSequence;
  for (DWORD id : session->shutDown) {
    Process* process = FindProcess(id);
    if (process == nullptr || process->running || process->kind != ProcessKind::Restartable ||
        Filtered(*session, *process, RmNoRestart))
      continue;
    Open(*process);
    ++process->starts;
    restarted.push_back(id);
  }
  session->shutDown.clear();
  return ERROR_SUCCESS;
}

DWORD FileSystem::EndSession(DWORD handle) {
  Session* session = LiveSession(handle);
  if (session == nullptr) return ERROR_INVALID_HANDLE;
  session->ended = true;
  return ERROR_SUCCESS;
}

DWORD FileSystem::RestartManagerRefusal(const std::string& call) const {
  auto it = rmRefusals_.find(call);
  return it != rmRefusals_.end() ? it->second : ERROR_SUCCESS;
}

// Every running process holding a registered file, once each.
std::vector<Holder> FileSystem::HoldersOf(const Session& session) const {
  std::vector<Holder> holders;
  for (const std::u16string& name : session.files)
    if (const File* file = FindFile(name))
      for (const Holder& holder : file->holders)
        if (std::none_of(holders.begin(), holders.end(),
                         [&](const Holder& h) { return h.processId == holder.processId; }))
          holders.push_back(holder);
  return holders;
}

FileSystem::Session* FileSystem::LiveSession(DWORD handle) {
  if (handle >= sessions_.size() || sessions_[handle].ended) return nullptr;
  return &sessions_[handle];
}

}  // namespace sim

namespace plat {
namespace {

sim::FileSystem& Files() { return sim::machine().files; }

std::string Quoted(const char16_t* text) { return text != nullptr ? "\"" + sim::Utf8(text) + "\"" : "(null)"; }

bool KeyZeroed(const char16_t* key) {
  if (key == nullptr) return false;
  for (int i = 0; i <= CCH_RM_SESSION_KEY; ++i)
    if (key[i] != u'\0') return false;
  return true;
}

}  // namespace

DWORD RmStartSession(DWORD* session, DWORD flags, char16_t* sessionKey) {
  std::string key = KeyZeroed(sessionKey) ? "key zeroed" : "key not zeroed";
  if (sim::Enter("RmStartSession", "flags " + std::to_string(flags) + ", " + key)) return sim::kErrorMaxSessionsReached;
  return Files().StartSession(session, flags, sessionKey);
}

DWORD RmRegisterResources(DWORD session, UINT files, const char16_t** fileNames, UINT applications, RM_UNIQUE_PROCESS*,
                          UINT services, const char16_t**) {
  std::string detail = "session " + std::to_string(session) + ", files";
  for (UINT i = 0; i < files && fileNames != nullptr; ++i) detail += " " + Quoted(fileNames[i]);
  detail += ", " + std::to_string(applications) + " applications, " + std::to_string(services) + " services";
  if (sim::Enter("RmRegisterResources", detail)) return sim::kErrorOutOfMemory;
  if (applications != 0 || services != 0) return ERROR_INVALID_PARAMETER;  // the simulation knows files only
  return Files().RegisterFiles(session, files, fileNames);
}

DWORD RmGetList(DWORD session, UINT* needed, UINT* count, RM_PROCESS_INFO* list, DWORD* rebootReasons) {
  std::string detail = "session " + std::to_string(session) + ", count " +
                       (count != nullptr ? std::to_string(*count) : std::string("(null)"));
  if (sim::Enter("RmGetList", detail)) return sim::kErrorSemTimeout;
  return Files().GetList(session, needed, count, list, rebootReasons);
}

DWORD RmAddFilter(DWORD session, const char16_t* moduleName, RM_UNIQUE_PROCESS* process,
                  const char16_t* serviceShortName, RM_FILTER_ACTION action) {
  std::string detail = "session " + std::to_string(session) + ", " + Quoted(moduleName) +
                       (process != nullptr ? ", process " + std::to_string(process->dwProcessId) : "") + ", " +
                       (action == RmNoRestart ? "RmNoRestart" : std::to_string(action));
  if (sim::Enter("RmAddFilter", detail)) return sim::kErrorOutOfMemory;
  return Files().AddFilter(session, moduleName, process, serviceShortName, action);
}

DWORD RmShutdown(DWORD session, ULONG flags) {
  std::string how = flags == RmForceShutdown ? "RmForceShutdown" : sim::Hex(flags);
  if (sim::Enter("RmShutdown", "session " + std::to_string(session) + ", " + how)) return ERROR_FAIL_SHUTDOWN;
  return Files().Shutdown(session);
}

DWORD RmRestart(DWORD session, DWORD reserved) {
  if (sim::Enter("RmRestart", "session " + std::to_string(session) + ", " + std::to_string(reserved)))
    return sim::kErrorFailRestart;
  if (reserved != 0) return ERROR_INVALID_PARAMETER;
  return Files().RestartApps(session);
}

DWORD RmEndSession(DWORD session) {
  if (!sim::Record("RmEndSession", "session " + std::to_string(session))) return ERROR_SUCCESS;
  return Files().EndSession(session);
}

}  // namespace plat
