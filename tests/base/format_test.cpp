#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/strings.h"

namespace base {
namespace {

TEST(Quote, MatchesGoStrconvQuote) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl\r", "\"tab\\there\\nnl\\r\""},
      {"\a\b\f\v", "\"\\a\\b\\f\\v\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x1b[0m", "\"\\x1b[0m\""},
      {"\x7f", "\"\\x7f\""},
      {"型号描述", "\"型号描述\""},             // printable Unicode kept
      {"\xC2\xA0", "\"\\u00a0\""},              // no-break space is not printable
      {"\xE3\x80\x80", "\"\\u3000\""},          // ideographic space
      {"\xE2\x80\x8B", "\"\\u200b\""},          // zero-width space (format)
      {"\xEF\xBB\xBF", "\"\\ufeff\""},          // byte order mark
      {"\xF3\xB0\x80\x80", "\"\\U000f0000\""},  // supplementary private use
      {"\xF0\x9F\x98\x80", "\"😀\""},            // emoji is a symbol
      {"bad\xff", "\"bad\\xff\""},              // invalid UTF-8 byte
      {"\xE4\xB8", "\"\\xe4\\xb8\""},           // truncated sequence
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},     // a real U+FFFD is printable
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Sprintf, Verbs) {
  struct Case {
    std::string got;
    std::string want;
  };
  Error err = Error::New("boom");
  const Case cases[] = {
      {Sprintf("%d", 42), "42"},
      {Sprintf("%d", -7), "-7"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%X", 255), "FF"},
      {Sprintf("%02X", 5), "05"},
      {Sprintf("%02X", 0x1AB), "1AB"},
      {Sprintf("%08X", 0x1234u), "00001234"},
      {Sprintf("%#x", 40), "0x28"},
      {Sprintf("%x", -1), "-1"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%s and %v", "text", std::string("more")), "text and more"},
      {Sprintf("%q", "a b"), "\"a b\""},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%v", 0.5), "0.5"},
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 123456.0), "123456"},
      {Sprintf("%v", 1e-5), "1e-05"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 2.0), "2"},
      {Sprintf("%v", -1.25), "-1.25"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%w", err), "boom"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%x", std::string("\x01\xab")), "01ab"},
      {Sprintf("%X", std::string("\x01\xab")), "01AB"},
      {Sprintf("% X", std::string("\x01\xab")), "01 AB"},
      {Sprintf("%-4s|", "ab"), "ab  |"},
      {Sprintf("%4s|", "中文"), "  中文|"},
      {Sprintf("%c", 0x4E2D), "中"},
      // Mistakes are visible in the output, as in Go.
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%t", 1), "%!t(int=1)"},
      {Sprintf("a", 1), "a%!(EXTRA int=1)"},
      {Sprintf("end %"), "end %!(NOVERB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatFloatG, SpecialValues) {
  EXPECT_EQ(FormatFloatG(0.0), "0");
  EXPECT_EQ(FormatFloatG(-0.0), "-0");
  EXPECT_EQ(FormatFloatG(std::nan("")), "NaN");
  EXPECT_EQ(FormatFloatG(INFINITY), "+Inf");
  EXPECT_EQ(FormatFloatG(-INFINITY), "-Inf");
  EXPECT_EQ(FormatFloatG(0.1), "0.1");
  EXPECT_EQ(FormatFloatG(1234567.0), "1.234567e+06");
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  0x28\t", "0x28"}, {"\xE3\x80\x80名称\xC2\xA0", "名称"},  // ideographic and no-break space
      {"a b", "a b"},       {"\xff x ", "\xff x"},                 // an invalid byte is not space
      {" \n ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  std::string out;
  AppendRune(out, 0x4E2D);
  AppendRune(out, 0x1F600);
  EXPECT_EQ(out, "中😀");
}

TEST(ToValidUTF8, ReplacesEveryInvalidByteAndKeepsTheRest) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ASCII", "plain ASCII"},
      {"名称 😀", "名称 😀"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                                          // a real U+FFFD stays one character
      {"{\"a\":\"\xfc\"}", "{\"a\":\"\xEF\xBF\xBD\"}"},                          // the byte a BLE request carried
      {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // one replacement per byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"ab\xE4\xB8", "ab\xEF\xBF\xBD\xEF\xBF\xBD"},                              // cut in the middle of a character
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(ToValidUTF8(c.in), c.want);
    EXPECT_TRUE(ValidUTF8(ToValidUTF8(c.in)));
    EXPECT_EQ(ValidUTF8(c.in), c.in == c.want);
  }
}

TEST(Strings, ASCIICaseLeavesOtherBytesAlone) {
  EXPECT_EQ(ToLowerASCII("AbC-09_Z\xC3\x84"), "abc-09_z\xC3\x84");  // Ä stays as it is
  EXPECT_EQ(ToUpperASCII("r7:left@5"), "R7:LEFT@5");
  EXPECT_EQ(ToLowerASCII('Q'), 'q');
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"Connection", "connection", true}, {"CLOSE", "close", true}, {"", "", true},
      {"close", "closed", false},         {"@", "`", false},        {"[", "{", false},
      {"\xC3\x84", "\xC3\xA4", false},  // only ASCII letters fold
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.want) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace base
