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

namespace {

// A completed path in its "\\?\" form, which is never completed again.
std::u16string AsVerbatim(const std::u16string& plain) {
  if (plain.compare(0, 2, u"\\\\") == 0) return u"\\\\?\\UNC\\" + plain.substr(2);
  return u"\\\\?\\" + plain;
}

}  // namespace

std::u16string FileSystem::Resolve(const std::u16string& path, bool followLast) const {
  std::u16string current = Plain(Completed(path));
  while (current.size() > 3 && current.back() == u'\\') current.pop_back();
  if (links_.empty()) return AsVerbatim(current);
  for (int hops = 0; hops < 32; ++hops) {
    bool replaced = false;
    const std::size_t firstName = current.compare(0, 2, u"\\\\") == 0 ? 2 : 0;
    for (std::size_t end = current.find(u'\\', firstName);; end = current.find(u'\\', end + 1)) {
      const bool last = end == std::u16string::npos;
      if (last && !followLast) break;
      const Link* link = LinkAt(Fold(AsVerbatim(last ? current : current.substr(0, end))));
      if (link != nullptr && link->kind != LinkKind::Hard) {
        current = Plain(Completed(link->target)) + (last ? std::u16string() : current.substr(end));
        replaced = true;
        break;
      }
      if (last) break;
    }
    if (!replaced) return AsVerbatim(current);
  }
  return u"\\\\?\\<links in a circle>";
}

std::u16string FileSystem::FollowedKey(const std::u16string& path) const { return Fold(Resolve(path, true)); }

std::u16string FileSystem::NameKey(const std::u16string& path) const { return Fold(Resolve(path, false)); }

const FileSystem::Link* FileSystem::LinkAt(const std::u16string& key) const {
  auto it = links_.find(key);
  return it != links_.end() ? &it->second : nullptr;
}

int FileSystem::LinkCount(const std::u16string& fileKey) const {
  return 1 + static_cast<int>(std::count_if(links_.begin(), links_.end(), [&](const auto& entry) {
           return entry.second.kind == LinkKind::Hard && entry.second.target == fileKey;
         }));
}

// Removes what a name holds: a link, or a file (whose first hard link then
// takes it over).
void FileSystem::RemoveName(const std::u16string& key) {
  if (links_.erase(key) != 0) return;
  auto file = files_.find(key);
  if (file == files_.end()) return;
  File kept = file->second;
  files_.erase(file);
  std::u16string heir;
  for (auto it = links_.begin(); it != links_.end();) {
    if (it->second.kind != LinkKind::Hard || it->second.target != key) {
      ++it;
      continue;
    }
    if (heir.empty()) {
      heir = it->first;
      kept.path = it->second.path;
      files_[heir] = kept;
      it = links_.erase(it);
    } else {
      it->second.target = heir;
      ++it;
    }
  }
}

// A name's path as stored: as given, unless a link on the way leads elsewhere.
std::u16string FileSystem::StoredPath(const std::u16string& path) const {
  return NameKey(path) == Fold(path) ? path : Plain(Resolve(path, false));
}

void FileSystem::AddFolderLink(const std::u16string& path, const std::u16string& target) {
  AddFolder(ParentOf(path));
  // The link takes the name of whatever was there.
  folders_.erase(NameKey(path));
  files_.erase(NameKey(path));
  links_[NameKey(path)] = Link{Plain(Resolve(path, false)), Completed(target), LinkKind::Folder};
}

void FileSystem::AddFileLink(const std::u16string& path, const std::u16string& target) {
  AddFolder(ParentOf(path));
  // The link takes the name of whatever was there.
  folders_.erase(NameKey(path));
  files_.erase(NameKey(path));
  links_[NameKey(path)] = Link{Plain(Resolve(path, false)), Completed(target), LinkKind::File};
}

