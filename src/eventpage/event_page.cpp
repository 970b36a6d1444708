#include "eventpage/event_page.h"

#include <cstdint>

#include "common/setup_log.h"
#include "common/strings.h"
#include "platform/api.h"
#include "settings/product_values.h"

namespace {

constexpr const char16_t* kPageTemplate =
    u"%s/index.php?option=com_chronocontact&chronoformname=event_write&product_id=%i&event_id=%s"
    u"&event_type=INSTALL_NEW&version=%s";
constexpr int kProductNumber = 1;
constexpr const char16_t* kVersionText = u"13.17";

bool Unreserved(char32_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'.' ||
         c == u'_' || c == u'~';
}

// Next code point of UTF-16 text; an unpaired surrogate reads as U+FFFD.
char32_t NextCodePoint(const char16_t*& p) {
  char32_t c = *p++;
  if (c >= 0xD800 && c < 0xDC00 && *p >= 0xDC00 && *p < 0xE000) return 0x10000 + ((c - 0xD800) << 10) + (*p++ - 0xDC00);
  if (c >= 0xD800 && c < 0xE000) return 0xFFFD;
  return c;
}

// Percent-encodes text into out; false when it does not fit.
bool PercentEncode(const char16_t* text, char16_t* out, std::size_t capacity) {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  std::size_t used = 0;
  auto put = [&](char16_t c) {
    if (used + 1 >= capacity) return false;
    out[used++] = c;
    return true;
  };
  for (const char16_t* p = text; *p != u'\0';) {
    char32_t c = NextCodePoint(p);
    if (Unreserved(c)) {
      if (!put(static_cast<char16_t>(c))) return false;
      continue;
    }
    unsigned char bytes[4];
    int count = 0;
    if (c < 0x80) {
      bytes[count++] = static_cast<unsigned char>(c);
    } else if (c < 0x800) {
      bytes[count++] = static_cast<unsigned char>(0xC0 | (c >> 6));
      bytes[count++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      bytes[count++] = static_cast<unsigned char>(0xE0 | (c >> 12));
      bytes[count++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      bytes[count++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    } else {
      bytes[count++] = static_cast<unsigned char>(0xF0 | (c >> 18));
      bytes[count++] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
      bytes[count++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      bytes[count++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    }
    for (int i = 0; i < count; ++i)
      if (!put(u'%') || !put(kHex[bytes[i] >> 4]) || !put(kHex[bytes[i] & 0xF])) return false;
  }
  out[used] = u'\0';
  return true;
}

}  // namespace

bool ComposeEventPageAddress(char16_t (&address)[kEventPageAddressCapacity], const char16_t* origin,
                             const char16_t* eventId) {
  char16_t encodedId[kEventPageAddressCapacity];
  if (!PercentEncode(eventId, encodedId, kEventPageAddressCapacity)) encodedId[0] = u'\0';
  if (StringPrintf(address, kEventPageAddressCapacity, kPageTemplate, origin, kProductNumber, encodedId,
                   kVersionText) == S_OK)
    return true;
  if (encodedId[0] != u'\0' && StringPrintf(address, kEventPageAddressCapacity, kPageTemplate, origin, kProductNumber,
                                            u"", kVersionText) == S_OK)
    return true;
  address[0] = u'\0';
  return false;
}

void OpenUrl(const char16_t* address) {
  HINSTANCE result = plat::ShellExecuteW(nullptr, u"open", address, nullptr, nullptr, SW_SHOWNORMAL);
  // Values above 32 mean the shell opened it.
  const auto code = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(result));
  Log(u"ShellExecuteW open %s: %lu (%s)", address, code, code > 32 ? u"opened" : u"failed");
}

void OpenInstallEventPage() {
  EnsureEventId();
  const EventId id = ReadEventId();
  Log(u"EventID used: \"%s\"", id.text);
  char16_t address[kEventPageAddressCapacity];
  if (ComposeEventPageAddress(address, EventPageOrigin, id.text))
    OpenUrl(address);
  else
    Log(u"install event page address does not fit %u characters: not opened",
        static_cast<unsigned>(kEventPageAddressCapacity));
  LogExitCode(0);
  plat::Exit(0);
}
