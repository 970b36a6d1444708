/*
 * Keeps a simulated Windows file system in memory and answers the platform's file calls from it.
 * Files, folders and links live in separate maps under keys made by PathKey, and open handles and
 * searches in lists whose positions give the handle numbers. A path becomes a key in one of two
 * ways: FollowedKey goes through a link at its end, NameKey stops at the link itself, and that
 * choice decides what a call acts on. The FileSystem methods report Win32 error codes, which the
 * plat functions at the end turn into the return value and last error a Windows caller expects.
 * Those functions announce the call to sim::Enter or sim::Record first, and its answer can end the
 * call before the file system is touched.
 */
#include "platform/sim/files.h"

#include <algorithm>

#include "platform/api.h"
#include "platform/sim/paths.h"
#include "platform/sim/sim.h"

namespace sim {
namespace {

// The access rights that sharing is about.
bool Reads(DWORD access) { return (access & (FILE_READ_DATA | GENERIC_READ)) != 0; }
// Appending alone counts as writing, so a handle with just FILE_APPEND_DATA conflicts with one
// that withholds FILE_SHARE_WRITE.
bool Writes(DWORD access) { return (access & (FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE)) != 0; }

// The drive or share a path lies on: a mapped image can be renamed within it only.
std::u16string VolumeOf(const std::u16string& verbatimPath) {
  // The search starts behind the four characters of "\\?\": in "\\?\C:\a\b" it finds the backslash
  // at 6, which leaves "\\?\C:".
  const std::size_t end = verbatimPath.find(u'\\', 4);
  return PathKey(verbatimPath.substr(0, end));
}

// Holders of a file opened for reading allow only what reads it.
bool OnlyReads(DWORD access) {
  // Clears the rights a reader may ask for; a bit that is left, such as DELETE or GENERIC_WRITE,
  // makes the access more than reading.
  return (access & ~(FILE_READ_DATA | GENERIC_READ | FILE_READ_ATTRIBUTES | SYNCHRONIZE)) == 0;
}

}  // namespace

// Replaces links from left to right until a whole walk finds none, and gives the result in
// verbatim form. With followLast false a link in the last place stays, but links in the folders
// above it are still followed.
std::u16string FileSystem::Resolve(const std::u16string& path, bool followLast) const {
  std::u16string current = DosPath(path);
  while (current.size() > 3 && current.back() == u'\\') current.pop_back();
  // Without links the path is already its own answer, so the walk is skipped.
  if (links_.empty()) return VerbatimPath(current);
  // Each round replaces one link and starts again from the front, since a target may itself lead
  // through links. The bound ends a circle: up to 31 replacements resolve, a 32nd uses up the last
  // round and gives the path at the end of this method.
  for (int hops = 0; hops < 32; ++hops) {
    bool replaced = false;
    // In a "\\server\share" path the search begins behind the two leading backslashes, which would
    // otherwise be taken for the ends of empty names.
    const std::size_t firstName = current.compare(0, 2, u"\\\\") == 0 ? 2 : 0;
    for (std::size_t end = current.find(u'\\', firstName);; end = current.find(u'\\', end + 1)) {
      const bool last = end == std::u16string::npos;
      if (last && !followLast) break;
      // Looks up each longer prefix in turn: for "C:\a\b" these are "C:", "C:\a" and, if the last
      // name is to be followed, the whole path.
      const Link* link = LinkAt(PathKey(VerbatimPath(last ? current : current.substr(0, end))));
      // A hard link is another name for a file and leads nowhere else, so it stays in the path;
      // FindFile and Open go from it to the file.
      if (link != nullptr && link->kind != LinkKind::Hard) {
        // The rest of the path is kept behind the target: with "C:\a" linked to "D:\x", "C:\a\b\c"
        // becomes "D:\x\b\c".
        current = link->target + (last ? std::u16string() : current.substr(end));
        replaced = true;
        break;
      }
      if (last) break;
    }
    if (!replaced) return VerbatimPath(current);
  }
  // The angle brackets cannot occur in a Windows name, so a circle ends at a path that no real
  // file or folder has.
  return u"\\\\?\\<links in a circle>";
}

// The key of what a path leads to, for calls that act on the file or folder behind a link.
std::u16string FileSystem::FollowedKey(const std::u16string& path) const { return PathKey(Resolve(path, true)); }

// The key of the name itself, for calls that move, delete or describe a link and not its target.
std::u16string FileSystem::NameKey(const std::u16string& path) const { return PathKey(Resolve(path, false)); }

// The pointer leads into links_, so it must not be used once that entry is erased; null when the
// key has no link.
const FileSystem::Link* FileSystem::LinkAt(const std::u16string& key) const {
  auto it = links_.find(key);
  return it != links_.end() ? &it->second : nullptr;
}

// The file's own name counts as one, and each hard link whose target is its key adds one: a file
// with two hard links gives 3. It needs the key of the file, not that of a hard link.
int FileSystem::LinkCount(const std::u16string& fileKey) const {
  return 1 + static_cast<int>(std::count_if(links_.begin(), links_.end(), [&](const auto& entry) {
           return entry.second.kind == LinkKind::Hard && entry.second.target == fileKey;
         }));
}

// Removes what a name holds: a link, or a file (whose first hard link then
// takes it over).
void FileSystem::RemoveName(const std::u16string& key) {
  // A link goes alone, a hard link too: the file stays under its own key and its other names.
  if (links_.erase(key) != 0) return;
  auto file = files_.find(key);
  if (file == files_.end()) return;
  // Copied before the entry is erased, because content, holders and the read-only mark have to
  // pass to the heir.
  File kept = file->second;
  files_.erase(file);
  std::u16string heir;
  for (auto it = links_.begin(); it != links_.end();) {
    if (it->second.kind != LinkKind::Hard || it->second.target != key) {
      ++it;
      continue;
    }
    // The first hard link found becomes the file's entry, and the later ones are pointed at it.
    // With file a and hard links b and c, removing a stores the file under b and makes c a link to
    // b.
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
  return NameKey(path) == PathKey(path) ? path : DosPath(Resolve(path, false));
}

// The target need not exist. It is stored without being resolved, so links inside it are followed
// each time a path goes through this one.
void FileSystem::AddFolderLink(const std::u16string& path, const std::u16string& target) {
  AddFolder(ParentPath(path));
  // The link takes the name of whatever was there.
  folders_.erase(NameKey(path));
  files_.erase(NameKey(path));
  // The last name is not followed here, so a link already under this name is replaced and its
  // target left alone.
  links_[NameKey(path)] = Link{DosPath(Resolve(path, false)), DosPath(target), LinkKind::Folder};
}

// Differs from a folder link in its kind, which the other methods act on: Move and Delete accept a
// link to a file and refuse one to a folder with ERROR_ACCESS_DENIED.
void FileSystem::AddFileLink(const std::u16string& path, const std::u16string& target) {
  AddFolder(ParentPath(path));
  // The link takes the name of whatever was there.
  folders_.erase(NameKey(path));
  files_.erase(NameKey(path));
  links_[NameKey(path)] = Link{DosPath(Resolve(path, false)), DosPath(target), LinkKind::File};
}

// Does nothing when the existing file cannot be found. Unlike the other two kinds of link, it does
// not add the parent folder.
void FileSystem::AddHardLink(const std::u16string& path, const std::u16string& existing) {
  if (FindFile(existing) == nullptr) return;
  std::u16string key = FollowedKey(existing);
  // A hard link made from another hard link takes over that link's target, so a hard link's target
  // is the key of the file and one step reaches it. LinkCount and RemoveName compare targets
  // directly and depend on this.
  if (const Link* link = LinkAt(key); link != nullptr && link->kind == LinkKind::Hard) key = link->target;
  links_[NameKey(path)] = Link{DosPath(Resolve(path, false)), key, LinkKind::Hard};
}

bool FileSystem::IsLink(const std::u16string& path) const { return LinkAt(NameKey(path)) != nullptr; }

// Adds the folder and its parents, climbing until the key is empty. emplace leaves a folder that
// is already there with the spelling it was first given.
void FileSystem::AddFolder(const std::u16string& path) {
  const std::u16string real = Resolve(path, true);
  for (std::u16string folder = real; !PathKey(folder).empty(); folder = ParentPath(folder)) {
    // Stored without closing backslashes, since Dump writes one of its own behind each folder.
    std::u16string trimmed = folder;
    while (!trimmed.empty() && trimmed.back() == u'\\') trimmed.pop_back();
    folders_.emplace(PathKey(folder), DosPath(trimmed));
  }
}

void FileSystem::AddFile(const std::u16string& path, const std::string& content) {
  std::u16string parent = ParentPath(path);
  if (!parent.empty()) AddFolder(parent);
  // A file that is already there keeps its path, holders and read-only mark, and only its content
  // changes. This goes through links to the file behind them.
  if (File* existing = FindFile(path)) {
    existing->content = content;
    return;
  }
  File& file = files_[FollowedKey(path)];
  file.path = StoredPath(path);
  file.content = content;
}

// Folders come first, then files, then links. For a hard link the target shown is the key of its
// file.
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
  // An empty key stands for what lies above a root, where AddFolder stops climbing, and counts as
  // a folder that exists.
  return PathKey(path).empty() || folders_.count(FollowedKey(path)) != 0;
}

// A missing file gives nullopt, an empty one an empty string. Links are followed.
std::optional<std::string> FileSystem::Content(const std::u16string& path) const {
  const File* file = FindFile(path);
  if (file == nullptr) return std::nullopt;
  return file->content;
}

// Goes through files_ alone, so links are left out and a file with several hard links is listed
// once, under its own name.
std::vector<std::pair<std::u16string, std::string>> FileSystem::Listing() const {
  std::vector<std::pair<std::u16string, std::string>> listing;
  for (const auto& [key, file] : files_) listing.emplace_back(DosPath(file.path), file.content);
  return listing;  // the map's order is that of the folded paths
}

void FileSystem::SetReadOnly(const std::u16string& path, bool readOnly) {
  if (File* file = FindFile(path)) file->readOnly = readOnly;
}

bool FileSystem::ReadOnly(const std::u16string& path) const {
  const File* file = FindFile(path);
  return file != nullptr && file->readOnly;
}

// Makes later calls of this kind on this path fail with the error. Keys are compared without
// following links, so the path has to be the one the call will use; of two entries for the same
// call and path the first is the one that counts.
void FileSystem::Refuse(FileCall call, const std::u16string& path, DWORD error) {
  refusals_.push_back({call, {PathKey(path), error}});
}

// The order of the checks decides which error the caller sees when several apply. Everything is
// checked before the first change, so a refused move leaves both names as they were. Moves delayed
// until the restart do not come here: plat::MoveFileExW sends them to the restart list.
DWORD FileSystem::Move(const char16_t* from, const char16_t* to, DWORD flags) {
  if (from == nullptr || to == nullptr) return ERROR_INVALID_PARAMETER;
  if (DWORD refused = Refusal(FileCall::Move, from)) return refused;
  if (DWORD refused = Refusal(FileCall::Move, to)) return refused;

  // A move acts on the names: a link is moved or replaced itself.
  const std::u16string fromKey = NameKey(from);
  const std::u16string toKey = NameKey(to);
  const Link* fromLink = LinkAt(fromKey);
  const File* source = FileNamed(from);
  // FileNamed finds nothing under a hard link, so the file is fetched through it for the checks on
  // holders below. A symbolic link leaves source null and can be moved whoever holds its target.
  if (fromLink != nullptr && fromLink->kind == LinkKind::Hard) source = FindFile(from);
  if (source == nullptr && fromLink == nullptr) {
    if (folders_.count(fromKey) != 0) return MoveFolder(fromKey, to, flags);
    if (FolderExists(from)) return ERROR_ACCESS_DENIED;
    // Windows tells a missing file from a missing folder on the way to it, and callers such as
    // Probe depend on which of the two they get.
    return ParentExists(from) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  }
  if (fromLink != nullptr && fromLink->kind == LinkKind::Folder) return ERROR_ACCESS_DENIED;
  if (!ParentExists(to)) return ERROR_PATH_NOT_FOUND;
  const Link* toLink = LinkAt(toKey);
  if (folders_.count(toKey) != 0 || (toLink != nullptr && toLink->kind == LinkKind::Folder)) return ERROR_ACCESS_DENIED;
  // An Image holder does not stop a rename. Exchange relies on this to set aside a library that an
  // application has loaded, although deleting that library fails.
  if (source != nullptr && (source->Held(HoldKind::SharedRead) || OpenWithout(from, FILE_SHARE_DELETE)))
    return ERROR_SHARING_VIOLATION;
  // A mapped image keeps its pages on its volume: it can change its name there only.
  if (source != nullptr && source->Held(HoldKind::Image) &&
      VolumeOf(Resolve(from, false)) != VolumeOf(Resolve(to, false)))
    return ERROR_ACCESS_DENIED;
  // Comes before the look at the target, where the file would otherwise be found in its own way
  // and give ERROR_ALREADY_EXISTS.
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
    // The link moves with its target and kind unchanged. It is copied first because fromLink
    // points into the entry erased next.
    Link moved{DosPath(Resolve(to, false)), fromLink->target, fromLink->kind};
    links_.erase(fromKey);
    links_[toKey] = moved;
    return ERROR_SUCCESS;
  }
  // Copied before the erase, since source points into the entry. The holders go along, so a loaded
  // library renamed aside is still loaded under its new name and cannot be deleted there.
  File moved{StoredPath(to), source->content, source->holders, source->readOnly};
  files_.erase(fromKey);
  // Hard links refer to the file by key and would lead nowhere if they kept the old one.
  for (auto& [key, link] : links_)
    if (link.kind == LinkKind::Hard && link.target == fromKey) link.target = toKey;
  files_[toKey] = moved;
  return ERROR_SUCCESS;
}