void FileSystem::AddHardLink(const std::u16string& path, const std::u16string& existing) {
  if (FindFile(existing) == nullptr) return;
  std::u16string key = FollowedKey(existing);
  if (const Link* link = LinkAt(key); link != nullptr && link->kind == LinkKind::Hard) key = link->target;
  links_[NameKey(path)] = Link{Plain(Resolve(path, false)), key, LinkKind::Hard};
}

bool FileSystem::IsLink(const std::u16string& path) const { return LinkAt(NameKey(path)) != nullptr; }

void FileSystem::AddFolder(const std::u16string& path) {
  const std::u16string real = Resolve(path, true);
  for (std::u16string folder = real; !Fold(folder).empty(); folder = ParentOf(folder)) {
    std::u16string trimmed = folder;
    while (!trimmed.empty() && trimmed.back() == u'\\') trimmed.pop_back();
    folders_.emplace(Fold(folder), Plain(trimmed));
  }
}

void FileSystem::AddFile(const std::u16string& path, const std::string& content) {
  std::u16string parent = ParentOf(path);
  if (!parent.empty()) AddFolder(parent);
  if (File* existing = FindFile(path)) {
    existing->content = content;
    return;
  }
  File& file = files_[FollowedKey(path)];
  file.path = StoredPath(path);
  file.content = content;
}

std::string FileSystem::Dump() const {
  std::string out;
  for (const auto& [folded, path] : folders_) out += Utf8(path) + "\\\n";
  for (const auto& [folded, file] : files_)
    out += Utf8(file.path) + " = " + file.content + (file.readOnly ? " (read-only)\n" : "\n");
  for (const auto& [folded, link] : links_)
    out += Utf8(link.path) + (link.kind == LinkKind::Hard ? " = hard link to " : " -> ") + Utf8(link.target) + "\n";
  return out;
}

bool FileSystem::FileExists(const std::u16string& path) const { return FindFile(path) != nullptr; }

bool FileSystem::FolderExists(const std::u16string& path) const {
  return Fold(path).empty() || folders_.count(FollowedKey(path)) != 0;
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
    // At boot, as any call, through whatever links the path holds then.
    if (target.empty()) {
      if (!ReadOnly(source)) RemoveName(NameKey(source));
      continue;
    }
    bool replace = target[0] == u'!';
    target = Win32Path(WithoutPrefix(target, u"!"));
    const File* file = FileNamed(source);
    if (file == nullptr || !ParentExists(target) || FolderExists(target) ||
        (FileExists(target) && (!replace || ReadOnly(target))))
      continue;
    File moved{Plain(Resolve(target, false)), file->content, {}, file->readOnly};
    RemoveName(NameKey(source));
    RemoveName(NameKey(target));
    files_[NameKey(target)] = moved;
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

  // A move acts on the names: a link is moved or replaced itself.
  const std::u16string fromKey = NameKey(from);
  const std::u16string toKey = NameKey(to);
  const Link* fromLink = LinkAt(fromKey);
  const File* source = FileNamed(from);
  if (fromLink != nullptr && fromLink->kind == LinkKind::Hard) source = FindFile(from);
  if (source == nullptr && fromLink == nullptr) {
    if (FolderExists(from)) return ERROR_ACCESS_DENIED;
    return ParentExists(from) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  }
  if (fromLink != nullptr && fromLink->kind == LinkKind::Folder) return ERROR_ACCESS_DENIED;
  if (!ParentExists(to)) return ERROR_PATH_NOT_FOUND;
  const Link* toLink = LinkAt(toKey);
  if (folders_.count(toKey) != 0 || (toLink != nullptr && toLink->kind == LinkKind::Folder)) return ERROR_ACCESS_DENIED;
  if (source != nullptr && (!source->holders.empty() || OpenWithout(from, kFileShareDelete)))
    return ERROR_SHARING_VIOLATION;
  if (fromKey == toKey) return ERROR_SUCCESS;
  const File* target = FileNamed(to);
  if (target != nullptr || toLink != nullptr) {
    if ((flags & MOVEFILE_REPLACE_EXISTING) == 0) return ERROR_ALREADY_EXISTS;
    // What Windows gives when a file that is open is replaced, whatever it shares.
    if (target != nullptr && (!target->holders.empty() || OpenWithout(to, 0))) return ERROR_ACCESS_DENIED;
    if (target != nullptr && target->readOnly) return ERROR_ACCESS_DENIED;
  }
  RemoveName(toKey);
  if (fromLink != nullptr) {
    Link moved{Plain(Resolve(to, false)), fromLink->target, fromLink->kind};
    links_.erase(fromKey);
    links_[toKey] = moved;
    return ERROR_SUCCESS;
  }
  File moved{StoredPath(to), source->content, {}, source->readOnly};
  files_.erase(fromKey);
  for (auto& [key, link] : links_)
    if (link.kind == LinkKind::Hard && link.target == fromKey) link.target = toKey;
  files_[toKey] = moved;
  return ERROR_SUCCESS;
}

