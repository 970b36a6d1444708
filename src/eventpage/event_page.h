// The install event page: the maker's page that records this installation,
// opened in the default browser with the installation's event ID.
#pragma once

#include <cstddef>

#include "platform/win.h"

inline constexpr std::size_t kEventPageAddressCapacity = 1024;

// Secure web origin of the maker's site, set when the project is configured.
inline constexpr const char16_t* EventPageOrigin = CORV_EVENT_PAGE_ORIGIN;

// The page's address for this origin and event ID. The ID is percent-encoded
// (its UTF-8 bytes outside letters, digits, "-", ".", "_" and "~"), so no
// ID can add or change the page's parameters. An ID whose encoded form does
// not fit is left out, as when there is none. False only when the origin
// itself leaves no room for the address; the buffer then holds the empty string.
bool ComposeEventPageAddress(char16_t (&address)[kEventPageAddressCapacity], const char16_t* origin,
                             const char16_t* eventId);

// Ensures an event ID, opens the page, and ends the process with status 0.
[[noreturn]] void OpenInstallEventPage();
// Hands the address to the shell's "open" verb; the result is not looked at.
void OpenUrl(const char16_t* address);