// Move calls this once fromKey is known to be a folder's own name. The checks come first and the
// maps are rewritten after them, so a refusal changes nothing.
DWORD FileSystem::MoveFolder(const std::u16string& fromKey, const char16_t* to, DWORD flags) {
  // Windows renames a folder only while no handle on it withholds
  // FILE_SHARE_DELETE and nothing below it is open: a held folder, and every
  // folder above it, keeps its name.
  const std::u16string below = fromKey + u"\\";
  for (const OpenFile& open : openFiles_) {
    if (!open.open) continue;
    if (open.key == fromKey && (open.share & FILE_SHARE_DELETE) == 0) return ERROR_SHARING_VIOLATION;
    // An open handle below the folder blocks the move whatever it shares. The backslash that ends
    // the prefix keeps "C:\ab" from counting as part of "C:\a".
    if (open.key.starts_with(below)) return ERROR_ACCESS_DENIED;
  }
  // Files held by simulated processes block the folder as open handles do, even those loaded as an
  // image, which could be renamed singly.
  for (const auto& [key, file] : files_)
    if (!file.holders.empty() && key.starts_with(below)) return ERROR_ACCESS_DENIED;
  if (!ParentExists(to)) return ERROR_PATH_NOT_FOUND;
  const std::u16string toKey = NameKey(to);
  if (toKey == fromKey) return ERROR_SUCCESS;
  if (toKey.starts_with(below)) return ERROR_SHARING_VIOLATION;  // into itself
  // A folder does not replace what has the target name: the flag changes the error and not the
  // outcome.
  if (folders_.count(toKey) != 0 || files_.count(toKey) != 0 || links_.count(toKey) != 0)
    return (flags & MOVEFILE_REPLACE_EXISTING) != 0 ? ERROR_ACCESS_DENIED : ERROR_ALREADY_EXISTS;

  // Everything in it moves with it, keeping its names.
  const std::u16string toPath = DosPath(Resolve(to, false));
  // The folder itself and everything below it. The three helpers swap the leading part: from
  // "C:\a" to "D:\b", "C:\a\f" becomes "D:\b" followed by "\f".
  auto moved = [&](const std::u16string& key) { return key == fromKey || key.starts_with(below); };
  auto newKey = [&](const std::u16string& key) { return toKey + key.substr(fromKey.size()); };
  // Cuts by the length of the key, so a path in DOS form must be as long as its key up to the end
  // of the folder's name.
  auto newPath = [&](const std::u16string& path) { return toPath + DosPath(path).substr(fromKey.size()); };
  // Builds a new map, because the key of an entry cannot be changed in place and inserting while
  // walking could visit an entry twice. Entries outside the folder are carried over as they are.
  auto rekey = [&](auto& map, auto repath) {
    std::remove_reference_t<decltype(map)> kept;
    for (auto& [key, entry] : map) {
      if (!moved(key)) {
        kept.emplace(key, std::move(entry));
        continue;
      }
      repath(entry);
      kept.emplace(newKey(key), std::move(entry));
    }
    map = std::move(kept);
  };
  rekey(folders_, [&](std::u16string& path) { path = newPath(path); });
  rekey(files_, [&](File& file) { file.path = newPath(file.path); });
  rekey(links_, [&](Link& link) { link.path = newPath(link.path); });
  // Goes by the target and not by the link's own place, since a hard link elsewhere may belong to
  // a file that moved. Symbolic links keep their targets and may lead nowhere afterwards.
  for (auto& [key, link] : links_)
    if (link.kind == LinkKind::Hard && moved(link.target)) link.target = newKey(link.target);
  // A handle open on the folder itself follows it to its new name.
  for (OpenFile& open : openFiles_)
    if (open.open && open.key == fromKey) {
      open.key = toKey;
      open.finalPath = VerbatimPath(toPath);
    }
  return ERROR_SUCCESS;
}

