#include "settings/registry_path.h"

#include "common/strings.h"

namespace {

struct RootName {
  const char16_t* name;
  HKEY root;
};

HKEY RootNamed(const char16_t* component) {
  const RootName roots[] = {
      {u"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},
      {u"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
      {u"HKEY_CURRENT_USER", HKEY_CURRENT_USER},
  };
  for (const RootName& r : roots)
    if (TextEqual(component, r.name)) return r.root;
  return nullptr;
}

const char16_t* ValueNameForPlatform(const char16_t* valueName) {
  return TextEqual(valueName, u"(Default)") ? u"" : valueName;
}

}  // namespace

plat::UniqueKey OpenRegistryPath(HKEY parent, const char16_t* path, REGSAM access) {
  const char16_t* slash = path;
  while (*slash != u'\0' && *slash != u'\\') ++slash;

  plat::UniqueKey result;
  if (*slash == u'\0') {
    // No component left: the parent itself, opened again with the access asked.
    // Only a success hands back a handle that is ours to close.
    HKEY opened = nullptr;
    if (parent != nullptr && plat::RegOpenKeyExW(parent, nullptr, 0, access, &opened) == ERROR_SUCCESS)
      result.reset(opened);
    return result;
  }

  auto length = static_cast<std::size_t>(slash - path);
  if (length >= kPathComponentCapacity) return result;
  char16_t component[kPathComponentCapacity];
  for (std::size_t i = 0; i < length; ++i) component[i] = path[i];
  component[length] = u'\0';

  if (HKEY root = RootNamed(component)) return OpenRegistryPath(root, slash + 1, access);
  if (parent == nullptr) return result;

  HKEY opened = nullptr;
  if (plat::RegOpenKeyExW(parent, component, 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS) return result;
  plat::UniqueKey intermediate(opened);
  return OpenRegistryPath(intermediate.get(), slash + 1, access);
}

bool ReadRegistryPathValue(const char16_t* path, const char16_t* valueName, void* data, DWORD* bytes, DWORD* type) {
  plat::UniqueKey key = OpenRegistryPath(nullptr, path, KEY_QUERY_VALUE);
  if (!key) return false;
  return plat::RegQueryValueExW(key.get(), ValueNameForPlatform(valueName), type, data, bytes) == ERROR_SUCCESS;
}

bool WriteRegistryPathValue(const char16_t* path, const char16_t* valueName, const void* data, DWORD bytes,
                            DWORD type) {
  plat::UniqueKey key = OpenRegistryPath(nullptr, path, KEY_SET_VALUE);
  if (!key) return false;
  return plat::RegSetValueExW(key.get(), ValueNameForPlatform(valueName), type, data, bytes) == ERROR_SUCCESS;
}
