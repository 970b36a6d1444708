#include "comreg/type_library_identity.h"

#include <cstddef>
#include <initializer_list>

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

// Key names and GUID texts, compared as the system compares them.
bool SameName(const char16_t* a, const char16_t* b) {
  return plat::CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL;
}

// Interfaces the system records under Interface when it registers a library.
bool SystemRegistersInterface(TYPEKIND kind, WORD flags) {
  return kind == TKIND_DISPATCH ||
         (kind == TKIND_INTERFACE && (flags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION)) != 0);
}

// What the system writes for an automation interface when it registers a
// library: the interface's name, the marshaler for 16-bit and 32-bit callers
// (the dispatch marshaler for a pure dispinterface, otherwise the type
// library marshaler), and the library with its version.
constexpr const char16_t* kProxyStubKeys[] = {u"ProxyStubClsid", u"ProxyStubClsid32"};
constexpr char16_t kLibraryKey[] = u"TypeLib";
constexpr char16_t kLibraryVersionName[] = u"Version";
constexpr char16_t kLibraryVersionText[] = u"1.0";  // kTypeLibraryMajor.kTypeLibraryMinor as the system writes it
constexpr char16_t kDispatchMarshaler[] = u"{00020420-0000-0000-C000-000000000046}";
constexpr char16_t kTypeLibraryMarshaler[] = u"{00020424-0000-0000-C000-000000000046}";
constexpr std::size_t kTypeNameCapacity = 256;
constexpr std::size_t kRecordTextCapacity = 256;

// A type the library declares, as the system reads it.
struct DeclaredType {
  UINT index;
  GUID id;
  TYPEKIND kind;
  WORD flags;
};

// "Interface\{id}", below HKEY_CLASSES_ROOT.
bool InterfaceKeyName(const GUID& id, char16_t (&keyName)[kKeyCapacity]) {
  char16_t interfaceText[kGuidTextCapacity];
  return plat::StringFromGUID2(id, interfaceText, kGuidTextCapacity) != 0 &&
         StringPrintf(keyName, kKeyCapacity, u"%s\\%s", kInterfacesKey, interfaceText) == S_OK;
}

// One value the system's registration writes: its name (nullptr for the
// default value) and its text.
struct WrittenText {
  const char16_t* name;
  const char16_t* text;
};

// Whether the key holds no value but some of `written`, each a REG_SZ of the
// same bytes, and no subkey unless allowed.
bool HoldsOnlyWritten(HKEY key, std::initializer_list<WrittenText> written, bool subKeysAllowed) {
  DWORD subKeys = 0;
  DWORD values = 0;
  if (plat::RegQueryInfoKeyW(key, &subKeys, &values) != ERROR_SUCCESS || (subKeys != 0 && !subKeysAllowed))
    return false;
  DWORD found = 0;
  for (const WrittenText& value : written) {
    char16_t text[kRecordTextCapacity];
    DWORD type = REG_NONE;
    DWORD bytes = sizeof text;
    const LSTATUS read = plat::RegQueryValueExW(key, value.name, &type, text, &bytes);
    if (read == ERROR_FILE_NOT_FOUND) continue;
    const std::size_t length = TextLength(value.text);
    if (read != ERROR_SUCCESS || type != REG_SZ || bytes != (length + 1) * sizeof(char16_t) || text[length] != u'\0' ||
        plat::CompareStringOrdinal(text, -1, value.text, -1, FALSE) != CSTR_EQUAL)
      return false;
    ++found;
  }
  return found == values;
}