DWORD FileSystem::Delete(const char16_t* path) {
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  if (DWORD refused = Refusal(FileCall::Delete, path)) return refused;
  // Deleting a name removes a link itself, never what it points to.
  const std::u16string key = NameKey(path);
  // Hard links pass on to the checks below, because holders and the read-only mark belong to the
  // file they share.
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
  // The two refusals differ as on Windows: a file open without shared deletion gives a sharing
  // violation, a loaded or read-only one gives access denied.
  if (file->Held(HoldKind::SharedRead) || OpenWithout(path, FILE_SHARE_DELETE)) return ERROR_SHARING_VIOLATION;
  // A mapped image cannot be deleted while it is mapped, under any name.
  if (file->Held(HoldKind::Image) || file->readOnly) return ERROR_ACCESS_DENIED;
  // A file with other hard links stays reachable through them; just this name goes.
  RemoveName(key);
  return ERROR_SUCCESS;
}

DWORD FileSystem::Attributes(const char16_t* path, DWORD* attributes) const {
  *attributes = INVALID_FILE_ATTRIBUTES;
  if (path == nullptr) return ERROR_INVALID_PARAMETER;
  if (DWORD refused = Refusal(FileCall::Attributes, path)) return refused;
  // The attributes of a link itself, as Windows gives them for the name.
  const Link* link = LinkAt(NameKey(path));
  // The reparse bit is what makes CheckStagedSet turn a link down. A hard link goes on to the file
  // below and looks like a plain file.
  if (link != nullptr && link->kind != LinkKind::Hard) {
    *attributes = FILE_ATTRIBUTE_REPARSE_POINT | (link->kind == LinkKind::Folder ? FILE_ATTRIBUTE_DIRECTORY : 0);
    return ERROR_SUCCESS;
  }
  if (const File* file = FindFile(path)) {
    *attributes = file->readOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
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

// Entries are marked closed and stay in the lists, so a handle from before gives
// ERROR_INVALID_HANDLE and its number is not handed out again.
void FileSystem::CloseAll() {
  for (OpenFile& file : openFiles_) file.open = false;
  for (Search& search : searches_) search.open = false;
}

// With share 0 an open handle on the file is enough; otherwise the handle must lack at least one
// of the bits. A handle that shares reading and writing (1 + 2 = 3) answers true for
// FILE_SHARE_DELETE (4).
bool FileSystem::OpenWithout(const std::u16string& path, DWORD share) const {
  const std::u16string folded = FollowedKey(path);
  return std::any_of(openFiles_.begin(), openFiles_.end(), [&](const OpenFile& f) {
    return f.open && f.key == folded && (share == 0 || (f.share & share) != share);
  });
}

// Sharing is checked both ways: the new access against what earlier handles share, and their
// access against what the new one shares. A reader that shares reading alone is therefore refused
// while a writer has the file open, even if the writer shares reading.
bool FileSystem::OpenConflicts(const std::u16string& path, DWORD access, DWORD share) const {
  const std::u16string folded = FollowedKey(path);
  return std::any_of(openFiles_.begin(), openFiles_.end(), [&](const OpenFile& f) {
    if (!f.open || f.key != folded) return false;
    return (Reads(access) && (f.share & FILE_SHARE_READ) == 0) ||
           (Writes(access) && (f.share & FILE_SHARE_WRITE) == 0) ||
           (Reads(f.access) && (share & FILE_SHARE_READ) == 0) || (Writes(f.access) && (share & FILE_SHARE_WRITE) == 0);
  });
}

// Takes OPEN_EXISTING and OPEN_ALWAYS, and any other disposition is an invalid parameter. The
// handle is set to INVALID_HANDLE_VALUE first, so a failure at any step leaves a result that
// UniqueFile treats as empty.
DWORD FileSystem::Open(const char16_t* path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                       HANDLE* handle) {
  *handle = INVALID_HANDLE_VALUE;
  if (path == nullptr || *path == u'\0' || (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS))
    return ERROR_INVALID_PARAMETER;
  if (DWORD refused = Refusal(FileCall::Open, path)) return refused;
  const bool backupSemantics = (flags & FILE_FLAG_BACKUP_SEMANTICS) != 0;
  // FILE_FLAG_OPEN_REPARSE_POINT asks for a link itself, so the last name is then not followed.
  const std::u16string resolved = Resolve(path, (flags & FILE_FLAG_OPEN_REPARSE_POINT) == 0);
  const std::u16string key = PathKey(resolved);
  OpenFile opened{key, resolved};
  opened.access = access;
  opened.share = share;
  const Link* link = LinkAt(key);
  if (link != nullptr && link->kind != LinkKind::Hard) {
    // Only a handle asked for the link itself gets here.
    if (link->kind == LinkKind::Folder && !backupSemantics) return ERROR_ACCESS_DENIED;
    opened.kind = OpenFile::Kind::Link;
  } else if (folders_.count(key) != 0) {
    // The error for a folder opened without backup semantics is the one Probe meets when a folder
    // has a library's name; it then reads the attributes to tell this from a file in use.
    if (!backupSemantics) return ERROR_ACCESS_DENIED;
    opened.kind = OpenFile::Kind::Folder;
  } else {
    if (link != nullptr) opened.key = link->target;  // a hard link: the same file under this name
    auto file = files_.find(opened.key);
    // A missing file is reported or created, and a present one is checked against open handles and
    // holders. For Probe a loaded library refuses GENERIC_WRITE | DELETE but allows DELETE alone,
    // which gives Loaded; a file held as SharedRead refuses both, which gives Locked.
    if (file == files_.end()) {
      if (!ParentExists(resolved)) return ERROR_PATH_NOT_FOUND;
      if (disposition != OPEN_ALWAYS) return ERROR_FILE_NOT_FOUND;
      // OPEN_ALWAYS creates the file empty and without holders, but not the folder it lies in.
      files_[key] = File{StoredPath(path), {}, {}};
    } else if (OpenConflicts(path, access, share) ||
               (file->second.Held(HoldKind::SharedRead) &&
                (!OnlyReads(access) || ((share & FILE_SHARE_READ) == 0 && access != FILE_READ_ATTRIBUTES))) ||
               (file->second.Held(HoldKind::Image) && (Writes(access) || (share & FILE_SHARE_READ) == 0) &&
                (access & ~(FILE_READ_ATTRIBUTES | SYNCHRONIZE)) != 0)) {
      // Its readers share reading only; a mapped image may be read, renamed
      // or opened for DELETE, never written. Reading attributes needs no
      // sharing.
      return ERROR_SHARING_VIOLATION;
    }
  }
  // The handle is the new length of the list times 4: the first open gives 4, the second 8. Null
  // therefore never names an entry, and entries must not be removed or reordered.
  openFiles_.push_back(opened);
  *handle = reinterpret_cast<HANDLE>(openFiles_.size() * 4);
  return ERROR_SUCCESS;
}

DWORD FileSystem::Append(HANDLE handle, const void* data, DWORD bytes, DWORD* written) {
  *written = 0;
  const OpenFile* opened = Opened(handle);
  if (opened == nullptr) return ERROR_INVALID_HANDLE;
  // The handle needs FILE_APPEND_DATA by name; GENERIC_WRITE alone is not enough here.
  if (opened->kind != OpenFile::Kind::File || (opened->access & FILE_APPEND_DATA) == 0) return ERROR_ACCESS_DENIED;
  // The refusal is looked up by the handle's final path, so one set for Write must name the file
  // as it is once links are followed.
  if (DWORD refused = Refusal(FileCall::Write, opened->finalPath)) return refused;
  // The handle stores a key and no pointer, so the file is looked up anew and may have gone since
  // it was opened.
  auto file = files_.find(opened->key);
  if (file == files_.end()) return ERROR_FILE_NOT_FOUND;
  file->second.content.append(static_cast<const char*>(data), bytes);
  *written = bytes;
  return ERROR_SUCCESS;
}

// Folders and symbolic links report one link. For a file the number comes from LinkCount, which
// works because Open gives the handle the file's own key even when it was opened through a hard
// link.
DWORD FileSystem::Information(HANDLE handle, BY_HANDLE_FILE_INFORMATION* information) const {
  const OpenFile* found = Opened(handle);
  if (found == nullptr) return ERROR_INVALID_HANDLE;
  const OpenFile& opened = *found;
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
      information->dwFileAttributes = file->second.readOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
      information->nFileSizeLow = static_cast<DWORD>(file->second.content.size());
      information->nNumberOfLinks = static_cast<DWORD>(LinkCount(opened.key));
      break;
    }
  }
  return ERROR_SUCCESS;
}

