// Any event ID text: the address keeps the page's six parameters, in order,
// with the ID carried only as unreserved characters and %XX escapes.
#include "eventpage/event_page.h"
#include "fuzz_input.h"

namespace {

bool Hex(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'); }
bool Unreserved(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'-' || c == u'.' ||
         c == u'_' || c == u'~';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::u16string id = TextFrom(data, size);
  char16_t address[kEventPageAddressCapacity];
  FUZZ_CHECK(ComposeEventPageAddress(address, EventPageOrigin, id.c_str()));
  const std::u16string text(address);
  const std::u16string origin(EventPageOrigin);
  FUZZ_CHECK(text.compare(0, origin.size(), origin) == 0);
  FUZZ_CHECK(text.size() < kEventPageAddressCapacity);

  const std::u16string before = u"&product_id=1&event_id=";
  const std::u16string after = u"&event_type=INSTALL_NEW&version=13.17";
  const std::size_t start = text.find(before);
  FUZZ_CHECK(start != std::u16string::npos);
  FUZZ_CHECK(text.size() >= after.size() && text.compare(text.size() - after.size(), after.size(), after) == 0);
  const std::size_t from = start + before.size();
  const std::size_t to = text.size() - after.size();
  FUZZ_CHECK(from <= to);
  for (std::size_t i = from; i < to; ++i) {
    if (text[i] == u'%') {
      FUZZ_CHECK(i + 2 < to && Hex(text[i + 1]) && Hex(text[i + 2]));
      i += 2;
    } else {
      FUZZ_CHECK(Unreserved(text[i]));
    }
  }
  return 0;
}
