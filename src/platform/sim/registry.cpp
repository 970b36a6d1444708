#include "platform/sim/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/api.h"
#include "platform/sim/names.h"
#include "platform/sim/sim.h"

namespace sim {
namespace {

std::vector<std::u16string> SplitPath(const std::u16string& path) {
  std::vector<std::u16string> parts;
  std::u16string part;
  for (char16_t c : path) {
    if (c == u'\\') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

Key* Child(const Key* key, const std::u16string& name) {
  for (const auto& sub : key->subkeys)
    if (SameName(sub->name, name)) return sub.get();
  return nullptr;
}

Key* AddChild(Key* key, const std::u16string& name) {
  auto sub = std::make_unique<Key>();
  sub->name = name;
  return Adopt(key, std::move(sub));
}

std::unique_ptr<Key> MakeRoot(const char16_t* name) {
  auto root = std::make_unique<Key>();
  root->name = name;
  return root;
}

bool Predefined(HKEY handle) {
  return handle == HKEY_CLASSES_ROOT || handle == HKEY_CURRENT_USER || handle == HKEY_LOCAL_MACHINE;
}

void DumpKey(const Key* key, const std::u16string& path, std::string& out) {
  out += Utf8(path) + "\n";
  for (const Value& v : key->values) {
    out += "  " + Utf8(v.name.empty() ? u"@" : v.name) + " type " + std::to_string(v.type) + " [";
    for (std::uint8_t b : v.data) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%02x", b);
      out += hex;
    }
    out += "]\n";
  }
  for (const auto& sub : key->subkeys) DumpKey(sub.get(), path + u"\\" + sub->name, out);
}

}  // namespace

Key* Adopt(Key* parent, std::unique_ptr<Key> child) {
  child->parent = parent;
  Key* raw = child.get();
  auto at = std::find_if(parent->subkeys.begin(), parent->subkeys.end(),
                         [&](const std::unique_ptr<Key>& k) { return NameLess(raw->name, k->name); });
  parent->subkeys.insert(at, std::move(child));
  return raw;
}

Registry::Registry() : machine_(MakeRoot(u"HKLM")), users_(MakeRoot(u"HKCU")) {
  FindOrCreatePath(u"HKLM\\Software\\Classes");
  FindOrCreatePath(u"HKLM\\System");
  FindOrCreatePath(u"HKCU\\Software\\Classes");
  MakeDurable();
}

Key* Registry::RootOf(HKEY predefined) const {
  if (predefined == HKEY_LOCAL_MACHINE) return machine_.get();
  if (predefined == HKEY_CURRENT_USER) return users_.get();
  if (predefined == HKEY_CLASSES_ROOT) return Find(machine_.get(), u"Software\\Classes");
  return nullptr;
}

Key* Registry::Find(Key* from, const std::u16string& relative) const {
  Key* key = from;
  for (const auto& part : SplitPath(relative)) {
    if (key == nullptr) break;
    key = Child(key, part);
  }
  return key;
}

Key* Registry::FindOrCreate(Key* from, const std::u16string& relative, DWORD* error) {
  Key* key = from;
  for (const auto& part : SplitPath(relative)) {
    if (part.size() > 255) {
      *error = ERROR_INVALID_PARAMETER;
      return nullptr;
    }
    Key* next = Child(key, part);
    if (next == nullptr) {
      if (key->denyWrite) {
        *error = ERROR_ACCESS_DENIED;
        return nullptr;
      }
      next = AddChild(key, part);
    }
    key = next;
  }
  *error = ERROR_SUCCESS;
  return key;
}

Key* Registry::FindPath(const std::u16string& path) const {
  auto parts = SplitPath(path);
  if (parts.empty()) return nullptr;
  const std::u16string& root = parts.front();
  Key* key = nullptr;
  if (root == u"HKLM" || root == u"HKEY_LOCAL_MACHINE")
    key = machine_.get();
  else if (root == u"HKCU" || root == u"HKEY_CURRENT_USER")
    key = users_.get();
  else if (root == u"HKCR" || root == u"HKEY_CLASSES_ROOT")
    key = RootOf(HKEY_CLASSES_ROOT);
  for (std::size_t i = 1; i < parts.size() && key != nullptr; ++i) key = Child(key, parts[i]);
  return key;
}

Key* Registry::FindOrCreatePath(const std::u16string& path) {
  auto slash = path.find(u'\\');
  std::u16string root = path.substr(0, slash);
  std::u16string rest = slash == std::u16string::npos ? u"" : path.substr(slash + 1);
  Key* key = FindPath(root);
  if (key == nullptr) return nullptr;
  for (const auto& part : SplitPath(rest)) {
    Key* next = Child(key, part);
    key = next != nullptr ? next : AddChild(key, part);
  }
  return key;
}

void Registry::CreateKey(const std::u16string& path) { FindOrCreatePath(path); }

void Registry::SetValue(const std::u16string& path, const std::u16string& name, DWORD type,
                        std::vector<std::uint8_t> data) {
  Key* key = FindOrCreatePath(path);
  for (Value& v : key->values)
    if (SameName(v.name, name)) {
      v.type = type;
      v.data = std::move(data);
      return;
    }
  key->values.push_back(Value{name, type, std::move(data)});
}

void Registry::SetString(const std::u16string& path, const std::u16string& name, const std::u16string& text) {
  std::vector<std::uint8_t> bytes((text.size() + 1) * 2);
  std::memcpy(bytes.data(), text.c_str(), bytes.size());
  SetValue(path, name, REG_SZ, std::move(bytes));
}

std::optional<Value> Registry::GetValue(const std::u16string& path, const std::u16string& name) const {
  const Key* key = FindPath(path);
  if (key == nullptr) return std::nullopt;
  for (const Value& v : key->values)
    if (SameName(v.name, name)) return v;
  return std::nullopt;
}

std::optional<std::u16string> Registry::GetString(const std::u16string& path, const std::u16string& name) const {
  auto value = GetValue(path, name);
  if (!value || value->type != REG_SZ || value->data.size() % 2 != 0) return std::nullopt;
  std::u16string text(value->data.size() / 2, u'\0');
  std::memcpy(text.data(), value->data.data(), value->data.size());
  if (!text.empty() && text.back() == u'\0') text.pop_back();
  return text;
}

bool Registry::KeyExists(const std::u16string& path) const { return FindPath(path) != nullptr; }

std::vector<std::u16string> Registry::Subkeys(const std::u16string& path) const {
  std::vector<std::u16string> names;
  if (const Key* key = FindPath(path))
    for (const auto& sub : key->subkeys) names.push_back(sub->name);
  return names;
}

void Registry::Mark(const std::u16string& path, unsigned deny) {
  Key* key = FindOrCreatePath(path);
  key->denyRead = (deny & kDenyRead) != 0;
  key->denyWrite = (deny & kDenyWrite) != 0;
  key->denyDelete = (deny & kDenyDelete) != 0;
}

void Registry::DeleteTree(const std::u16string& path) {
  Key* key = FindPath(path);
  if (key == nullptr || key->parent == nullptr) return;
  while (!key->subkeys.empty()) DeleteTree(path + u"\\" + key->subkeys.front()->name);
  Remove(key);
}

std::string Registry::Dump() const {
  std::string out;
  DumpKey(machine_.get(), u"HKLM", out);
  DumpKey(users_.get(), u"HKCU", out);
  return out;
}

HKEY Registry::Open(Key* key, REGSAM access) {
  std::uintptr_t id = nextHandle_;
  nextHandle_ += 4;
  handles_[id] = Handle{key, access};
  return reinterpret_cast<HKEY>(id);
}

Key* Registry::Resolve(HKEY handle, REGSAM* access) const {
  if (Predefined(handle)) {
    if (access != nullptr) *access = KEY_ALL_ACCESS;
    return RootOf(handle);
  }
  auto it = handles_.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == handles_.end()) return nullptr;
  if (access != nullptr) *access = it->second.access;
  return it->second.key;
}

bool Registry::Knows(HKEY handle) const {
  return Predefined(handle) || handles_.count(reinterpret_cast<std::uintptr_t>(handle)) != 0;
}

bool Registry::Close(HKEY handle) { return handles_.erase(reinterpret_cast<std::uintptr_t>(handle)) != 0; }

std::string Registry::OpenHandleList() const {
  std::string out;
  for (const auto& [id, handle] : handles_)
    out += (handle.key ? Utf8(PathOf(handle.key)) : std::string("(deleted key)")) + "; ";
  return out;
}

DWORD Registry::Remove(Key* key) {
  if (key->parent == nullptr || key->denyDelete) return ERROR_ACCESS_DENIED;
  if (!key->subkeys.empty()) return ERROR_ACCESS_DENIED;
  for (auto& [id, handle] : handles_)
    if (handle.key == key) handle.key = nullptr;  // the handle stays open but names a deleted key
  auto& siblings = key->parent->subkeys;
  siblings.erase(
      std::find_if(siblings.begin(), siblings.end(), [&](const std::unique_ptr<Key>& k) { return k.get() == key; }));
  return ERROR_SUCCESS;
}

std::u16string Registry::PathOf(const Key* key) {
  if (key == nullptr) return u"(none)";
  std::u16string path = key->name;
  for (const Key* k = key->parent; k != nullptr; k = k->parent) path = k->name + u"\\" + path;
  return path;
}

std::string HandleName(HKEY handle) {
  if (handle == nullptr) return "(none)";
  if (handle == HKEY_CLASSES_ROOT) return "HKCR";
  if (handle == HKEY_CURRENT_USER) return "HKCU";
  if (handle == HKEY_LOCAL_MACHINE) return "HKLM";
  Key* key = machine().registry.Resolve(handle);
  return key != nullptr ? Utf8(Registry::PathOf(key)) : "(stale)";
}

}  // namespace sim

