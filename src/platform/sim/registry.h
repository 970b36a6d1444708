// The simulated registry: keys named case-insensitively under the three
// roots, each holding typed values as raw bytes. A test can mark a key as
// unreadable, unwritable or undeletable, and every handle opened is accounted
// for so a test can assert that none leaks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/win.h"

namespace sim {

struct Value {
  std::u16string name;
  DWORD type = REG_NONE;
  std::vector<std::uint8_t> data;
};

struct Key {
  std::u16string name;
  Key* parent = nullptr;
  std::vector<Value> values;
  std::vector<std::unique_ptr<Key>> subkeys;  // kept in the order Windows enumerates: by name, case ignored
  bool denyRead = false;
  bool denyWrite = false;
  bool denyDelete = false;
};

// Puts a key among its parent's subkeys in the order Windows enumerates them.
Key* Adopt(Key* parent, std::unique_ptr<Key> child);

enum Deny : unsigned { kDenyRead = 1, kDenyWrite = 2, kDenyDelete = 4 };

class Registry {
 public:
  Registry();

  // Test-side access by full path: "HKCU\Software\X" (HKCU, HKLM, HKCR or the
  // full root names). HKCR is the per-machine Software\Classes, as under Wine.
  void CreateKey(const std::u16string& path);
  void SetValue(const std::u16string& path, const std::u16string& name, DWORD type, std::vector<std::uint8_t> data);
  void SetString(const std::u16string& path, const std::u16string& name, const std::u16string& text);
  std::optional<Value> GetValue(const std::u16string& path, const std::u16string& name) const;
  // The text of a REG_SZ value without its NUL; nullopt if missing or not REG_SZ.
  std::optional<std::u16string> GetString(const std::u16string& path, const std::u16string& name) const;
  bool KeyExists(const std::u16string& path) const;
  std::vector<std::u16string> Subkeys(const std::u16string& path) const;
  void Mark(const std::u16string& path, unsigned deny);
  void DeleteTree(const std::u16string& path);
  // Every key and value below the three roots, one line each, for comparing
  // whole registries before and after a run.
  std::string Dump() const;

  // Handles, for the platform calls.
  HKEY Open(Key* key, REGSAM access);
  Key* Resolve(HKEY handle, REGSAM* access = nullptr) const;  // nullptr: not a live handle
  bool Knows(HKEY handle) const;                              // open, or a predefined root
  bool Close(HKEY handle);
  void CloseAll() { handles_.clear(); }  // the process that held them ended
  std::size_t OpenHandles() const { return handles_.size(); }
  std::string OpenHandleList() const;

  Key* RootOf(HKEY predefined) const;
  Key* Find(Key* from, const std::u16string& relative) const;
  Key* FindOrCreate(Key* from, const std::u16string& relative, DWORD* error);
  // Removes a key with no subkeys; handles still open on it go stale.
  DWORD Remove(Key* key);
  static std::u16string PathOf(const Key* key);

  // Hives: the parts of the registry that Windows writes to disk one by one
  // (HKLM, its Software and System, HKCU, and the per-user classes, which
  // live in a hive of their own). A change reaches the disk when its hive is
  // flushed; a power loss takes every hive back to what was last written.
  void MakeDurable();  // every hive written, as between runs
  void Flush(const Key* key);
  void LoseUnwritten();  // after the process has ended: no handle is open

 private:
  Key* FindPath(const std::u16string& path) const;
  Key* FindOrCreatePath(const std::u16string& path);

  std::unique_ptr<Key> machine_;
  std::unique_ptr<Key> users_;
  struct Handle {
    Key* key;
    REGSAM access;
  };
  std::map<std::uintptr_t, Handle> handles_;
  std::map<std::u16string, std::unique_ptr<Key>> written_;  // by hive path: its tree as last written
  std::uintptr_t nextHandle_ = 0x1000;
};

// "HKCU\Software" style name of a handle for the call log.
std::string HandleName(HKEY handle);

}  // namespace sim