// Gives the path resolved when the handle was opened, or the new one if MoveFolder has renamed
// that folder since.
DWORD FileSystem::FinalPath(HANDLE handle, std::u16string* path) const {
  const OpenFile* opened = Opened(handle);
  if (opened == nullptr) return ERROR_INVALID_HANDLE;
  *path = opened->finalPath;
  return ERROR_SUCCESS;
}

// Closing the same handle twice gives ERROR_INVALID_HANDLE, because Opened no longer accepts a
// closed entry.
DWORD FileSystem::CloseFile(HANDLE handle) {
  if (Opened(handle) == nullptr) return ERROR_INVALID_HANDLE;
  openFiles_[reinterpret_cast<std::uintptr_t>(handle) / 4 - 1].open = false;
  return ERROR_SUCCESS;
}

// Turns a handle back into its entry: 8 / 4 is the second, at position 1. Null gives index 0, and
// INVALID_HANDLE_VALUE an index far beyond the list. The pointer holds until the next Open, which
// may move the list.
const FileSystem::OpenFile* FileSystem::Opened(HANDLE handle) const {
  const auto index = reinterpret_cast<std::uintptr_t>(handle) / 4;
  if (index == 0 || index > openFiles_.size() || !openFiles_[index - 1].open) return nullptr;
  return &openFiles_[index - 1];
}

