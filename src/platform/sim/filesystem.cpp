#include "platform/api.h"
#include "platform/sim/sim.h"

namespace plat {

BOOL MoveFileExW(const char16_t*, const char16_t*, DWORD) {
  sim::machine().lastError = ERROR_PATH_NOT_FOUND;
  return 0;
}
BOOL DeleteFileW(const char16_t*) {
  sim::machine().lastError = ERROR_PATH_NOT_FOUND;
  return 0;
}
DWORD GetFileAttributesW(const char16_t*) {
  sim::machine().lastError = ERROR_PATH_NOT_FOUND;
  return INVALID_FILE_ATTRIBUTES;
}
DWORD RmStartSession(DWORD*, DWORD, char16_t*) { return ERROR_ACCESS_DENIED; }
DWORD RmRegisterResources(DWORD, UINT, const char16_t**, UINT, RM_UNIQUE_PROCESS*, UINT, const char16_t**) {
  return ERROR_INVALID_HANDLE;
}
DWORD RmGetList(DWORD, UINT*, UINT*, RM_PROCESS_INFO*, DWORD*) { return ERROR_INVALID_HANDLE; }
DWORD RmShutdown(DWORD, ULONG) { return ERROR_INVALID_HANDLE; }
DWORD RmRestart(DWORD, DWORD) { return ERROR_INVALID_HANDLE; }
DWORD RmEndSession(DWORD) { return ERROR_INVALID_HANDLE; }

}  // namespace plat
