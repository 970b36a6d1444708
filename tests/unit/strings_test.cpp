#include "common/strings.h"

#include <gtest/gtest.h>

#include <string>

#include "common/hresult.h"

namespace {

TEST(BoundedStrings, CopyFitsExactlyOrIsCutAndTerminated) {
  char16_t buffer[6];
  EXPECT_EQ(StringCopy(buffer, 6, u"abcde"), S_OK);
  EXPECT_EQ(std::u16string(buffer), u"abcde");
  EXPECT_EQ(StringCopy(buffer, 6, u"abcdef"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(buffer), u"abcde");
  EXPECT_EQ(StringCopy(buffer, 1, u"x"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(buffer[0], u'\0');
}

TEST(BoundedStrings, InvalidCapacitiesAreRefused) {
  char16_t buffer[4] = {u'q', u'q', u'q', u'\0'};
  std::size_t length = 7;
  EXPECT_EQ(StringCopy(buffer, 0, u"a"), E_INVALIDARG);
  EXPECT_EQ(buffer[0], u'q');  // a zero capacity writes nothing
  EXPECT_EQ(StringCat(buffer, 0, u"a"), E_INVALIDARG);
  EXPECT_EQ(StringPrintf(buffer, 0, u"%s", u"a"), E_INVALIDARG);
  EXPECT_EQ(StringLength(u"abc", 0, &length), E_INVALIDARG);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(StringLength(u"abc", STRSAFE_MAX_CCH + 1, &length), E_INVALIDARG);
  EXPECT_EQ(StringLength(u"abc", 3, &length), E_INVALIDARG);  // no NUL within 3
  EXPECT_EQ(StringLength(u"abc", 4, &length), S_OK);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(StringLength(nullptr, 4, &length), E_INVALIDARG);
}

TEST(BoundedStrings, CatAppendsAndCuts) {
  char16_t buffer[8];
  StringCopy(buffer, 8, u"abc");
  EXPECT_EQ(StringCat(buffer, 8, u"\\d"), S_OK);
  EXPECT_EQ(std::u16string(buffer), u"abc\\d");
  EXPECT_EQ(StringCat(buffer, 8, u"efgh"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(buffer), u"abc\\def");
  char16_t unterminated[3] = {u'a', u'b', u'c'};
  EXPECT_EQ(StringCat(unterminated, 3, u"x"), E_INVALIDARG);
}

TEST(BoundedStrings, PrintfConversions) {
  char16_t buffer[64];
  EXPECT_EQ(StringPrintf(buffer, 64, u"%s\\program\\%s", u"C:\\App", u"corvcore.dll"), S_OK);
  EXPECT_EQ(std::u16string(buffer), u"C:\\App\\program\\corvcore.dll");
  EXPECT_EQ(StringPrintf(buffer, 64, u"DllRegisterServer(new) 0x%08X\n", E_FAIL), S_OK);
  EXPECT_EQ(std::u16string(buffer), u"DllRegisterServer(new) 0x80004005\n");
  EXPECT_EQ(StringPrintf(buffer, 64, u"0x%08X", S_OK), S_OK);
  EXPECT_EQ(std::u16string(buffer), u"0x00000000");
  EXPECT_EQ(StringPrintf(buffer, 64, u"failed: %lu", 4294967295ul), S_OK);
  EXPECT_EQ(std::u16string(buffer), u"failed: 4294967295");
  EXPECT_EQ(StringPrintf(buffer, 64, u"id=%i&%s%%", 1, u""), S_OK);
  EXPECT_EQ(std::u16string(buffer), u"id=1&%");
  EXPECT_EQ(StringPrintf(buffer, 64, u"%d", -42), S_OK);
  EXPECT_EQ(std::u16string(buffer), u"-42");
  EXPECT_EQ(StringPrintf(buffer, 5, u"%s", u"abcdef"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::u16string(buffer), u"abcd");
  EXPECT_EQ(StringPrintf(buffer, 64, u"%s %s", u"one"), E_INVALIDARG);  // too few arguments
}

TEST(HResult, OfWin32Results) {
  EXPECT_EQ(HResultFromWin32(0), S_OK);
  EXPECT_EQ(HResultFromWin32(5), HRESULT(0x80070005));
  EXPECT_EQ(HResultFromWin32(0x12345), HRESULT(0x80072345));
  EXPECT_EQ(HResultFromWin32(-7), -7);
}

TEST(Text, CaseFoldingComparesAsWindowsNamesDo) {
  EXPECT_TRUE(TextEqualNoCase(u"Software\\CLASSES", u"software\\classes"));
  EXPECT_TRUE(TextEqualNoCase(u"\u00e9t\u00e9", u"\u00c9T\u00c9"));
  EXPECT_TRUE(
      TextEqualNoCase(u"\u0142\u00f3d\u017a \u00ff", u"\u0141\u00d3D\u0179 \u0178"));  // Extended-A, both pair parities
  EXPECT_TRUE(TextEqualNoCase(u"\u03b1\u03c2\u03c9", u"\u0391\u03a3\u03a9"));          // Greek, final sigma
  EXPECT_TRUE(TextEqualNoCase(u"\u043f\u0440\u0438\u0451\u043c", u"\u041f\u0420\u0418\u0401\u041c"));  // Cyrillic
  EXPECT_FALSE(TextEqualNoCase(u"\u00f7", u"\u00d7"));  // division and multiplication signs are no pair
  EXPECT_FALSE(TextEqualNoCase(u"\u0131", u"I"));       // dotless i stays itself
  EXPECT_FALSE(TextEqualNoCase(u"abc", u"abcd"));
  EXPECT_FALSE(TextEqual(u"user", u"User"));
}

}  // namespace