FileSystem::File* FileSystem::FindFile(const std::u16string& path) {
  // Shares the const version's lookup; the cast is sound because this method can be called on a
  // non-const FileSystem only.
  return const_cast<File*>(static_cast<const FileSystem*>(this)->FindFile(path));
}

// Symbolic links are followed by the key, then one step leads from a hard link to its file. One is
// enough because AddHardLink does not store a link to a link.
const FileSystem::File* FileSystem::FindFile(const std::u16string& path) const {
  std::u16string key = FollowedKey(path);
  if (const Link* link = LinkAt(key); link != nullptr && link->kind == LinkKind::Hard) key = link->target;
  auto it = files_.find(key);
  return it != files_.end() ? &it->second : nullptr;
}

// Finds a file stored under this very name. It does not look in links_, so callers check LinkAt as
// well.
FileSystem::File* FileSystem::FileNamed(const std::u16string& path) {
  auto it = files_.find(NameKey(path));
  return it != files_.end() ? &it->second : nullptr;
}

bool FileSystem::ParentExists(const std::u16string& path) const {
  // A path without a backslash names no folder, so there is nothing that could be missing.
  if (path.find(u'\\') == std::u16string::npos) return true;
  return FolderExists(ParentPath(path));
}

bool FileSystem::File::Held(HoldKind how) const {
  return std::any_of(holders.begin(), holders.end(), [&](const Holder& h) { return h.how == how; });
}

