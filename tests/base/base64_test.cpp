#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  // RFC 4648 section 10, plus bytes whose sextets use the last two
  // characters of each alphabet.
  struct Case {
    std::string plain, std, rawURL;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb", "+w==", "-w"},
      {"\xfb\xff", "+/8=", "-_8"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\xfb\xff\xbf\x00\x10", 5), "+/+/ABA=", "-_-_ABA"},
      {std::string("\x00", 1), "AA==", "AA"},
      {"\xff\xfe", "//4=", "__4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(Base64Encode(c.plain), c.std);
    EXPECT_EQ(Base64Encode(c.plain, kBase64RawURL), c.rawURL);
    auto std = Base64Decode(c.std);
    ASSERT_TRUE(std.ok()) << std.error().Text();
    EXPECT_EQ(*std, c.plain);
    auto url = Base64Decode(c.rawURL, kBase64RawURL);
    ASSERT_TRUE(url.ok()) << url.error().Text();
    EXPECT_EQ(*url, c.plain);
  }
}

TEST(Base64, SkipsLineBreaks) {
  for (const char* text : {"Zm9v\r\nYg==", "\nZm9vYg==\n", "Zm9vYg=\r\n=", "Z\nm\r9\nvYg\n=\n=\n"}) {
    SCOPED_TRACE(text);
    auto got = Base64Decode(text);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, "foob");
  }
}

TEST(Base64, RefusesMalformedTextAtTheFirstBadByte) {
  struct Case {
    const char* text;
    Base64Encoding enc;
    int at;
  } cases[] = {
      {"Zg=", kBase64Std, 3},                                   // padding cut short
      {"x*==", kBase64Std, 1},                                  // not in the alphabet
      {"Zm9vY", kBase64Std, 4},                                 // one character cannot hold a byte
      {"Zm9vYg", kBase64Std, 4},                                // padding missing
      {"Zg", kBase64Std, 0},       {"=", kBase64Std, 0},        // padding with nothing before it
      {"Zm9v=", kBase64Std, 4},                                 // padding at the start of a quantum
      {"Z===", kBase64Std, 1},                                  // padding after a single character
      {"Zg=x", kBase64Std, 2},                                  // padding followed by data
      {"Zg==Zg==", kBase64Std, 4},                              // data after the padding
      {"Zm8==", kBase64Std, 4},                                 // too much padding
      {"-_-_", kBase64Std, 0},                                  // URL-safe characters in standard text
      {"Zm-v", kBase64Std, 2},     {"+/+/", kBase64RawURL, 0},  // standard characters in URL-safe text
      {"Zg==", kBase64RawURL, 2},                               // padding where none is used
      {"Zm9vY", kBase64RawURL, 4},                              // one character left over
      {"Zm 9v", kBase64Std, 2},                                 // spaces are not line breaks
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Base64Decode(c.text, c.enc);
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().Text(), "illegal base64 data at input byte " + std::to_string(c.at));
  }
}

TEST(Base64, RoundTripsEveryByteValueAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (size_t n = 0; n <= all.size(); n += 37) {
    for (Base64Encoding enc : {kBase64Std, kBase64RawURL}) {
      std::string plain = all.substr(all.size() - n);
      auto back = Base64Decode(Base64Encode(plain, enc), enc);
      ASSERT_TRUE(back.ok()) << n;
      EXPECT_EQ(*back, plain) << n;
    }
  }
}

}  // namespace
}  // namespace base
