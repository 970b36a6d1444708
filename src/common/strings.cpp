#include "common/strings.h"

namespace {

bool CapacityValid(std::size_t capacity) { return capacity != 0 && capacity <= STRSAFE_MAX_CCH; }

// Appends into dest[*used..capacity-1), always leaving room for the NUL.
// Returns false once something did not fit.
struct Writer {
  char16_t* dest;
  std::size_t capacity;
  std::size_t used = 0;
  bool truncated = false;

  void Put(char16_t c) {
    if (used + 1 < capacity) {
      dest[used++] = c;
    } else {
      truncated = true;
    }
  }
  void Finish() { dest[used] = u'\0'; }
};

void PutNumber(Writer& out, unsigned long long value, unsigned base, bool upper, bool negative, std::size_t width,
               bool zeroPad) {
  char16_t digits[24];
  std::size_t count = 0;
  const char16_t* set = upper ? u"0123456789ABCDEF" : u"0123456789abcdef";
  do {
    digits[count++] = set[value % base];
    value /= base;
  } while (value != 0);
  std::size_t length = count + (negative ? 1 : 0);
  if (!zeroPad)
    for (std::size_t i = length; i < width; ++i) out.Put(u' ');
  if (negative) out.Put(u'-');
  if (zeroPad)
    for (std::size_t i = length; i < width; ++i) out.Put(u'0');
  while (count != 0) out.Put(digits[--count]);
}

}  // namespace

HRESULT StringLength(const char16_t* text, std::size_t maxChars, std::size_t* length) {
  std::size_t n = 0;
  bool valid = text != nullptr && CapacityValid(maxChars);
  if (valid) {
    while (n < maxChars && text[n] != u'\0') ++n;
    valid = n < maxChars;
  }
  if (length != nullptr) *length = valid ? n : 0;
  return valid ? S_OK : E_INVALIDARG;
}

HRESULT StringCopy(char16_t* dest, std::size_t capacity, const char16_t* source) {
  if (!CapacityValid(capacity)) {
    if (capacity != 0) dest[0] = u'\0';
    return E_INVALIDARG;
  }
  Writer out{dest, capacity};
  for (const char16_t* s = source; *s != u'\0' && !out.truncated; ++s) out.Put(*s);
  out.Finish();
  return out.truncated ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

HRESULT StringCat(char16_t* dest, std::size_t capacity, const char16_t* source) {
  std::size_t used = 0;
  if (StringLength(dest, capacity, &used) != S_OK) return E_INVALIDARG;
  return StringCopy(dest + used, capacity - used, source);
}

HRESULT StringPrintfArgs(char16_t* dest, std::size_t capacity, const char16_t* format,
                         std::initializer_list<FormatArg> args) {
  return StringPrintfList(dest, capacity, format, args.begin(), args.size());
}

HRESULT StringPrintfList(char16_t* dest, std::size_t capacity, const char16_t* format, const FormatArg* args,
                         std::size_t count) {
  if (!CapacityValid(capacity)) {
    if (capacity != 0) dest[0] = u'\0';
    return E_INVALIDARG;
  }
  Writer out{dest, capacity};
  const FormatArg* next = args;
  const FormatArg* const end = args + count;
  for (const char16_t* f = format; *f != u'\0'; ++f) {
    if (*f != u'%') {
      out.Put(*f);
      continue;
    }
    ++f;
    if (*f == u'%') {
      out.Put(u'%');
      continue;
    }
    bool zeroPad = false;
    if (*f == u'0') {
      zeroPad = true;
      ++f;
    }
    std::size_t width = 0;
    while (*f >= u'0' && *f <= u'9') width = width * 10 + static_cast<std::size_t>(*f++ - u'0');
    while (*f == u'l') ++f;
    if (next == end || *f == u'\0') {
      out.Finish();
      return E_INVALIDARG;
    }
    const FormatArg& arg = *next++;
    switch (*f) {
      case u's':
        for (const char16_t* s = arg.kind == FormatArg::Kind::Text && arg.text ? arg.text : u"(null)"; *s; ++s)
          out.Put(*s);
        break;
      case u'i':
      case u'd': {
        auto value = static_cast<long long>(arg.number);
        bool negative = arg.kind == FormatArg::Kind::Signed && value < 0;
        unsigned long long magnitude = negative ? 0ull - arg.number : arg.number;
        PutNumber(out, magnitude, 10, false, negative, width, zeroPad);
        break;
      }
      case u'u':
        PutNumber(out, arg.number & 0xFFFFFFFFull, 10, false, false, width, zeroPad);
        break;
      case u'x':
      case u'X':
        PutNumber(out, arg.number & 0xFFFFFFFFull, 16, *f == u'X', false, width, zeroPad);
        break;
      default:
        out.Finish();
        return E_INVALIDARG;
    }
  }
  out.Finish();
  return out.truncated ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

std::size_t TextLength(const char16_t* text) {
  std::size_t n = 0;
  while (text[n] != u'\0') ++n;
  return n;
}

bool TextStartsWith(const char16_t* text, const char16_t* prefix) {
  while (*prefix != u'\0' && *text == *prefix) ++text, ++prefix;
  return *prefix == u'\0';
}

bool TextEqual(const char16_t* a, const char16_t* b) {
  while (*a != u'\0' && *a == *b) ++a, ++b;
  return *a == *b;
}