// Records a simulated process as a holder and gives it the content as it is now. Loading twice
// adds two entries.
std::optional<std::string> FileSystem::Load(DWORD processId, const std::u16string& path, HoldKind how) {
  File* file = FindFile(path);
  if (file == nullptr) return std::nullopt;
  file->holders.push_back({processId, how});
  return file->content;
}

// Goes by the process and not by a path, so it also releases files that were renamed after they
// were loaded.
void FileSystem::Unload(DWORD processId) {
  for (auto& [key, file] : files_) std::erase_if(file.holders, [&](const Holder& h) { return h.process == processId; });
}

// One id for each load, so a process that loaded the file twice appears twice.
std::vector<DWORD> FileSystem::HoldersOf(const std::u16string& path) const {
  std::vector<DWORD> ids;
  if (const File* file = FindFile(path))
    for (const Holder& holder : file->holders) ids.push_back(holder.process);
  return ids;
}

DWORD FileSystem::FindFirst(const char16_t* pattern, HANDLE* handle, FoundName* found) {
  *handle = INVALID_HANDLE_VALUE;
  if (pattern == nullptr) return ERROR_INVALID_PARAMETER;
  const std::u16string text = pattern;
  // Accepts just the form "<folder>\*": "C:\a\*" lists "C:\a", and other patterns are an invalid
  // parameter.
  if (text.size() < 3 || text.compare(text.size() - 2, 2, u"\\*") != 0) return ERROR_INVALID_PARAMETER;
  const std::u16string folder = text.substr(0, text.size() - 2);
  if (!FolderExists(folder)) return ParentExists(folder) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
  const std::u16string folderKey = FollowedKey(folder);
  // The names are gathered here in one go, so files added, moved or deleted during the search do
  // not change what FindNext returns.
  Search search;
  auto add = [&](const std::u16string&, const std::u16string& path, DWORD attributes) {
    // Keeps direct children alone: what lies deeper has another parent. The name comes from the
    // stored path and so has its stored spelling.
    if (PathKey(ParentPath(path)) != folderKey) return;
    search.names.push_back({path.substr(path.rfind(u'\\') + 1), attributes});
  };
  for (const auto& [key, path] : folders_) add(key, path, FILE_ATTRIBUTE_DIRECTORY);
  for (const auto& [key, file] : files_)
    add(key, file.path, file.readOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL);
  for (const auto& [key, link] : links_)
    add(key, link.path,
        link.kind == LinkKind::Hard     ? FILE_ATTRIBUTE_NORMAL
        : link.kind == LinkKind::Folder ? FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY
                                        : FILE_ATTRIBUTE_REPARSE_POINT);
  // The listing of an existing folder begins with "." and "..", except at a root.
  if (!ParentPath(folderKey).empty()) {
    // Inserted at the front in reverse, so "." ends up before "..". An empty folder thus still
    // lists two names, and only an empty root gives ERROR_FILE_NOT_FOUND.
    search.names.insert(search.names.begin(), {u"..", FILE_ATTRIBUTE_DIRECTORY});
    search.names.insert(search.names.begin(), {u".", FILE_ATTRIBUTE_DIRECTORY});
  }
  if (search.names.empty()) return ERROR_FILE_NOT_FOUND;
  *found = search.names[0];
  // The first name is handed out by this call, so FindNext goes on with the second.
  search.next = 1;
  // Search handles are the length of the list times 4 plus 2: the first is 6, the second 10.
  searches_.push_back(search);
  *handle = reinterpret_cast<HANDLE>(searches_.size() * 4 + 2);
  return ERROR_SUCCESS;
}