DWORD FileSystem::Delete(const char16_t* path) {
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  if (DWORD refused = Refusal(FileCall::Delete, path)) return refused;
  // Deleting a name removes a link itself, never what it points to.
  const std::u16string key = NameKey(path);
  if (const Link* link = LinkAt(key); link != nullptr && link->kind != LinkKind::Hard) {
    if (link->kind == LinkKind::Folder) return ERROR_ACCESS_DENIED;
    links_.erase(key);
    return ERROR_SUCCESS;
  }
  const File* file = LinkAt(key) != nullptr ? FindFile(path) : FileNamed(path);
  if (file == nullptr) {
    if (FolderExists(path)) return ERROR_ACCESS_DENIED;
    return ParentExists(path) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  }
  if (!file->holders.empty() || OpenWithout(path, kFileShareDelete)) return ERROR_SHARING_VIOLATION;
  if (file->readOnly) return ERROR_ACCESS_DENIED;
  RemoveName(key);
  return ERROR_SUCCESS;
}

DWORD FileSystem::Attributes(const char16_t* path, DWORD* attributes) const {
  *attributes = INVALID_FILE_ATTRIBUTES;
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  if (DWORD refused = Refusal(FileCall::Attributes, path)) return refused;
  // The attributes of a link itself, as Windows gives them for the name.
  const Link* link = LinkAt(NameKey(path));
  if (link != nullptr && link->kind != LinkKind::Hard) {
    *attributes = FILE_ATTRIBUTE_REPARSE_POINT | (link->kind == LinkKind::Folder ? FILE_ATTRIBUTE_DIRECTORY : 0);
    return ERROR_SUCCESS;
  }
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
  const std::u16string folded = FollowedKey(path);
  return std::any_of(openFiles_.begin(), openFiles_.end(), [&](const OpenFile& f) {
    return f.open && f.key == folded && (share == 0 || (f.share & share) != share);
  });
}

bool FileSystem::OpenConflicts(const std::u16string& path, DWORD access, DWORD share) const {
  const std::u16string folded = FollowedKey(path);
  return std::any_of(openFiles_.begin(), openFiles_.end(), [&](const OpenFile& f) {
    if (!f.open || f.key != folded) return false;
    return (Reads(access) && (f.share & kFileShareRead) == 0) || (Writes(access) && (f.share & kFileShareWrite) == 0) ||
           (Reads(f.access) && (share & kFileShareRead) == 0) || (Writes(f.access) && (share & kFileShareWrite) == 0);
  });
}

