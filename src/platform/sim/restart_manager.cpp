// The simulated Restart Manager, as Windows documents it:
//
// - RmGetList lists every running process that holds a registered file, once
//   however many of the files it holds; ERROR_MORE_DATA with the count needed
//   when the list has less room. A process that cannot be shut down is listed
//   as RmCritical, and the reboot reasons say why (RebootReason in
//   processes.cpp).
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
#include "platform/sim/files.h"
#include "platform/sim/paths.h"
#include "platform/sim/sim.h"

namespace sim {

bool Processes::Filtered(const Session& session, const Process& process, RM_FILTER_ACTION action) const {
  // RmNoShutdown keeps the process from being restarted as well.
  for (const Filter& filter : session.filters)
    if ((filter.action == action || filter.action == RmNoShutdown) &&
        (filter.image.empty() ? filter.processId == process.id : filter.image == PathKey(process.image)))
      return true;
  return false;
}

int Processes::OpenSessions() const {
  return static_cast<int>(std::count_if(sessions_.begin(), sessions_.end(), [](const Session& s) { return !s.ended; }));
}

void Processes::EndSessions() {
  for (Session& session : sessions_) session.ended = true;
}

void Processes::RefuseRestartManager(const std::string& call, DWORD error) { rmRefusals_[call] = error; }

DWORD Processes::StartSession(DWORD* handle, DWORD flags, char16_t* sessionKey) {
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

DWORD Processes::RegisterFiles(DWORD handle, UINT count, const char16_t** names) {
  Session* session = LiveSession(handle);
  if (session == nullptr) return ERROR_INVALID_HANDLE;
  if (count != 0 && names == nullptr) return ERROR_INVALID_PARAMETER;
  if (DWORD refused = RestartManagerRefusal("RmRegisterResources")) return refused;
  for (UINT i = 0; i < count; ++i) session->files.push_back(names[i]);
  return ERROR_SUCCESS;
}

DWORD Processes::GetList(DWORD handle, UINT* needed, UINT* count, RM_PROCESS_INFO* list, DWORD* rebootReasons) {
  Session* session = LiveSession(handle);
  if (session == nullptr) return ERROR_INVALID_HANDLE;
  if (needed == nullptr || count == nullptr || rebootReasons == nullptr) return ERROR_INVALID_PARAMETER;
  if (DWORD refused = RestartManagerRefusal("RmGetList")) return refused;
  const std::vector<const Process*> holders = HoldersOf(*session);
  *needed = static_cast<UINT>(holders.size());
  *rebootReasons = RmRebootReasonNone;
  for (const Process* holder : holders) *rebootReasons |= RebootReason(*holder);
  if (*count < holders.size()) return ERROR_MORE_DATA;
  if (list == nullptr && !holders.empty()) return ERROR_INVALID_PARAMETER;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    const Process& process = *holders[i];
    RM_PROCESS_INFO& info = list[i];
    info = RM_PROCESS_INFO{};
    info.Process.dwProcessId = process.id;
    std::copy_n(process.name.begin(), std::min<std::size_t>(process.name.size(), CCH_RM_MAX_APP_NAME), info.strAppName);
    info.ApplicationType = RebootReason(process) == RmRebootReasonNone ? RmMainWindow : RmCritical;
    info.AppStatus = RmStatusRunning;
    info.bRestartable = process.kind == ProcessKind::Restartable ? 1 : 0;
  }
  *count = static_cast<UINT>(holders.size());
  return ERROR_SUCCESS;
}

DWORD Processes::AddFilter(DWORD handle, const char16_t* moduleName, const RM_UNIQUE_PROCESS* process,
                           const char16_t* serviceName, RM_FILTER_ACTION action) {
  Session* session = LiveSession(handle);
  if (session == nullptr) return ERROR_INVALID_HANDLE;
  const int named = (moduleName != nullptr) + (process != nullptr) + (serviceName != nullptr);
  if (named != 1 || (action != RmNoRestart && action != RmNoShutdown)) return ERROR_BAD_ARGUMENTS;
  if (DWORD refused = RestartManagerRefusal("RmAddFilter")) return refused;
  if (serviceName != nullptr) return ERROR_SUCCESS;  // no services run on this machine
  // The most recent filter for an application replaces an earlier one.
  Filter filter{moduleName != nullptr ? PathKey(moduleName) : u"", process != nullptr ? process->dwProcessId : 0,
                action};
  std::erase_if(session->filters,
                [&](const Filter& f) { return f.image == filter.image && f.processId == filter.processId; });
  session->filters.push_back(filter);
  return ERROR_SUCCESS;
}

DWORD Processes::Shutdown(DWORD handle) {
  Session* session = LiveSession(handle);
  if (session == nullptr) return ERROR_INVALID_HANDLE;
  if (DWORD refused = RestartManagerRefusal("RmShutdown")) return refused;
  session->shutdownCalled = true;
  const std::vector<const Process*> holders = HoldersOf(*session);
  if (std::any_of(holders.begin(), holders.end(),
                  [](const Process* p) { return RebootReason(*p) != RmRebootReasonNone; }))
    return ERROR_FAIL_NOACTION_REBOOT;
  for (const Process* holder : holders) {
    Process* process = Find(holder->id);
    if (Filtered(*session, *process, RmNoShutdown)) continue;
    Stop(*process);
    session->shutDown.push_back(process->id);
    shutDown.push_back(process->id);
  }
  return ERROR_SUCCESS;
}

DWORD Processes::RestartApps(DWORD handle) {
  Session* session = LiveSession(handle);
  if (session == nullptr) return ERROR_INVALID_HANDLE;
  if (DWORD refused = RestartManagerRefusal("RmRestart")) return refused;
  if (!session->shutdownCalled) return ERROR_REQUEST_OUT_OF_SEQUENCE;
  for (DWORD id : session->shutDown) {
    Process* process = Find(id);
    if (process == nullptr || process->running || process->kind != ProcessKind::Restartable ||
        Filtered(*session, *process, RmNoRestart))
      continue;
    Start(*process);
    ++process->starts;
    restarted.push_back(id);
  }
  session->shutDown.clear();
  return ERROR_SUCCESS;
}

DWORD Processes::EndSession(DWORD handle) {
  Session* session = LiveSession(handle);
  if (session == nullptr) return ERROR_INVALID_HANDLE;
  session->ended = true;
  return ERROR_SUCCESS;
}

DWORD Processes::RestartManagerRefusal(const std::string& call) const {
  auto it = rmRefusals_.find(call);
  return it != rmRefusals_.end() ? it->second : ERROR_SUCCESS;
}

std::vector<const Process*> Processes::HoldersOf(const Session& session) const {
  std::vector<const Process*> holders;
  for (const std::u16string& name : session.files)
    for (DWORD id : files_.HoldersOf(name))
      if (std::none_of(holders.begin(), holders.end(), [&](const Process* p) { return p->id == id; }))
        holders.push_back(Find(id));
  return holders;
}

Processes::Session* Processes::LiveSession(DWORD handle) {
  if (handle >= sessions_.size() || sessions_[handle].ended) return nullptr;
  return &sessions_[handle];
}

}  // namespace sim