DWORD FileSystem::FindNext(HANDLE handle, FoundName* found) {
  const auto index = reinterpret_cast<std::uintptr_t>(handle);
  // Accepts a handle with remainder 2 whose search is still open: 10 leaves 2 and has index 2, the
  // second search.
  if (index % 4 != 2 || index / 4 == 0 || index / 4 > searches_.size() || !searches_[index / 4 - 1].open)
    return ERROR_INVALID_HANDLE;
  Search& search = searches_[index / 4 - 1];
  // The search stays open at its end, and further calls give the same error until FindClose.
  if (search.next >= search.names.size()) return ERROR_NO_MORE_FILES;
  *found = search.names[search.next++];
  return ERROR_SUCCESS;
}

DWORD FileSystem::FindClose(HANDLE handle) {
  const auto index = reinterpret_cast<std::uintptr_t>(handle);
  if (index % 4 != 2 || index / 4 == 0 || index / 4 > searches_.size() || !searches_[index / 4 - 1].open)
    return ERROR_INVALID_HANDLE;
  searches_[index / 4 - 1].open = false;
  return ERROR_SUCCESS;
}

int FileSystem::OpenSearches() const {
  return static_cast<int>(std::count_if(searches_.begin(), searches_.end(), [](const Search& s) { return s.open; }));
}

// Releases one file from all its holders, where Unload releases all files from one process.
void FileSystem::UnloadAll(const std::u16string& path) {
  if (File* file = FindFile(path)) file->holders.clear();
}

