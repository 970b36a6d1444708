#include "common/strings.h"

#include <gtest/gtest.h>

#include <string>

#include "common/hresult.h"
#include "platform/api.h"
#include "platform/sim/sim.h"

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

TEST(Text, ExactComparison) {
  EXPECT_TRUE(TextEqual(u"user", u"user"));
  EXPECT_FALSE(TextEqual(u"user", u"User"));
  EXPECT_FALSE(TextEqual(u"user", u"users"));
  EXPECT_TRUE(TextStartsWith(u"--scope=user", u"--scope="));
  EXPECT_TRUE(TextStartsWith(u"--scope=", u"--scope="));
  EXPECT_FALSE(TextStartsWith(u"--scope", u"--scope=")) << "a shorter text stops at its NUL";
  EXPECT_FALSE(TextStartsWith(u"--Scope=user", u"--scope="));
}

// The simulated Windows' CompareStringOrdinal, which the tool's name
// comparisons rely on, with case ignored.
TEST(SimulatedNames, CompareAsTheSystemDoes) {
  struct Case {
    const char16_t* a;
    const char16_t* b;
    int result;
    const char* why;
  } cases[] = {
      {u"Software\\CLASSES", u"software\\classes", CSTR_EQUAL, "ASCII"},
      {u"\u00e9t\u00e9 \u00ff", u"\u00c9T\u00c9 \u0178", CSTR_EQUAL, "Latin-1, y with diaeresis"},
      {u"\u0142\u00f3d\u017a", u"\u0141\u00d3D\u0179", CSTR_EQUAL, "Extended-A, both pair parities"},
      {u"\u03b1\u03c3\u03c9\u03ac", u"\u0391\u03a3\u03a9\u0386", CSTR_EQUAL, "Greek, accented"},
      {u"\u043f\u0440\u0438\u0451\u043c", u"\u041f\u0420\u0418\u0401\u041c", CSTR_EQUAL, "Cyrillic"},
      {u"\u0561\u0562", u"\u0531\u0532", CSTR_EQUAL, "Armenian"},
      {u"\uff43\uff4f", u"\uff23\uff2f", CSTR_EQUAL, "full-width Latin"},
      {u"\u03c2", u"\u03c3", CSTR_GREATER_THAN, "final sigma is not sigma"},
      {u"\u03c2", u"\u03a3", CSTR_GREATER_THAN, "nor capital sigma"},
      {u"\u0131", u"I", CSTR_GREATER_THAN, "dotless i stays itself"},
      {u"\u017f", u"S", CSTR_GREATER_THAN, "long s stays itself"},
      {u"\u00f7", u"\u00d7", CSTR_GREATER_THAN, "division and multiplication signs are no pair"},
      {u"abc", u"ABCD", CSTR_LESS_THAN, "a prefix sorts first"},
      {u"[", u"a", CSTR_GREATER_THAN, "ordered by upper case: '[' after 'A'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    sim::Reset();
    EXPECT_EQ(plat::CompareStringOrdinal(c.a, -1, c.b, -1, 1), c.result);
  }
  EXPECT_EQ(plat::CompareStringOrdinal(u"abc", -1, u"ABC", -1, 0), CSTR_GREATER_THAN) << "case counts unless ignored";
  EXPECT_EQ(plat::CompareStringOrdinal(u"abcX", 3, u"ABCY", 3, 1), CSTR_EQUAL) << "counted, not to the NUL";
}

}  // namespace
