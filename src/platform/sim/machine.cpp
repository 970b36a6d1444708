// The simulated machine itself, the call log and fault plan, and the calls
// of the process, COM, RPC and the shell.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "platform/api.h"
#include "platform/sim/sim.h"

namespace sim {
namespace {

std::unique_ptr<Machine>& Current() {
  static std::unique_ptr<Machine> current = std::make_unique<Machine>();
  return current;
}

}  // namespace

Machine& machine() { return *Current(); }

void Reset() { Current() = std::make_unique<Machine>(); }

namespace {

// What the system does when the tool's process ends, however it ends: every
// handle, session, interface, apartment and block of memory it held goes.
void ReleaseProcess(Machine& m) {
  m.registry.CloseAll();
  m.files.CloseAll();
  m.processes.EndSessions();
  m.typeLibraries.ReleaseAll();
  m.comDepth = 0;
  m.rpcStrings.clear();
}

// Every process is gone; the restart carries out its list before any starts.
void Boot(Machine& m) {
  m.processes.EndAll();
  m.restartList.CarryOut();
  m.registry.MakeDurable();  // what the restart did to the list is written
  m.killed = false;
  m.dieAt = -1;
}

}  // namespace

void PowerLoss() {
  Machine& m = machine();
  ReleaseProcess(m);
  m.registry.LoseUnwritten();
  Boot(m);
}

void Restart() {
  Machine& m = machine();
  ReleaseProcess(m);
  m.registry.MakeDurable();
  Boot(m);
}

void StartProcess() {
  Machine& m = machine();
  m.killed = false;
  m.dieAt = -1;
  m.lastError = 0;
}

void RaceAt(long number, std::function<void()> action) {
  machine().races.push_back(Race{number, {}, 1, std::move(action)});
}

void RaceAt(std::string call, int occurrence, std::function<void()> action) {
  machine().races.push_back(Race{-1, std::move(call), occurrence, std::move(action)});
}

namespace {

// Runs the races due as this call begins; number is -1 for a call that is
// not numbered.
void RunRaces(Machine& m, const char* name, long number) {
  if (m.races.empty()) return;
  const auto begun = std::count_if(m.calls.begin(), m.calls.end(), [&](const Call& c) { return c.name == name; });
  for (std::size_t i = 0; i < m.races.size();) {
    const Race& race = m.races[i];
    const bool due =
        race.call.empty() ? number >= 0 && race.at == number : race.call == name && race.occurrence == begun + 1;
    if (!due) {
      ++i;
      continue;
    }
    const std::function<void()> action = std::move(m.races[i].action);
    m.races.erase(m.races.begin() + static_cast<std::ptrdiff_t>(i));
    // The other process has its own last error and a user's rights only.
    const DWORD lastError = m.lastError;
    const bool elevated = m.elevated;
    m.racing = true;
    m.elevated = false;
    action();
    m.racing = false;
    m.elevated = elevated;
    m.lastError = lastError;
  }
}

}  // namespace

bool Enter(const char* name, std::string detail) {
  Machine& m = machine();
  if (m.killed) return true;
  if (m.racing) return false;
  RunRaces(m, name, m.injectableCalls);
  long number = m.injectableCalls++;
  m.calls.push_back(Call{name, std::move(detail), number});
  if (number == m.dieAt) {
    m.killed = true;
    ReleaseProcess(m);
    throw ProcessKilled{};
  }
  return number == m.failAt || (m.failFrom >= 0 && number >= m.failFrom);
}

bool Record(const char* name, std::string detail) {
  Machine& m = machine();
  if (m.killed) return false;
  if (m.racing) return true;
  RunRaces(m, name, -1);
  m.calls.push_back(Call{name, std::move(detail)});
  return true;
}

std::vector<std::string> CallNames() {
  std::vector<std::string> names;
  for (const Call& call : machine().calls) names.push_back(call.name);
  return names;
}

std::vector<std::string> CallsOf(const char* name) {
  std::vector<std::string> details;
  for (const Call& call : machine().calls)
    if (call.name == name) details.push_back(call.detail);
  return details;
}

long NumberOf(const char* name) {
  for (const Call& call : machine().calls)
    if (call.name == name && call.number >= 0) return call.number;
  return -1;
}

std::string Leaks() {
  Machine& m = machine();
  std::string out;
  if (m.registry.OpenHandles() != 0)
    out += std::to_string(m.registry.OpenHandles()) + " registry handles open: " + m.registry.OpenHandleList() + "\n";
  if (m.processes.OpenSessions() != 0)
    out += std::to_string(m.processes.OpenSessions()) + " Restart Manager sessions open\n";
  if (m.files.OpenFiles() != 0) out += std::to_string(m.files.OpenFiles()) + " file handles open\n";
  if (m.files.OpenSearches() != 0) out += std::to_string(m.files.OpenSearches()) + " folder searches open\n";
  if (m.typeLibraries.OpenInterfaces() != 0)
    out += std::to_string(m.typeLibraries.OpenInterfaces()) + " type library interfaces not released\n";
  if (!m.rpcStrings.empty()) out += std::to_string(m.rpcStrings.size()) + " RPC strings not freed\n";
  if (m.comDepth != 0) out += "COM initialised " + std::to_string(m.comDepth) + " more times than released\n";
  return out;
}

std::string Hex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

std::string Utf8(const std::u16string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string Utf8(const char16_t* text) { return text != nullptr ? Utf8(std::u16string(text)) : "(null)"; }

std::u16string Utf16(const std::string& text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    char32_t c = b;
    std::size_t extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    if (extra != 0) c = b & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra && i + k < text.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += extra + 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

}  // namespace sim

namespace plat {
namespace {

HMODULE const kOwnModule = reinterpret_cast<HMODULE>(std::uintptr_t{0x140000000});

void PutGuid(char16_t* out, const GUID& g, bool upper) {
  char text[40];
  std::snprintf(
      text, sizeof text,
      upper ? "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X" : "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
      g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
      g.Data4[7]);
  for (int i = 0; i < 37; ++i) out[i] = static_cast<char16_t>(text[i]);
}

}  // namespace

// Only the search of later loads changes, and the tool loads nothing itself
// here; with flags Windows knows the call cannot fail.
BOOL SetDefaultDllDirectories(DWORD flags) {
  sim::Record("SetDefaultDllDirectories", sim::Hex(flags));
  return 1;
}

DWORD GetLastError() { return sim::machine().lastError; }
void SetLastError(DWORD error) { sim::machine().lastError = error; }

void Sleep(DWORD milliseconds) {
  if (!sim::Record("Sleep", std::to_string(milliseconds))) return;
  sim::machine().clockMs += milliseconds;
  sim::machine().sleeps.push_back(milliseconds);
}

HMODULE GetModuleHandleW(const char16_t* name) {
  if (sim::Enter("GetModuleHandleW", sim::Utf8(name))) {
    sim::machine().lastError = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  if (name == nullptr) return kOwnModule;
  sim::machine().lastError = ERROR_MOD_NOT_FOUND;  // the tool loads no other module
  return nullptr;
}

DWORD GetModuleFileNameW(HMODULE module, char16_t* path, DWORD capacity) {
  if (sim::Enter("GetModuleFileNameW", std::to_string(capacity))) {
    sim::machine().lastError = ERROR_NOT_ENOUGH_MEMORY;
    return 0;
  }
  if (module != nullptr && module != kOwnModule) {
    sim::machine().lastError = ERROR_MOD_NOT_FOUND;
    return 0;
  }
  const std::u16string& own = sim::machine().modulePath;
  if (capacity == 0) return 0;
  // As on Windows: a name that does not fit is cut, terminated, and the full
  // capacity returned with ERROR_INSUFFICIENT_BUFFER.
  DWORD n = static_cast<DWORD>(own.size()) < capacity ? static_cast<DWORD>(own.size()) : capacity - 1;
  for (DWORD i = 0; i < n; ++i) path[i] = own[i];
  path[n] = u'\0';
  if (own.size() >= capacity) {
    sim::machine().lastError = ERROR_INSUFFICIENT_BUFFER;
    return capacity;
  }
  return n;
}

void SHChangeNotify(LONG eventId, UINT flags, const void*, const void*) {
  if (!sim::Record("SHChangeNotify", std::to_string(eventId) + ", " + std::to_string(flags))) return;
  sim::machine().notifications.emplace_back(eventId, flags);
}

HINSTANCE ShellExecuteW(HWND, const char16_t* verb, const char16_t* file, const char16_t* parameters,
                        const char16_t* directory, int show) {
  bool fail = sim::Enter("ShellExecuteW", sim::Utf8(verb) + ", " + sim::Utf8(file));
  auto& m = sim::machine();
  if (m.killed) return reinterpret_cast<HINSTANCE>(std::uintptr_t{31});
  m.executions.push_back(
      sim::ShellExecution{verb ? verb : u"", file ? file : u"", parameters != nullptr, directory != nullptr, show});
  // Values of 32 or less are failures; 31 is "no application is associated".
  return reinterpret_cast<HINSTANCE>(std::uintptr_t{fail || m.shellRefuses ? 31u : 42u});
}

HRESULT CoInitialize(void*) {
  if (sim::Enter("CoInitialize")) return E_OUTOFMEMORY;
  auto& m = sim::machine();
  ++m.comInitializations;
  return m.comDepth++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  if (!sim::Record("CoUninitialize")) return;
  --sim::machine().comDepth;
}

int StringFromGUID2(const GUID& guid, char16_t* text, int capacity) {
  if (sim::Enter("StringFromGUID2")) return 0;
  if (capacity < 39) return 0;
  text[0] = u'{';
  PutGuid(text + 1, guid, true);
  text[37] = u'}';
  text[38] = u'\0';
  return 39;
}

RPC_STATUS UuidCreate(UUID* uuid) {
  if (sim::Enter("UuidCreate")) return RPC_S_UUID_NO_ADDRESS;
  unsigned n = ++sim::machine().uuidCounter;
  *uuid = UUID{0x3f2a9c10u + n, 0x5d7e, 0x4b21, {0x9a, 0x4c, 0x1e, 0x88, 0x02, 0x6d, 0xb3, static_cast<BYTE>(n)}};
  return RPC_S_OK;
}

RPC_STATUS UuidToStringW(const UUID* uuid, char16_t** text) {
  if (sim::Enter("UuidToStringW")) return RPC_S_OUT_OF_MEMORY;
  auto& strings = sim::machine().rpcStrings;
  strings.push_back(std::make_unique<char16_t[]>(37));
  *text = strings.back().get();
  PutGuid(*text, *uuid, false);
  return RPC_S_OK;
}

RPC_STATUS RpcStringFreeW(char16_t** text) {
  if (!sim::Record("RpcStringFreeW")) return RPC_S_OK;
  auto& strings = sim::machine().rpcStrings;
  const auto handedOut = std::find_if(strings.begin(), strings.end(), [&](const auto& s) { return s.get() == *text; });
  if (*text != nullptr && handedOut != strings.end()) {
    strings.erase(handedOut);
    *text = nullptr;
  }
  return RPC_S_OK;
}

// The machine's clock starts at 2026-12-16 09:30:00.000 local time and
// moves only with the simulated pauses.
void GetLocalTime(SYSTEMTIME* time) {
  sim::Record("GetLocalTime");
  const unsigned long long ms = sim::machine().clockMs;
  const unsigned long long seconds = ms / 1000 + 9 * 3600 + 30 * 60;
  *time = SYSTEMTIME{2026,
                     12,
                     3,
                     16,
                     static_cast<WORD>(seconds / 3600 % 24),
                     static_cast<WORD>(seconds / 60 % 60),
                     static_cast<WORD>(seconds % 60),
                     static_cast<WORD>(ms % 1000)};
}

ULONGLONG GetTickCount64() {
  sim::Record("GetTickCount64");
  return 5'000'000 + sim::machine().clockMs;
}

// The system's texts of the errors the tool meets, each ending in a line
// break as Windows ends them; any other code has no text.
DWORD FormatMessageW(DWORD flags, DWORD messageId, DWORD, char16_t* buffer, DWORD capacity) {
  sim::Record("FormatMessageW", std::to_string(messageId));
  static const std::pair<DWORD, const char16_t*> kTexts[] = {
      {ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified.\r\n"},
      {ERROR_PATH_NOT_FOUND, u"The system cannot find the path specified.\r\n"},
      {ERROR_ACCESS_DENIED, u"Access is denied.\r\n"},
      {ERROR_SHARING_VIOLATION, u"The process cannot access the file because it is being used by another process.\r\n"},
      {ERROR_DISK_FULL, u"There is not enough space on the disk.\r\n"},
      {ERROR_FILENAME_EXCED_RANGE, u"The filename or extension is too long.\r\n"},
  };
  auto& m = sim::machine();
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || buffer == nullptr) {
    m.lastError = ERROR_INVALID_PARAMETER;
    return 0;
  }
  for (const auto& [code, text] : kTexts) {
    if (code != messageId) continue;
    const std::u16string message = text;
    if (message.size() + 1 > capacity) {
      m.lastError = ERROR_INSUFFICIENT_BUFFER;
      return 0;
    }
    std::copy(message.begin(), message.end(), buffer);
    buffer[message.size()] = u'\0';
    return static_cast<DWORD>(message.size());
  }
  m.lastError = ERROR_MR_MID_NOT_FOUND;
  return 0;
}

void WriteStandardOutput(const char16_t* text) {
  if (!sim::machine().killed) sim::machine().standardOutput += text;
}

void WriteStandardError(const char16_t* text) {
  if (!sim::machine().killed) sim::machine().standardError += text;
}

void Exit(int status) {
  sim::Record("exit", std::to_string(status));
  throw sim::ProcessExit{status};
}

}  // namespace plat
