#include "platform/api.h"
#include "platform/sim/sim.h"

namespace plat {

HRESULT LoadTypeLibEx(const char16_t*, REGKIND, ITypeLib** typeLib) {
  *typeLib = nullptr;
  return TYPE_E_CANTLOADLIBRARY;
}
ULONG ReleaseTypeLib(ITypeLib*) { return 0; }
HRESULT UnRegisterTypeLib(const GUID&, WORD, WORD, LCID, SYSKIND) { return TYPE_E_REGISTRYACCESS; }

}  // namespace plat