DWORD FileSystem::Open(const char16_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                       HANDLE* handle) {
  *handle = INVALID_HANDLE_VALUE;
  if (path == nullptr || *path == u'\0' || (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS))
    return ERROR_INVALID_PARAMETER;
  if (DWORD refused = Refusal(FileCall::Open, path)) return refused;
  const bool backupSemantics = (flags & FILE_FLAG_BACKUP_SEMANTICS) != 0;
  const std::u16string resolved = Resolve(path, (flags & FILE_FLAG_OPEN_REPARSE_POINT) == 0);
  const std::u16string key = Fold(resolved);
  OpenFile opened{key, Plain(resolved)};
  opened.access = access;
  opened.share = share;
  const Link* link = LinkAt(key);
  if (link != nullptr && link->kind != LinkKind::Hard) {
    // Only a handle asked for the link itself gets here.
    if (link->kind == LinkKind::Folder && !backupSemantics) return ERROR_ACCESS_DENIED;
    opened.kind = OpenFile::Kind::Link;
  } else if (folders_.count(key) != 0) {
    if (!backupSemantics) return ERROR_ACCESS_DENIED;
    opened.kind = OpenFile::Kind::Folder;
  } else {
    if (link != nullptr) opened.key = link->target;  // a hard link: the same file under this name
    auto file = files_.find(opened.key);
    if (file == files_.end()) {
      if (!ParentExists(resolved)) return ERROR_PATH_NOT_FOUND;
      if (disposition != OPEN_ALWAYS) return ERROR_FILE_NOT_FOUND;
      files_[key] = File{StoredPath(path), {}, {}};
    } else if ((!file->second.holders.empty() && (access & ~(FILE_READ_ATTRIBUTES | SYNCHRONIZE)) != 0) ||
               OpenConflicts(path, access, share)) {
      // Its holders share nothing; only reading attributes needs no sharing.
      return ERROR_SHARING_VIOLATION;
    }
  }
  openFiles_.push_back(opened);
  *handle = reinterpret_cast<HANDLE>(openFiles_.size() * 4);
  return ERROR_SUCCESS;
}

DWORD FileSystem::Append(HANDLE handle, const void* data, DWORD bytes, DWORD* written) {
  *written = 0;
  const auto index = reinterpret_cast<std::uintptr_t>(handle) / 4;
  if (index == 0 || index > openFiles_.size() || !openFiles_[index - 1].open) return ERROR_INVALID_HANDLE;
  const OpenFile& opened = openFiles_[index - 1];
  if (opened.kind != OpenFile::Kind::File || (opened.access & FILE_APPEND_DATA) == 0) return ERROR_ACCESS_DENIED;
  if (DWORD refused = Refusal(FileCall::Write, opened.finalPath)) return refused;
  auto file = files_.find(opened.key);
  if (file == files_.end()) return ERROR_FILE_NOT_FOUND;
  file->second.content.append(static_cast<const char*>(data), bytes);
  *written = bytes;
  return ERROR_SUCCESS;
}

DWORD FileSystem::Information(HANDLE handle, BY_HANDLE_FILE_INFORMATION* information) const {
  const auto index = reinterpret_cast<std::uintptr_t>(handle) / 4;
  if (index == 0 || index > openFiles_.size() || !openFiles_[index - 1].open) return ERROR_INVALID_HANDLE;
  const OpenFile& opened = openFiles_[index - 1];
  *information = BY_HANDLE_FILE_INFORMATION{};
  information->nNumberOfLinks = 1;
  switch (opened.kind) {
    case OpenFile::Kind::Folder:
      information->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
      break;
    case OpenFile::Kind::Link:
      information->dwFileAttributes =
          FILE_ATTRIBUTE_REPARSE_POINT |
          (LinkAt(opened.key) != nullptr && LinkAt(opened.key)->kind == LinkKind::Folder ? FILE_ATTRIBUTE_DIRECTORY
                                                                                         : 0);
      break;
    case OpenFile::Kind::File: {
      auto file = files_.find(opened.key);
      if (file == files_.end()) return ERROR_FILE_NOT_FOUND;
      information->dwFileAttributes = file->second.readOnly ? kFileAttributeReadOnly : FILE_ATTRIBUTE_NORMAL;
      information->nFileSizeLow = static_cast<DWORD>(file->second.content.size());
      information->nNumberOfLinks = static_cast<DWORD>(LinkCount(opened.key));
      break;
    }
  }
  return ERROR_SUCCESS;
}