// Whether one subkey of an interface's record holds a part of what the
// system's registration writes there.
bool SubKeyHoldsOnlyWritten(HKEY record, const char16_t* name, const char16_t* marshaler, const char16_t* libraryText) {
  plat::UniqueKey key;
  if (plat::RegOpenKeyExW(record, name, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) return false;
  for (const char16_t* proxyStub : kProxyStubKeys)
    if (SameName(name, proxyStub)) return HoldsOnlyWritten(key.get(), {{nullptr, marshaler}}, false);
  if (SameName(name, kLibraryKey))
    return HoldsOnlyWritten(key.get(), {{nullptr, libraryText}, {kLibraryVersionName, kLibraryVersionText}}, false);
  return false;
}

// Whether an interface's record holds nothing but a part of what the
// system's registration of this library writes for it: what a registration
// cut short leaves, the product's to finish.
bool HoldsOnlyTheLibrarysRecord(HKEY record, ITypeLib* library, const DeclaredType& declared,
                                const char16_t* libraryText) {
  char16_t name[kTypeNameCapacity];
  if (plat::GetTypeInfoName(library, declared.index, name, kTypeNameCapacity) < 0) return false;
  if (!HoldsOnlyWritten(record, {{nullptr, name}}, true)) return false;
  const bool dispatchOnly = declared.kind == TKIND_DISPATCH && (declared.flags & TYPEFLAG_FDUAL) == 0;
  const char16_t* marshaler = dispatchOnly ? kDispatchMarshaler : kTypeLibraryMarshaler;
  for (DWORD i = 0;; ++i) {
    char16_t subKey[kKeyCapacity];
    DWORD length = kKeyCapacity;
    const LSTATUS status = plat::RegEnumKeyExW(record, i, subKey, &length, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) return true;
    if (status != ERROR_SUCCESS || !SubKeyHoldsOnlyWritten(record, subKey, marshaler, libraryText)) return false;
  }
}

// Whether a record's TypeLib subkey names the library.
bool NamesTheLibrary(HKEY record, const char16_t* libraryText) {
  plat::UniqueKey key;
  if (plat::RegOpenKeyExW(record, kLibraryKey, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) return false;
  char16_t owner[kGuidTextCapacity + 1];
  DWORD type = REG_NONE;
  DWORD bytes = sizeof owner - sizeof(char16_t);
  if (plat::RegQueryValueExW(key.get(), nullptr, &type, owner, &bytes) != ERROR_SUCCESS || type != REG_SZ) return false;
  owner[bytes / sizeof(char16_t)] = u'\0';
  return SameName(owner, libraryText);
}

enum class Owner { None, Product, Other };

// Whose the system's record of a declared interface is: nobody's when there
// is none; the product's when it names the product's library, or holds
// nothing but what registering that library writes; anyone else's otherwise,
// a record without a TypeLib subkey included (the system's own interfaces
// are recorded so).
Owner InterfaceOwner(ITypeLib* library, const DeclaredType& declared, const char16_t* libraryText) {
  char16_t keyName[kKeyCapacity];
  if (!InterfaceKeyName(declared.id, keyName)) return Owner::Other;  // what cannot be looked at counts as another's
  plat::UniqueKey record;
  const LSTATUS opened =
      plat::RegOpenKeyExW(HKEY_CLASSES_ROOT, keyName, 0, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, record.put());
  if (opened == ERROR_FILE_NOT_FOUND) return Owner::None;
  if (opened != ERROR_SUCCESS) return Owner::Other;
  if (NamesTheLibrary(record.get(), libraryText)) return Owner::Product;
  return HoldsOnlyTheLibrarysRecord(record.get(), library, declared, libraryText) ? Owner::Product : Owner::Other;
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
    DeclaredType declared{i, {}, TKIND_ENUM, 0};
    if (plat::GetTypeInfoAttr(library, i, &declared.id, &declared.kind, &declared.flags) < 0)
      return u"its types cannot be read";
    if (SystemRegistersInterface(declared.kind, declared.flags) &&
        InterfaceOwner(library, declared, libraryText) == Owner::Other)
      return u"it declares an interface of another type library";
  }
  return nullptr;
}

void DeleteOwnInterfaces(ITypeLib* library, const char16_t* libraryText) {
  const UINT count = plat::GetTypeInfoCount(library);
  for (UINT i = 0; i < count; ++i) {
    DeclaredType declared{i, {}, TKIND_ENUM, 0};
    char16_t keyName[kKeyCapacity];
    if (plat::GetTypeInfoAttr(library, i, &declared.id, &declared.kind, &declared.flags) < 0 ||
        !SystemRegistersInterface(declared.kind, declared.flags) ||
        InterfaceOwner(library, declared, libraryText) != Owner::Product || !InterfaceKeyName(declared.id, keyName))
      continue;
    DeleteLoggedKeyTree(HKEY_CLASSES_ROOT, keyName);
  }
}
