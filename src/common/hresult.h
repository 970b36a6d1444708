#pragma once

#include "platform/win.h"

// The HRESULT of a Win32 result: success and negative values pass unchanged,
// any other code becomes a failure of the Win32 facility.
constexpr HRESULT HResultFromWin32(LONG result) {
  return result <= 0 ? static_cast<HRESULT>(result)
                     : static_cast<HRESULT>(0x80070000u | (static_cast<DWORD>(result) & 0xFFFFu));
}