DWORD FileSystem::FinalPath(HANDLE handle, std::u16string* path) const {
  const auto index = reinterpret_cast<std::uintptr_t>(handle) / 4;
  if (index == 0 || index > openFiles_.size() || !openFiles_[index - 1].open) return ERROR_INVALID_HANDLE;
  const std::u16string& plain = openFiles_[index - 1].finalPath;
  *path = plain.compare(0, 2, u"\\\\") == 0 ? u"\\\\?\\UNC\\" + plain.substr(2) : u"\\\\?\\" + plain;
  return ERROR_SUCCESS;
}

DWORD FileSystem::CloseFile(HANDLE handle) {
  const auto index = reinterpret_cast<std::uintptr_t>(handle) / 4;
  if (index == 0 || index > openFiles_.size() || !openFiles_[index - 1].open) return ERROR_INVALID_HANDLE;
  openFiles_[index - 1].open = false;
  return ERROR_SUCCESS;
}

FileSystem::File* FileSystem::FindFile(const std::u16string& path) {
  return const_cast<File*>(static_cast<const FileSystem*>(this)->FindFile(path));
}

const FileSystem::File* FileSystem::FindFile(const std::u16string& path) const {
  std::u16string key = FollowedKey(path);
  if (const Link* link = LinkAt(key); link != nullptr && link->kind == LinkKind::Hard) key = link->target;
  auto it = files_.find(key);
  return it != files_.end() ? &it->second : nullptr;
}

FileSystem::File* FileSystem::FileNamed(const std::u16string& path) {
  auto it = files_.find(NameKey(path));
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
  Result(Files().Open(path, access, share, disposition, flagsAndAttributes, &handle));
  return handle;
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* information) {
  if (sim::Enter("GetFileInformationByHandle")) return Result(ERROR_ACCESS_DENIED);
  return Result(Files().Information(file, information));
}

// The attributes of the whole record; a link's tag is that of a junction for a
// folder link, of a symbolic link otherwise.
BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, void* information, DWORD bytes) {
  if (sim::Enter("GetFileInformationByHandleEx")) return Result(ERROR_ACCESS_DENIED);
  if (infoClass != FileAttributeTagInfo || bytes < sizeof(FILE_ATTRIBUTE_TAG_INFO))
    return Result(ERROR_INVALID_PARAMETER);
  BY_HANDLE_FILE_INFORMATION whole{};
  if (DWORD error = Files().Information(file, &whole); error != ERROR_SUCCESS) return Result(error);
  auto* tagInfo = static_cast<FILE_ATTRIBUTE_TAG_INFO*>(information);
  tagInfo->FileAttributes = whole.dwFileAttributes;
  constexpr DWORD kMountPointTag = 0xA0000003, kSymbolicLinkTag = 0xA000000C;
  tagInfo->ReparseTag = (whole.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 ? 0
                        : (whole.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? kMountPointTag
                                                                                     : kSymbolicLinkTag;
  return Result(ERROR_SUCCESS);
}

DWORD GetFinalPathNameByHandleW(HANDLE file, char16_t* path, DWORD capacity, DWORD flags) {
  if (sim::Enter("GetFinalPathNameByHandleW", sim::Hex(flags))) {
    Result(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  std::u16string final;
  if (flags != (FILE_NAME_NORMALIZED | VOLUME_NAME_DOS)) {
    Result(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (DWORD error = Files().FinalPath(file, &final); error != ERROR_SUCCESS) {
    Result(error);
    return 0;
  }
  // As Windows does: the characters needed, NUL included, when they do not fit.
  if (final.size() + 1 > capacity) return static_cast<DWORD>(final.size() + 1);
  std::copy(final.begin(), final.end(), path);
  path[final.size()] = u'\0';
  return static_cast<DWORD>(final.size());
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
