// Hives of the simulated registry and what a power loss does to them.
#include <algorithm>

#include "platform/sim/registry.h"

namespace sim {
namespace {

// Outer hives first, so that restoring one never undoes an inner one.
constexpr const char16_t* kHives[] = {u"HKLM", u"HKLM\\Software", u"HKLM\\System", u"HKCU", u"HKCU\\Software\\Classes"};

char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

// True when path is the hive's root or lies below it.
bool Within(const std::u16string& path, const std::u16string& hive) {
  if (path.size() < hive.size() || (path.size() > hive.size() && path[hive.size()] != u'\\')) return false;
  for (std::size_t i = 0; i < hive.size(); ++i)
    if (AsciiUpper(path[i]) != AsciiUpper(hive[i])) return false;
  return true;
}

bool IsHiveRoot(const std::u16string& path) {
  return std::any_of(std::begin(kHives), std::end(kHives), [&](const char16_t* hive) {
    return Within(path, hive) && path.size() == std::u16string(hive).size();
  });
}

std::u16string HiveOf(const std::u16string& path) {
  std::u16string found;
  for (const char16_t* hive : kHives)
    if (Within(path, hive) && std::u16string(hive).size() > found.size()) found = hive;
  return found;
}

// A copy of the key's tree without the hives nested in it.
std::unique_ptr<Key> CopyHive(const Key* key, Key* parent) {
  auto copy = std::make_unique<Key>();
  copy->name = key->name;
  copy->parent = parent;
  copy->values = key->values;
  copy->denyRead = key->denyRead;
  copy->denyWrite = key->denyWrite;
  copy->denyDelete = key->denyDelete;
  for (const auto& sub : key->subkeys)
    if (!IsHiveRoot(Registry::PathOf(sub.get()))) copy->subkeys.push_back(CopyHive(sub.get(), copy.get()));
  return copy;
}

std::unique_ptr<Key> Detach(Key* key) {
  auto& siblings = key->parent->subkeys;
  auto at =
      std::find_if(siblings.begin(), siblings.end(), [&](const std::unique_ptr<Key>& k) { return k.get() == key; });
  std::unique_ptr<Key> owned = std::move(*at);
  siblings.erase(at);
  return owned;
}

}  // namespace

void Registry::MakeDurable() {
  for (const char16_t* hive : kHives) Flush(FindPath(hive));
}

void Registry::Flush(const Key* key) {
  if (key == nullptr) return;
  const std::u16string hive = HiveOf(PathOf(key));
  written_[hive] = CopyHive(FindPath(hive), nullptr);
}

void Registry::LoseUnwritten() {
  for (const char16_t* hive : kHives) {
    Key* live = FindOrCreatePath(hive);
    // The hives inside this one keep their own state; they are restored next.
    std::vector<std::pair<std::u16string, std::unique_ptr<Key>>> inner;
    for (const char16_t* other : kHives)
      if (std::u16string(other) != hive && Within(other, hive))
        if (Key* key = FindPath(other)) inner.emplace_back(other, Detach(key));

    const Key* written = written_.at(hive).get();
    live->values = written->values;
    live->subkeys.clear();
    for (const auto& sub : written->subkeys) live->subkeys.push_back(CopyHive(sub.get(), live));

    for (auto& [path, key] : inner) Adopt(FindOrCreatePath(path.substr(0, path.rfind(u'\\'))), std::move(key));
  }
}

}  // namespace sim
