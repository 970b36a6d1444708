// The install event page: the maker's page that records this installation,
// opened in the default browser with the installation's event ID.
#pragma once

#include <cstddef>

#include "platform/win.h"

inline constexpr std::size_t kEventPageAddressCapacity = 1024;

// Ensures an event ID, opens the page, and ends the process with status 0.
[[noreturn]] void OpenInstallEventPage();
// Hands the address to the shell's "open" verb; the result is not looked at.
void OpenUrl(const char16_t* address);
