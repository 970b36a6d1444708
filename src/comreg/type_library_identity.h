// Whether a type library file is the product's to hand the system: its
// identity and version, and the interfaces it declares that the system
// records under HKEY_CLASSES_ROOT\Interface. Registering a library over
// another's interface would rewire that interface; unregistering it would
// delete it.
#pragma once

#include "platform/win.h"

// The one version of the product's type library that the tool registers.
inline constexpr WORD kTypeLibraryMajor = 1;
inline constexpr WORD kTypeLibraryMinor = 0;

// Why a loaded library is not the product's to register or unregister, or
// nullptr when it is: the product's identifier and version, and no
// interface that the system records for another library.
const char16_t* WhyNotTheProductsLibrary(ITypeLib* library, const GUID& libraryId, const char16_t* libraryText);

// The product's own interface keys, for when the system cannot be trusted
// to remove them: those the library declares whose record names the product.
void DeleteOwnInterfaces(ITypeLib* library, const char16_t* libraryText);