namespace plat {
namespace {

sim::Processes& Processes() { return sim::machine().processes; }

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
  if (sim::Enter("RmStartSession", "flags " + std::to_string(flags) + ", " + key)) return ERROR_MAX_SESSIONS_REACHED;
  return Processes().StartSession(session, flags, sessionKey);
}

DWORD RmRegisterResources(DWORD session, UINT files, const char16_t** fileNames, UINT applications, RM_UNIQUE_PROCESS*,
                          UINT services, const char16_t**) {
  std::string detail = "session " + std::to_string(session) + ", files";
  for (UINT i = 0; i < files && fileNames != nullptr; ++i) detail += " " + Quoted(fileNames[i]);
  detail += ", " + std::to_string(applications) + " applications, " + std::to_string(services) + " services";
  if (sim::Enter("RmRegisterResources", detail)) return ERROR_OUTOFMEMORY;
  if (applications != 0 || services != 0) return ERROR_INVALID_PARAMETER;  // the simulation knows files only
  return Processes().RegisterFiles(session, files, fileNames);
}

DWORD RmGetList(DWORD session, UINT* needed, UINT* count, RM_PROCESS_INFO* list, DWORD* rebootReasons) {
  std::string detail = "session " + std::to_string(session) + ", count " +
                       (count != nullptr ? std::to_string(*count) : std::string("(null)"));
  if (sim::Enter("RmGetList", detail)) return ERROR_SEM_TIMEOUT;
  return Processes().GetList(session, needed, count, list, rebootReasons);
}

DWORD RmAddFilter(DWORD session, const char16_t* moduleName, RM_UNIQUE_PROCESS* process,
                  const char16_t* serviceShortName, RM_FILTER_ACTION action) {
  std::string detail = "session " + std::to_string(session) + ", " + Quoted(moduleName) +
                       (process != nullptr ? ", process " + std::to_string(process->dwProcessId) : "") + ", " +
                       (action == RmNoRestart ? "RmNoRestart" : std::to_string(action));
  if (sim::Enter("RmAddFilter", detail)) return ERROR_OUTOFMEMORY;
  return Processes().AddFilter(session, moduleName, process, serviceShortName, action);
}

DWORD RmShutdown(DWORD session, ULONG flags) {
  std::string how = flags == RmForceShutdown ? "RmForceShutdown" : sim::Hex(flags);
  if (sim::Enter("RmShutdown", "session " + std::to_string(session) + ", " + how)) return ERROR_FAIL_SHUTDOWN;
  return Processes().Shutdown(session);
}

DWORD RmRestart(DWORD session, DWORD reserved) {
  if (sim::Enter("RmRestart", "session " + std::to_string(session) + ", " + std::to_string(reserved)))
    return ERROR_FAIL_RESTART;
  if (reserved != 0) return ERROR_INVALID_PARAMETER;
  return Processes().RestartApps(session);
}

DWORD RmEndSession(DWORD session) {
  if (!sim::Record("RmEndSession", "session " + std::to_string(session))) return ERROR_SUCCESS;
  return Processes().EndSession(session);
}

}  // namespace plat