void FileSystem::RemoveAtRestart(const std::u16string& path) {
  // Neither holders nor handles are asked about, as no program runs yet at that point of a
  // restart. A read-only file stays, and a name that is gone is no error.
  if (!ReadOnly(path)) RemoveName(NameKey(path));
}

// Moves a file stored under its own name, not a link, and reports failure without an error code.
// The target is replaced only if replace is set and it is not read-only.
bool FileSystem::MoveAtRestart(const std::u16string& source, const std::u16string& target, bool replace) {
  const File* file = FileNamed(source);
  if (file == nullptr || !ParentExists(target) || FolderExists(target) ||
      (FileExists(target) && (!replace || ReadOnly(target))))
    return false;
  // Copied before the names are removed, as file points into the map. The holders are left behind
  // because no process survives the restart, while the read-only mark goes along.
  File moved{DosPath(Resolve(target, false)), file->content, {}, file->readOnly};
  RemoveName(NameKey(source));
  RemoveName(NameKey(target));
  files_[NameKey(target)] = moved;
  return true;
}

// ERROR_SUCCESS is 0, so callers can test the result directly and return it when it is set.
DWORD FileSystem::Refusal(FileCall call, const std::u16string& path) const {
  for (const auto& [refusedCall, refusal] : refusals_)
    if (refusedCall == call && refusal.first == PathKey(path)) return refusal.second;
  return ERROR_SUCCESS;
}

}  // namespace sim

namespace plat {
namespace {

sim::FileSystem& Files() { return sim::machine().files; }

std::string Quoted(const char16_t* text) { return text != nullptr ? "\"" + sim::Utf8(text) + "\"" : "(null)"; }

// Windows hands back the error of a failed call through the last error only.
BOOL Result(DWORD error) {
  // Success leaves the last error as it was, so callers may read it only after a call that failed.
  if (error == ERROR_SUCCESS) return 1;
  sim::machine().lastError = error;
  return 0;
}

}  // namespace

BOOL MoveFileExW(const char16_t* from, const char16_t* to, DWORD flags) {
  if (sim::Enter("MoveFileExW", Quoted(from) + ", " + Quoted(to) + ", " + sim::Hex(flags)))
    return Result(ERROR_SHARING_VIOLATION);
  sim::Machine& m = sim::machine();
  // A delayed move is only recorded here, together with whether the machine runs elevated; the
  // files stay as they are for now.
  if ((flags & MOVEFILE_DELAY_UNTIL_REBOOT) != 0) return Result(m.restartList.Schedule(from, to, flags, m.elevated));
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
  // Called for the last error alone. Attributes has already left INVALID_FILE_ATTRIBUTES in place
  // if it failed.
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
  // The length without the NUL when the path fits, so a result not below the capacity means
  // nothing was copied. "C:\ab" has 5 characters: a capacity of 6 gives 5, a capacity of 5 gives
  // 6.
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
  // On failure the handle is still INVALID_HANDLE_VALUE, so the result of this call is not needed.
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
  // The size is checked before the record is written, so a buffer too small for it stays
  // untouched.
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
  // Only the normalised path with a drive letter is simulated, which is the form Open stores.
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

namespace {

void Fill(const sim::FoundName& name, WIN32_FIND_DATAW* found) {
  *found = WIN32_FIND_DATAW{};
  found->dwFileAttributes = name.attributes;
  // At most 259 characters, which leaves the last of the 260 in cFileName for the NUL that the
  // cleared record already holds.
  const std::size_t length = std::min<std::size_t>(name.name.size(), 259);
  std::copy(name.name.begin(), name.name.begin() + static_cast<std::ptrdiff_t>(length), found->cFileName);
}

}  // namespace

HANDLE FindFirstFileW(const char16_t* pattern, WIN32_FIND_DATAW* found) {
  if (sim::Enter("FindFirstFileW", Quoted(pattern))) {
    Result(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE search = INVALID_HANDLE_VALUE;
  sim::FoundName name;
  // The caller's record is filled on success alone and otherwise keeps what it held.
  if (Result(Files().FindFirst(pattern, &search, &name))) Fill(name, found);
  return search;
}

BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* found) {
  if (sim::Enter("FindNextFileW")) return Result(ERROR_NOT_ENOUGH_MEMORY);
  sim::FoundName name;
  if (!Result(Files().FindNext(search, &name))) return 0;
  Fill(name, found);
  return 1;
}

BOOL FindClose(HANDLE search) {
  // When Record returns false the search is left as it is and the call still reports success.
  if (!sim::Record("FindClose")) return 1;
  return Result(Files().FindClose(search));
}

BOOL CloseHandle(HANDLE handle) {
  // As in FindClose, a false from Record skips the closing without an error.
  if (!sim::Record("CloseHandle")) return 1;
  return Result(Files().CloseFile(handle));
}

}  // namespace plat