namespace plat {
namespace {

using sim::Key;

sim::Registry& Reg() { return sim::machine().registry; }

bool Reads(REGSAM access) { return (access & (KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY)) != 0; }
bool Writes(REGSAM access) { return (access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE)) != 0; }

// Resolves a handle for a call: a stale handle names a deleted key.
LSTATUS Use(HKEY handle, Key** key, REGSAM* access = nullptr) {
  REGSAM granted = 0;
  if (handle == nullptr || !Reg().Knows(handle)) return ERROR_INVALID_HANDLE;
  *key = Reg().Resolve(handle, &granted);
  if (access != nullptr) *access = granted;
  if (*key == nullptr) return ERROR_KEY_DELETED;
  return ERROR_SUCCESS;
}

std::string Name(const char16_t* text) { return "\"" + sim::Utf8(text) + "\""; }

// Wine refuses a subkey path that begins with a backslash, with
// ERROR_BAD_PATHNAME, in every call that takes one.
bool Rooted(const char16_t* subKey) { return subKey != nullptr && subKey[0] == u'\\'; }

std::string Access(REGSAM access) {
  switch (access) {
    case KEY_QUERY_VALUE:
      return "KEY_QUERY_VALUE";
    case KEY_SET_VALUE:
      return "KEY_SET_VALUE";
    case KEY_WRITE:
      return "KEY_WRITE";
    case KEY_READ:
      return "KEY_READ";
    case KEY_ALL_ACCESS:
      return "KEY_ALL_ACCESS";
    default:
      return sim::Hex(access);
  }
}

// A process that is not elevated may read the machine's keys but change none
// of them: their security gives ordinary users read access only.
bool MachineKeyLocked(const Key* key) {
  if (sim::machine().elevated || key == nullptr) return false;
  while (key->parent != nullptr) key = key->parent;
  return key == Reg().RootOf(HKEY_LOCAL_MACHINE);
}

const sim::Value* FindValue(const Key* key, const char16_t* name) {
  std::u16string wanted = name != nullptr ? name : u"";
  for (const sim::Value& v : key->values)
    if (sim::SameName(v.name, wanted)) return &v;
  return nullptr;
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY parent, const char16_t* subKey, DWORD options, REGSAM access, HKEY* result) {
  *result = nullptr;
  if (sim::Enter("RegOpenKeyExW", sim::HandleName(parent) + ", " + Name(subKey) + ", " + Access(access)))
    return ERROR_ACCESS_DENIED;
  Key* from = nullptr;
  if (LSTATUS status = Use(parent, &from); status != ERROR_SUCCESS) return status;
  if (options != 0) return ERROR_INVALID_PARAMETER;
  if (Rooted(subKey)) return ERROR_BAD_PATHNAME;
  Key* key = subKey != nullptr ? Reg().Find(from, subKey) : from;
  if (key == nullptr) return ERROR_FILE_NOT_FOUND;
  if ((key->denyRead && Reads(access)) || ((key->denyWrite || MachineKeyLocked(key)) && Writes(access)))
    return ERROR_ACCESS_DENIED;
  *result = Reg().Open(key, access);
  return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExW(HKEY parent, const char16_t* subKey, DWORD options, REGSAM access, HKEY* result) {
  *result = nullptr;
  if (sim::Enter("RegCreateKeyExW", sim::HandleName(parent) + ", " + Name(subKey) + ", " + Access(access)))
    return ERROR_ACCESS_DENIED;
  Key* from = nullptr;
  if (LSTATUS status = Use(parent, &from); status != ERROR_SUCCESS) return status;
  if (subKey == nullptr || options != REG_OPTION_NON_VOLATILE) return ERROR_INVALID_PARAMETER;
  if (Rooted(subKey)) return ERROR_BAD_PATHNAME;
  if (MachineKeyLocked(from) && (Writes(access) || Reg().Find(from, subKey) == nullptr)) return ERROR_ACCESS_DENIED;
  DWORD error = ERROR_SUCCESS;
  Key* key = Reg().FindOrCreate(from, subKey, &error);
  if (key == nullptr) return static_cast<LSTATUS>(error);
  if ((key->denyRead && Reads(access)) || (key->denyWrite && Writes(access))) return ERROR_ACCESS_DENIED;
  *result = Reg().Open(key, access);
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY handle, const char16_t* name, DWORD type, const void* data, DWORD bytes) {
  if (sim::Enter("RegSetValueExW", sim::HandleName(handle) + ", " + Name(name) + ", type " + std::to_string(type) +
                                       ", " + std::to_string(bytes) + " bytes"))
    return ERROR_ACCESS_DENIED;
  Key* key = nullptr;
  REGSAM access = 0;
  if (LSTATUS status = Use(handle, &key, &access); status != ERROR_SUCCESS) return status;
  if ((access & KEY_SET_VALUE) == 0 || key->denyWrite || MachineKeyLocked(key)) return ERROR_ACCESS_DENIED;
  if (data == nullptr && bytes != 0) return ERROR_INVALID_PARAMETER;
  const auto* first = static_cast<const std::uint8_t*>(data);
  std::vector<std::uint8_t> copy(first, first + bytes);
  std::u16string valueName = name != nullptr ? name : u"";
  for (sim::Value& v : key->values)
    if (sim::SameName(v.name, valueName)) {
      v.type = type;
      v.data = std::move(copy);
      return ERROR_SUCCESS;
    }
  key->values.push_back(sim::Value{valueName, type, std::move(copy)});
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY handle, const char16_t* name, DWORD* type, void* data, DWORD* bytes) {
  if (sim::Enter("RegQueryValueExW", sim::HandleName(handle) + ", " + Name(name))) return ERROR_ACCESS_DENIED;
  Key* key = nullptr;
  REGSAM access = 0;
  if (LSTATUS status = Use(handle, &key, &access); status != ERROR_SUCCESS) return status;
  if ((access & KEY_QUERY_VALUE) == 0 || key->denyRead) return ERROR_ACCESS_DENIED;
  if (data != nullptr && bytes == nullptr) return ERROR_INVALID_PARAMETER;
  const sim::Value* value = FindValue(key, name);
  if (value == nullptr) return ERROR_FILE_NOT_FOUND;
  if (type != nullptr) *type = value->type;
  auto size = static_cast<DWORD>(value->data.size());
  if (bytes == nullptr) return ERROR_SUCCESS;
  if (data != nullptr && *bytes < size) {
    // Windows leaves the buffer's content undefined; a partial read, without
    // its NUL, shows up a caller that does not terminate it again.
    if (*bytes != 0) std::memcpy(data, value->data.data(), *bytes);
    *bytes = size;
    return ERROR_MORE_DATA;
  }
  if (data != nullptr && size != 0) std::memcpy(data, value->data.data(), size);
  *bytes = size;
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteValueW(HKEY handle, const char16_t* name) {
  if (sim::Enter("RegDeleteValueW", sim::HandleName(handle) + ", " + Name(name))) return ERROR_ACCESS_DENIED;
  Key* key = nullptr;
  REGSAM access = 0;
  if (LSTATUS status = Use(handle, &key, &access); status != ERROR_SUCCESS) return status;
  if ((access & KEY_SET_VALUE) == 0 || key->denyWrite || MachineKeyLocked(key)) return ERROR_ACCESS_DENIED;
  const sim::Value* value = FindValue(key, name);
  if (value == nullptr) return ERROR_FILE_NOT_FOUND;
  key->values.erase(key->values.begin() + (value - key->values.data()));
  return ERROR_SUCCESS;
}

LSTATUS RegEnumKeyExW(HKEY handle, DWORD index, char16_t* name, DWORD* nameChars, FILETIME* lastWrite) {
  if (sim::Enter("RegEnumKeyExW", sim::HandleName(handle) + ", " + std::to_string(index))) return ERROR_ACCESS_DENIED;
  Key* key = nullptr;
  REGSAM access = 0;
  if (LSTATUS status = Use(handle, &key, &access); status != ERROR_SUCCESS) return status;
  if ((access & KEY_ENUMERATE_SUB_KEYS) == 0 || key->denyRead) return ERROR_ACCESS_DENIED;
  if (index >= key->subkeys.size()) return ERROR_NO_MORE_ITEMS;
  const std::u16string& found = key->subkeys[index]->name;
  if (found.size() + 1 > *nameChars) return ERROR_MORE_DATA;
  std::memcpy(name, found.c_str(), (found.size() + 1) * sizeof(char16_t));
  *nameChars = static_cast<DWORD>(found.size());
  if (lastWrite != nullptr) *lastWrite = FILETIME{0, 0};
  return ERROR_SUCCESS;
}

LSTATUS RegQueryInfoKeyW(HKEY handle, DWORD* subKeys, DWORD* values) {
  if (sim::Enter("RegQueryInfoKeyW", sim::HandleName(handle))) return ERROR_ACCESS_DENIED;
  Key* key = nullptr;
  REGSAM access = 0;
  if (LSTATUS status = Use(handle, &key, &access); status != ERROR_SUCCESS) return status;
  if ((access & KEY_QUERY_VALUE) == 0 || key->denyRead) return ERROR_ACCESS_DENIED;
  if (subKeys != nullptr) *subKeys = static_cast<DWORD>(key->subkeys.size());
  if (values != nullptr) *values = static_cast<DWORD>(key->values.size());
  return ERROR_SUCCESS;
}

LSTATUS RegDeleteKeyW(HKEY parent, const char16_t* subKey) {
  if (sim::Enter("RegDeleteKeyW", sim::HandleName(parent) + ", " + Name(subKey))) return ERROR_ACCESS_DENIED;
  Key* from = nullptr;
  if (LSTATUS status = Use(parent, &from); status != ERROR_SUCCESS) return status;
  if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
  if (Rooted(subKey)) return ERROR_BAD_PATHNAME;
  // As Wine does: an empty name deletes the key of the handle itself, when it
  // has no subkeys; the handle then names a deleted key. A root stays.
  if (*subKey == u'\0' && Reg().RootOf(parent) != nullptr) return ERROR_ACCESS_DENIED;
  Key* key = *subKey == u'\0' ? from : Reg().Find(from, subKey);
  if (key == nullptr) return ERROR_FILE_NOT_FOUND;
  if (MachineKeyLocked(key)) return ERROR_ACCESS_DENIED;
  return static_cast<LSTATUS>(Reg().Remove(key));
}

LSTATUS RegCloseKey(HKEY handle) {
  if (!sim::Record("RegCloseKey", sim::HandleName(handle))) return ERROR_SUCCESS;
  if (handle == HKEY_CLASSES_ROOT || handle == HKEY_CURRENT_USER || handle == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  return Reg().Close(handle) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegFlushKey(HKEY handle) {
  if (sim::Enter("RegFlushKey", sim::HandleName(handle))) return ERROR_ACCESS_DENIED;
  Key* key = nullptr;
  if (LSTATUS status = Use(handle, &key); status != ERROR_SUCCESS) return status;
  Reg().Flush(key);
  return ERROR_SUCCESS;
}

LSTATUS SHDeleteKeyW(HKEY parent, const char16_t* subKey) {
  if (sim::Enter("SHDeleteKeyW", sim::HandleName(parent) + ", " + Name(subKey))) return ERROR_ACCESS_DENIED;
  Key* from = nullptr;
  if (LSTATUS status = Use(parent, &from); status != ERROR_SUCCESS) return status;
  if (Rooted(subKey)) return ERROR_BAD_PATHNAME;
  Key* key = subKey != nullptr ? Reg().Find(from, subKey) : nullptr;
  if (key == nullptr) return ERROR_FILE_NOT_FOUND;
  if (MachineKeyLocked(key)) return ERROR_ACCESS_DENIED;
  // Depth first; an undeletable key stops its own branch and leaves its
  // ancestors, as the real call does.
  struct Walk {
    static DWORD Delete(sim::Registry& reg, Key* k) {
      DWORD result = ERROR_SUCCESS;
      for (std::size_t i = k->subkeys.size(); i-- > 0;) {
        DWORD r = Delete(reg, k->subkeys[i].get());
        if (r != ERROR_SUCCESS) result = r;
      }
      if (result != ERROR_SUCCESS) return result;
      return reg.Remove(k);
    }
  };
  return static_cast<LSTATUS>(Walk::Delete(Reg(), key));
}

}  // namespace plat
