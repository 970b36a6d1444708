#include "comreg/type_library_identity.h"

#include "common/setup_log.h"
#include "common/strings.h"
#include "comreg/automation_server_internal.h"
#include "platform/handles.h"

namespace {

constexpr char16_t kInterfacesKey[] = u"Interface";  // below HKEY_CLASSES_ROOT

bool SameGuid(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

bool SameGuidText(const char16_t* a, const char16_t* b) {
  return plat::CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL;
}

// Interfaces the system records under Interface when it registers a library.
bool SystemRegistersInterface(TYPEKIND kind, WORD flags) {
  return kind == TKIND_DISPATCH ||
         (kind == TKIND_INTERFACE && (flags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION)) != 0);
}

enum class Owner { None, Product, Other };

// Which library the system's record of an interface names.
Owner InterfaceOwner(const GUID& interfaceId, const char16_t* libraryText) {
  char16_t interfaceText[kGuidTextCapacity];
  char16_t keyName[kKeyCapacity];
  if (plat::StringFromGUID2(interfaceId, interfaceText, kGuidTextCapacity) == 0 ||
      StringPrintf(keyName, kKeyCapacity, u"%s\\%s\\TypeLib", kInterfacesKey, interfaceText) != S_OK)
    return Owner::Other;  // what cannot be looked at counts as another's
  plat::UniqueKey key;
  const LSTATUS opened = plat::RegOpenKeyExW(HKEY_CLASSES_ROOT, keyName, 0, KEY_QUERY_VALUE, key.put());
  if (opened == ERROR_FILE_NOT_FOUND) return Owner::None;
  if (opened != ERROR_SUCCESS) return Owner::Other;
  char16_t owner[kGuidTextCapacity + 1];
  DWORD type = REG_NONE;
  DWORD bytes = sizeof owner - sizeof(char16_t);
  const LSTATUS read = plat::RegQueryValueExW(key.get(), nullptr, &type, owner, &bytes);
  if (read == ERROR_FILE_NOT_FOUND) return Owner::None;
  if (read != ERROR_SUCCESS || type != REG_SZ) return Owner::Other;
  owner[bytes / sizeof(char16_t)] = u'\0';
  return SameGuidText(owner, libraryText) ? Owner::Product : Owner::Other;
}

}  // namespace

const char16_t* WhyNotTheProductsLibrary(ITypeLib* library, const GUID& libraryId, const char16_t* libraryText) {
  TLIBATTR attributes{};
  const HRESULT read = plat::GetLibAttr(library, &attributes);
  if (read < 0) return u"its identity cannot be read";
  Log(u"type library identity: %s", SameGuid(attributes.guid, libraryId) ? libraryText : u"another library's");
  if (!SameGuid(attributes.guid, libraryId) || attributes.wMajorVerNum != kTypeLibraryMajor ||
      attributes.wMinorVerNum != kTypeLibraryMinor)
    return u"not the product's type library";
  const UINT count = plat::GetTypeInfoCount(library);
  for (UINT i = 0; i < count; ++i) {
    GUID id{};
    TYPEKIND kind = TKIND_ENUM;
    WORD flags = 0;
    if (plat::GetTypeInfoAttr(library, i, &id, &kind, &flags) < 0) return u"its types cannot be read";
    if (SystemRegistersInterface(kind, flags) && InterfaceOwner(id, libraryText) == Owner::Other)
      return u"it declares an interface of another type library";
  }
  return nullptr;
}

void DeleteOwnInterfaces(ITypeLib* library, const char16_t* libraryText) {
  const UINT count = plat::GetTypeInfoCount(library);
  for (UINT i = 0; i < count; ++i) {
    GUID id{};
    TYPEKIND kind = TKIND_ENUM;
    WORD flags = 0;
    char16_t interfaceText[kGuidTextCapacity];
    char16_t keyName[kKeyCapacity];
    if (plat::GetTypeInfoAttr(library, i, &id, &kind, &flags) < 0 || !SystemRegistersInterface(kind, flags) ||
        InterfaceOwner(id, libraryText) != Owner::Product ||
        plat::StringFromGUID2(id, interfaceText, kGuidTextCapacity) == 0 ||
        StringPrintf(keyName, kKeyCapacity, u"%s\\%s", kInterfacesKey, interfaceText) != S_OK)
      continue;
    DeleteLoggedKeyTree(HKEY_CLASSES_ROOT, keyName);
  }
}
