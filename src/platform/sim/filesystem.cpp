#include "platform/sim/filesystem.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/api.h"
#include "platform/sim/names.h"
#include "platform/sim/sim.h"

namespace sim {
namespace {

// A completed path without its "\\?\" prefix.
std::u16string Plain(std::u16string full) {
  if (full.compare(0, 4, u"\\\\?\\") == 0) {
    full = full.substr(4);
    if (full.compare(0, 4, u"UNC\\") == 0) full = u"\\\\" + full.substr(4);
  }
  return full;
}

// Paths compare as Windows compares them: completed to full paths, case
// ignored, a trailing backslash ignored.
std::u16string Fold(const std::u16string& path) {
  std::u16string folded;
  for (char16_t c : Plain(Completed(path))) folded += UpperCase(c);
  while (!folded.empty() && folded.back() == u'\\') folded.pop_back();
  return folded;
}

// The folder of a path, as a "\\?\" path: completed once, it must not be
// completed again ("C:\App \x" lies in "C:\App ", which completes to "C:\App").
std::u16string ParentOf(const std::u16string& path) {
  std::u16string trimmed = Plain(Completed(path));
  while (!trimmed.empty() && trimmed.back() == u'\\') trimmed.pop_back();
  auto slash = trimmed.rfind(u'\\');
  if (slash == std::u16string::npos || slash < 2) return std::u16string();
  std::u16string parent = trimmed.substr(0, slash);
  if (parent.compare(0, 2, u"\\\\") == 0) return u"\\\\?\\UNC\\" + parent.substr(2);
  return u"\\\\?\\" + parent;
}

std::u16string WithoutPrefix(const std::u16string& text, const std::u16string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
}

// The path an entry of the pending list names: the restart takes it as a
// Win32 path once a "\??\" prefix is cut, so "." components and trailing
// dots are completed away and an entry without the prefix is used as it is.
std::u16string Win32Path(const std::u16string& ntPath) { return WithoutPrefix(ntPath, u"\\??\\"); }

std::u16string SessionManagerRelativePath() { return std::u16string(kSessionManagerPath).substr(5); }

Key* SessionManagerKey(bool create) {
  Registry& registry = machine().registry;
  Key* root = registry.RootOf(HKEY_LOCAL_MACHINE);
  if (!create) return registry.Find(root, SessionManagerRelativePath());
  DWORD error = ERROR_SUCCESS;
  return registry.FindOrCreate(root, SessionManagerRelativePath(), &error);
}

Value* PendingValue(Key* key) {
  if (key == nullptr) return nullptr;
  for (Value& v : key->values)
    if (SameName(v.name, kPendingRenamesValue)) return &v;
  return nullptr;
}

std::u16string Chars(const std::vector<std::uint8_t>& bytes) {
  std::u16string text(bytes.size() / 2, u'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * 2);
  return text;
}

std::vector<std::uint8_t> Bytes(const std::u16string& text) {
  std::vector<std::uint8_t> bytes(text.size() * 2);
  std::memcpy(bytes.data(), text.data(), bytes.size());
  return bytes;
}

}  // namespace

namespace {

// Share modes and the access rights that sharing is about.
constexpr DWORD kFileShareRead = 0x1;
constexpr DWORD kFileShareWrite = 0x2;
constexpr DWORD kFileShareDelete = 0x4;
bool Reads(DWORD access) { return (access & (0x1 | 0x80000000u)) != 0; }         // FILE_READ_DATA, GENERIC_READ
bool Writes(DWORD access) { return (access & (0x2 | 0x4 | 0x40000000u)) != 0; }  // write, append, GENERIC_WRITE

constexpr char16_t kVerbatimPrefix[] = u"\\\\?\\";

bool Verbatim(const std::u16string& path) { return path.compare(0, 4, kVerbatimPrefix) == 0; }

// The components of a path after its root, completed as Wine's
// GetFullPathNameW completes them: "." dropped, ".." going up (never above
// the first `kept` components), one trailing dot cut from a component that a
// backslash follows, blanks kept there; trailing dots and blanks cut from the
// end of the path. So "C:\App.\x" is "C:\App\x" but "C:\App \x" stays apart.
std::u16string Collapse(const std::u16string& rest, std::size_t kept, bool* trailingSlash) {
  std::vector<std::u16string> parts;
  std::size_t at = 0;
  while (at <= rest.size()) {
    std::size_t end = rest.find(u'\\', at);
    bool last = end == std::u16string::npos;
    std::u16string part = rest.substr(at, last ? std::u16string::npos : end - at);
    at = last ? rest.size() + 1 : end + 1;
    if (part == u"..") {
      if (parts.size() > kept) parts.pop_back();
    } else if (!part.empty() && part != u".") {
      if (last)
        while (!part.empty() && (part.back() == u'.' || part.back() == u' ')) part.pop_back();
      else if (part.back() == u'.')
        part.pop_back();
      if (!part.empty()) parts.push_back(part);
    }
    if (last) *trailingSlash = part.empty();
  }
  std::u16string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) joined += (i == 0 ? u"" : u"\\") + parts[i];
  return joined;
}

}  // namespace

// Wine's GetFullPathNameW also completes a "\\?\" path after its prefix
// ("\\?\C:\Q.\a" gives "\\?\C:\Q\a"); the file calls take such a path as it
// stands (Completed below).
std::u16string FullPath(const std::u16string& path) {
  if (path.empty()) return path;
  std::u16string text = path;
  std::replace(text.begin(), text.end(), u'/', u'\\');
  bool trailingSlash = false;
  if (Verbatim(text)) {
    std::u16string rest = text.substr(4);
    std::size_t kept = rest.compare(0, 4, u"UNC\\") == 0 ? 3 : 1;  // UNC\server\share or the drive
    std::u16string full = std::u16string(kVerbatimPrefix) + Collapse(rest, kept, &trailingSlash);
    return trailingSlash ? full + u"\\" : full;
  }
  std::u16string root = u"C:";
  std::u16string rest = text;
  if (text.size() >= 2 && text[1] == u':') {
    root = text.substr(0, 2);
    rest = text.substr(2);
  } else if (text.compare(0, 2, u"\\\\") == 0) {
    // \\server\share is the root, taken as it stands.
    std::size_t server = text.find(u'\\', 2);
    std::size_t share = server == std::u16string::npos ? server : text.find(u'\\', server + 1);
    root = share == std::u16string::npos ? text : text.substr(0, share);
    rest = share == std::u16string::npos ? std::u16string() : text.substr(share);
  }
  std::u16string parts = Collapse(rest, 0, &trailingSlash);
  std::u16string full = root;
  if (!parts.empty()) full += u"\\" + parts;
  if (parts.empty() || trailingSlash) full += u'\\';
  return full;
}

std::u16string Completed(const std::u16string& path) { return Verbatim(path) ? path : FullPath(path); }

std::u16string NtPath(const std::u16string& path) {
  const std::u16string full = Completed(path);
  if (Verbatim(full)) return u"\\??\\" + full.substr(4);
  if (full.compare(0, 2, u"\\\\") == 0) return u"\\??\\UNC\\" + full.substr(2);
  return u"\\??\\" + full;
}

void FileSystem::AddFolder(const std::u16string& path) {
  for (std::u16string folder = path; !Fold(folder).empty(); folder = ParentOf(folder)) {
    std::u16string trimmed = folder;
    while (!trimmed.empty() && trimmed.back() == u'\\') trimmed.pop_back();
    folders_.emplace(Fold(folder), Plain(trimmed));
  }
}

void FileSystem::AddFile(const std::u16string& path, const std::string& content) {
  std::u16string parent = ParentOf(path);
  if (!parent.empty()) AddFolder(parent);
  File& file = files_[Fold(path)];
  file.path = path;
  file.content = content;
}

std::string FileSystem::Dump() const {
  std::string out;
  for (const auto& [folded, path] : folders_) out += Utf8(path) + "\\\n";
  for (const auto& [folded, file] : files_)
    out += Utf8(file.path) + " = " + file.content + (file.readOnly ? " (read-only)\n" : "\n");
  return out;
}

bool FileSystem::FileExists(const std::u16string& path) const { return FindFile(path) != nullptr; }

bool FileSystem::FolderExists(const std::u16string& path) const {
  return Fold(path).empty() || folders_.count(Fold(path)) != 0;
}

std::optional<std::string> FileSystem::Content(const std::u16string& path) const {
  const File* file = FindFile(path);
  if (file == nullptr) return std::nullopt;
  return file->content;
}

std::vector<std::pair<std::u16string, std::string>> FileSystem::Listing() const {
  std::vector<std::pair<std::u16string, std::string>> listing;
  for (const auto& [key, file] : files_) listing.emplace_back(Plain(Completed(file.path)), file.content);
  return listing;  // the map's order is that of the folded paths
}

void FileSystem::SetReadOnly(const std::u16string& path, bool readOnly) {
  if (File* file = FindFile(path)) file->readOnly = readOnly;
}

bool FileSystem::ReadOnly(const std::u16string& path) const {
  const File* file = FindFile(path);
  return file != nullptr && file->readOnly;
}

void FileSystem::Refuse(FileCall call, const std::u16string& path, DWORD error) {
  refusals_.push_back({call, {Fold(path), error}});
}

std::optional<std::vector<PendingOperation>> FileSystem::PendingOperations() const {
  const Value* value = PendingValue(SessionManagerKey(false));
  if (value == nullptr || value->type != REG_MULTI_SZ || value->data.size() % 2 != 0) return std::nullopt;
  std::u16string list = Chars(value->data);
  std::vector<PendingOperation> operations;
  std::size_t at = 0;
  auto next = [&](std::u16string* text) {
    auto end = list.find(u'\0', at);
    if (end == std::u16string::npos) return false;
    *text = list.substr(at, end - at);
    at = end + 1;
    return true;
  };
  while (at < list.size()) {
    if (list[at] == u'\0') {
      if (at + 1 != list.size()) return std::nullopt;
      break;
    }
    PendingOperation operation;
    if (!next(&operation.source) || !next(&operation.target)) return std::nullopt;
    operations.push_back(operation);
  }
  return operations;
}

// As Wine carries the list out when it starts: the value is read whatever
// its type, as strings taken two at a time until an empty source; a target
// that is empty (or missing at the end of the data) means a deletion. Every
// operation that cannot be done is skipped, and the value is removed; one
// whose data is not whole characters is left alone.
void FileSystem::Restart() {
  for (auto& [key, file] : files_) file.holders.clear();
  for (Process& process : processes_) process.running = false;
  Key* key = SessionManagerKey(false);
  Value* value = PendingValue(key);
  if (value == nullptr || value->data.size() % 2 != 0) return;
  const std::u16string list = Chars(value->data);
  std::size_t at = 0;
  auto next = [&] {
    std::size_t end = std::min(list.find(u'\0', at), list.size());
    std::u16string text = at < list.size() ? list.substr(at, end - at) : std::u16string();
    at = end + 1;
    return text;
  };
  for (std::u16string source = next(); !source.empty(); source = next()) {
    source = Win32Path(source);
    std::u16string target = next();
    if (target.empty()) {
      if (!ReadOnly(source)) files_.erase(Fold(source));
      continue;
    }
    bool replace = target[0] == u'!';
    target = Win32Path(WithoutPrefix(target, u"!"));
    const File* file = FindFile(source);
    if (file == nullptr || !ParentExists(target) || FolderExists(target) ||
        (FileExists(target) && (!replace || ReadOnly(target))))
      continue;
    File moved{Plain(Completed(target)), file->content, {}, file->readOnly};
    files_.erase(Fold(source));
    files_[Fold(target)] = moved;
  }
  key->values.erase(key->values.begin() + (value - key->values.data()));
}

DWORD FileSystem::Move(const char16_t* from, const char16_t* to, DWORD flags) {
  if (from == nullptr) return ERROR_INVALID_PARAMETER;
  if ((flags & MOVEFILE_DELAY_UNTIL_REBOOT) != 0) {
    if ((flags & MOVEFILE_COPY_ALLOWED) != 0) return ERROR_INVALID_PARAMETER;
    if (DWORD refused = Refusal(FileCall::DelayedMove, from)) return refused;
    if (DWORD refused = to != nullptr ? Refusal(FileCall::DelayedMove, to) : 0) return refused;
    return ScheduleForRestart(from, to, flags);
  }
  if (to == nullptr) return ERROR_INVALID_PARAMETER;
  if (DWORD refused = Refusal(FileCall::Move, from)) return refused;
  if (DWORD refused = Refusal(FileCall::Move, to)) return refused;

  const File* source = FindFile(from);
  if (source == nullptr) {
    if (FolderExists(from)) return ERROR_ACCESS_DENIED;
    return ParentExists(from) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  }
  if (!ParentExists(to)) return ERROR_PATH_NOT_FOUND;
  if (FolderExists(to)) return ERROR_ACCESS_DENIED;
  if (!source->holders.empty() || OpenWithout(from, kFileShareDelete)) return ERROR_SHARING_VIOLATION;
  if (Fold(from) == Fold(to)) return ERROR_SUCCESS;
  if (const File* target = FindFile(to)) {
    if ((flags & MOVEFILE_REPLACE_EXISTING) == 0) return ERROR_ALREADY_EXISTS;
    // What Windows gives when a file that is open is replaced, whatever it shares.
    if (!target->holders.empty() || OpenWithout(to, 0)) return ERROR_ACCESS_DENIED;
    if (target->readOnly) return ERROR_ACCESS_DENIED;
  }
  File moved{to, source->content, {}, source->readOnly};
  files_.erase(Fold(from));
  files_[Fold(to)] = moved;
  return ERROR_SUCCESS;
}

DWORD FileSystem::Delete(const char16_t* path) {
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  if (DWORD refused = Refusal(FileCall::Delete, path)) return refused;
  const File* file = FindFile(path);
  if (file == nullptr) {
    if (FolderExists(path)) return ERROR_ACCESS_DENIED;
    return ParentExists(path) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  }
  if (!file->holders.empty() || OpenWithout(path, kFileShareDelete)) return ERROR_SHARING_VIOLATION;
  if (file->readOnly) return ERROR_ACCESS_DENIED;
  files_.erase(Fold(path));
  return ERROR_SUCCESS;
}

DWORD FileSystem::Attributes(const char16_t* path, DWORD* attributes) const {
  *attributes = INVALID_FILE_ATTRIBUTES;
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  if (DWORD refused = Refusal(FileCall::Attributes, path)) return refused;
  if (const File* file = FindFile(path)) {
    *attributes = file->readOnly ? kFileAttributeReadOnly : FILE_ATTRIBUTE_NORMAL;
    return ERROR_SUCCESS;
  }
  if (FolderExists(path)) {
    *attributes = FILE_ATTRIBUTE_DIRECTORY;
    return ERROR_SUCCESS;
  }
  return ParentExists(path) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

int FileSystem::OpenFiles() const {
  return static_cast<int>(
      std::count_if(openFiles_.begin(), openFiles_.end(), [](const OpenFile& f) { return f.open; }));
}

void FileSystem::EndProcess() {
  for (OpenFile& file : openFiles_) file.open = false;
  for (Session& session : sessions_) session.ended = true;
}

bool FileSystem::OpenWithout(const std::u16string& path, DWORD share) const {
  const std::u16string folded = Fold(path);
  return std::any_of(openFiles_.begin(), openFiles_.end(), [&](const OpenFile& f) {
    return f.open && f.path == folded && (share == 0 || (f.share & share) != share);
  });
}

bool FileSystem::OpenConflicts(const std::u16string& path, DWORD access, DWORD share) const {
  const std::u16string folded = Fold(path);
  return std::any_of(openFiles_.begin(), openFiles_.end(), [&](const OpenFile& f) {
    if (!f.open || f.path != folded) return false;
    return (Reads(access) && (f.share & kFileShareRead) == 0) || (Writes(access) && (f.share & kFileShareWrite) == 0) ||
           (Reads(f.access) && (share & kFileShareRead) == 0) || (Writes(f.access) && (share & kFileShareWrite) == 0);
  });
}

DWORD FileSystem::OpenForAppend(const char16_t* path, DWORD access, DWORD share, DWORD disposition, HANDLE* handle) {
  *handle = INVALID_HANDLE_VALUE;
  if (path == nullptr || *path == u'\0' || (access & FILE_APPEND_DATA) == 0 || disposition != OPEN_ALWAYS)
    return ERROR_INVALID_PARAMETER;
  if (DWORD refused = Refusal(FileCall::Open, path)) return refused;
  if (FolderExists(path)) return ERROR_ACCESS_DENIED;
  if (!ParentExists(path)) return ERROR_PATH_NOT_FOUND;
  if (const File* file = FindFile(path)) {
    if (!file->holders.empty() || OpenConflicts(path, access, share)) return ERROR_SHARING_VIOLATION;
  } else {
    files_[Fold(path)] = File{path, {}, {}};
  }
  openFiles_.push_back(OpenFile{Fold(path), access, share});
  *handle = reinterpret_cast<HANDLE>(openFiles_.size() * 4);
  return ERROR_SUCCESS;
}

DWORD FileSystem::Append(HANDLE handle, const void* data, DWORD bytes, DWORD* written) {
  *written = 0;
  const auto index = reinterpret_cast<std::uintptr_t>(handle) / 4;
  if (index == 0 || index > openFiles_.size() || !openFiles_[index - 1].open) return ERROR_INVALID_HANDLE;
  const std::u16string& path = openFiles_[index - 1].path;
  if (DWORD refused = Refusal(FileCall::Write, path)) return refused;
  File* file = FindFile(path);
  if (file == nullptr) return ERROR_FILE_NOT_FOUND;
  file->content.append(static_cast<const char*>(data), bytes);
  *written = bytes;
  return ERROR_SUCCESS;
}

DWORD FileSystem::CloseFile(HANDLE handle) {
  const auto index = reinterpret_cast<std::uintptr_t>(handle) / 4;
  if (index == 0 || index > openFiles_.size() || !openFiles_[index - 1].open) return ERROR_INVALID_HANDLE;
  openFiles_[index - 1].open = false;
  return ERROR_SUCCESS;
}

FileSystem::File* FileSystem::FindFile(const std::u16string& path) {
  auto it = files_.find(Fold(path));
  return it != files_.end() ? &it->second : nullptr;
}

const FileSystem::File* FileSystem::FindFile(const std::u16string& path) const {
  auto it = files_.find(Fold(path));
  return it != files_.end() ? &it->second : nullptr;
}

bool FileSystem::ParentExists(const std::u16string& path) const {
  // A bare name lives in the current folder, which always exists.
  if (path.find(u'\\') == std::u16string::npos) return true;
  return FolderExists(ParentOf(path));
}

DWORD FileSystem::Refusal(FileCall call, const std::u16string& path) const {
  for (const auto& [refusedCall, refusal] : refusals_)
    if (refusedCall == call && refusal.first == Fold(path)) return refusal.second;
  return ERROR_SUCCESS;
}

// As Windows does: the pair is appended to PendingFileRenameOperations under
// the Session Manager key, "\??\source" then "!\??\target" (replace-existing),
// "\??\target", or the empty string for a deletion; the list ends with an
// empty string.
// Only an administrator may add to the list (MoveFileExW): a process that is
// not elevated is refused before anything is looked at.
DWORD FileSystem::ScheduleForRestart(const std::u16string& from, const char16_t* to, DWORD flags) {
  if (!machine().elevated) return ERROR_ACCESS_DENIED;
  if (delayedChecksSource && FindFile(from) == nullptr)
    return ParentExists(from) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  Key* key = SessionManagerKey(true);
  if (key == nullptr || key->denyWrite || key->denyRead) return ERROR_ACCESS_DENIED;

  std::u16string list;
  Value* value = PendingValue(key);
  // Wine adds nothing to a list stored as another type, and fails.
  if (value != nullptr && value->type != REG_MULTI_SZ) return kErrorInvalidData;
  if (value != nullptr) {
    list = Chars(value->data);
    if (!list.empty() && list.back() == u'\0') list.pop_back();
  }
  list += NtPath(from);
  list += u'\0';
  if (to != nullptr) {
    if ((flags & MOVEFILE_REPLACE_EXISTING) != 0) list += u'!';
    list += NtPath(to);
  }
  list += u'\0';
  list += u'\0';

  if (value != nullptr) {
    value->type = REG_MULTI_SZ;
    value->data = Bytes(list);
  } else {
    key->values.push_back(Value{kPendingRenamesValue, REG_MULTI_SZ, Bytes(list)});
  }
  return ERROR_SUCCESS;
}

}  // namespace sim

namespace plat {
namespace {

sim::FileSystem& Files() { return sim::machine().files; }

std::string Quoted(const char16_t* text) { return text != nullptr ? "\"" + sim::Utf8(text) + "\"" : "(null)"; }

// Windows hands back the error of a failed call through the last error only.
BOOL Result(DWORD error) {
  if (error == ERROR_SUCCESS) return 1;
  sim::machine().lastError = error;
  return 0;
}

}  // namespace

BOOL MoveFileExW(const char16_t* from, const char16_t* to, DWORD flags) {
  if (sim::Enter("MoveFileExW", Quoted(from) + ", " + Quoted(to) + ", " + sim::Hex(flags)))
    return Result(ERROR_SHARING_VIOLATION);
  return Result(Files().Move(from, to, flags));
}

BOOL DeleteFileW(const char16_t* path) {
  if (sim::Enter("DeleteFileW", Quoted(path))) return Result(ERROR_SHARING_VIOLATION);
  return Result(Files().Delete(path));
}

DWORD GetFileAttributesW(const char16_t* path) {
  if (sim::Enter("GetFileAttributesW", Quoted(path))) {
    Result(ERROR_ACCESS_DENIED);
    return INVALID_FILE_ATTRIBUTES;
  }
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  Result(Files().Attributes(path, &attributes));
  return attributes;
}

DWORD GetFullPathNameW(const char16_t* path, DWORD capacity, char16_t* fullPath) {
  if (sim::Enter("GetFullPathNameW", Quoted(path))) {
    Result(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (path == nullptr || *path == u'\0') {
    Result(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string full = sim::FullPath(path);
  // A "\\?\" path is normalised here as any other, though MoveFileExW
  // records it as given: "\\?\C:\Q.\a" completes to "\\?\C:\Q\a".
  if (full.size() > 6 && full.compare(0, 4, u"\\\\?\\") == 0 && full[5] == u':')
    full = u"\\\\?\\" + sim::FullPath(full.substr(4));
  // As Windows does: the characters needed, NUL included, when they do not fit.
  if (full.size() + 1 > capacity) return static_cast<DWORD>(full.size() + 1);
  std::copy(full.begin(), full.end(), fullPath);
  fullPath[full.size()] = u'\0';
  return static_cast<DWORD>(full.size());
}

HANDLE CreateFileW(const char16_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flagsAndAttributes) {
  const std::string detail = Quoted(path) + ", access " + sim::Hex(access) + ", share " + sim::Hex(share) +
                             ", disposition " + std::to_string(disposition) + ", " + sim::Hex(flagsAndAttributes);
  if (sim::Enter("CreateFileW", detail)) {
    Result(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = INVALID_HANDLE_VALUE;
  Result(Files().OpenForAppend(path, access, share, disposition, &handle));
  return handle;
}

BOOL WriteFile(HANDLE file, const void* data, DWORD bytes, DWORD* written) {
  if (sim::Enter("WriteFile", std::to_string(bytes) + " bytes")) {
    *written = 0;
    return Result(ERROR_DISK_FULL);
  }
  return Result(Files().Append(file, data, bytes, written));
}

BOOL CloseHandle(HANDLE handle) {
  if (!sim::Record("CloseHandle")) return 1;
  return Result(Files().CloseFile(handle));
}

}  // namespace plat
