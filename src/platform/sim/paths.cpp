#include "platform/sim/paths.h"

#include <algorithm>
#include <vector>

#include "platform/sim/names.h"

namespace sim {
namespace {

constexpr char16_t kVerbatimPrefix[] = u"\\\\?\\";

bool Verbatim(const std::u16string& path) { return path.compare(0, 4, kVerbatimPrefix) == 0; }

std::u16string WithoutPrefix(const std::u16string& text, const std::u16string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
}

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
// stands (DosPath).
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

std::u16string DosPath(const std::u16string& path) {
  if (!Verbatim(path)) return FullPath(path);
  const std::u16string rest = path.substr(4);
  return rest.compare(0, 4, u"UNC\\") == 0 ? u"\\\\" + rest.substr(4) : rest;
}

std::u16string VerbatimPath(const std::u16string& dosPath) {
  if (dosPath.compare(0, 2, u"\\\\") == 0) return u"\\\\?\\UNC\\" + dosPath.substr(2);
  return kVerbatimPrefix + dosPath;
}

std::u16string PathKey(const std::u16string& path) {
  std::u16string key;
  for (char16_t c : DosPath(path)) key += UpperCase(c);
  while (!key.empty() && key.back() == u'\\') key.pop_back();
  return key;
}

std::u16string ParentPath(const std::u16string& path) {
  std::u16string trimmed = DosPath(path);
  while (!trimmed.empty() && trimmed.back() == u'\\') trimmed.pop_back();
  const auto slash = trimmed.rfind(u'\\');
  if (slash == std::u16string::npos || slash < 2) return std::u16string();
  return VerbatimPath(trimmed.substr(0, slash));
}

std::u16string NtPath(const std::u16string& path) {
  const std::u16string dos = DosPath(path);
  if (dos.compare(0, 2, u"\\\\") == 0) return u"\\??\\UNC\\" + dos.substr(2);
  return u"\\??\\" + dos;
}

std::u16string PathOfNtPath(const std::u16string& ntPath) { return WithoutPrefix(ntPath, u"\\??\\"); }

}  // namespace sim
