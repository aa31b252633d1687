/*
 * Tests the decoding of the first character of a string from UTF-8. The result pairs a code point
 * with the number of bytes used, and a length of 0 means that no well-formed character starts
 * there. A table covers the limits of each sequence length and the ways to be malformed; a loop
 * then tries each byte value alone.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrel::text {
namespace {

TEST(DecodeUtf8Test, WellFormedAndMalformedSequences) {
  using namespace std::string_literals;
  struct Case {
    const char* label;
    std::string in;
    char32_t codePoint;  // when length > 0
    std::size_t length;  // 0: not well-formed
  };
  // Neighbouring rows pin the limits: ed 9f bf is U+D7FF and accepted, while ed a0 80 would be
  // U+D800, a surrogate, and is refused. Likewise f4 8f bf bf is the last code point and f4 90 80
  // 80 lies just beyond it. The NUL row needs the s suffix, or its string would be empty.
  const Case cases[] = {
      {"empty", "", 0, 0},
      {"ASCII letter, the rest ignored", "ab", 'a', 1},
      {"NUL", "\0x"s, 0, 1},
      {"DEL", "\x7f", 0x7F, 1},
      {"smallest two-byte", "\xc2\x80", 0x80, 2},
      {"two-byte", "\xc3\xa9", 0xE9, 2},
      {"largest two-byte", "\xdf\xbf", 0x7FF, 2},
      {"smallest three-byte", "\xe0\xa0\x80", 0x800, 3},
      {"euro sign", "\xe2\x82\xac", 0x20AC, 3},
      {"line separator", "\xe2\x80\xa8", 0x2028, 3},
      {"last before the surrogates", "\xed\x9f\xbf", 0xD7FF, 3},
      {"first after the surrogates", "\xee\x80\x80", 0xE000, 3},
      {"largest three-byte", "\xef\xbf\xbf", 0xFFFF, 3},
      {"smallest four-byte", "\xf0\x90\x80\x80", 0x10000, 4},
      {"train", "\xf0\x9f\x9a\x86", 0x1F686, 4},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"lone continuation byte", "\x80", 0, 0},
      {"last continuation byte", "\xbf", 0, 0},
      {"two-byte lead cut short", "\xc3", 0, 0},
      {"three-byte lead cut short", "\xe2\x82", 0, 0},
      {"four-byte lead cut short", "\xf0\x9f\x9a", 0, 0},
      {"lead followed by ASCII", "\xc3" "a", 0, 0},
      {"three-byte lead, ASCII third", "\xe2\x82" "a", 0, 0},
      {"overlong two-byte C0", "\xc0\xaf", 0, 0},
      {"overlong two-byte C1", "\xc1\xbf", 0, 0},
      {"overlong three-byte", "\xe0\x80\xaf", 0, 0},
      {"overlong four-byte", "\xf0\x80\x80\xaf", 0, 0},
      {"first surrogate", "\xed\xa0\x80", 0, 0},
      {"last surrogate", "\xed\xbf\xbf", 0, 0},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", 0, 0},
      {"lead F5", "\xf5\x80\x80\x80", 0, 0},
      {"lead F8", "\xf8\x88\x80\x80\x80", 0, 0},
      {"FE", "\xfe", 0, 0},
      {"FF", "\xff", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Utf8Char got = DecodeUtf8(c.in);
    EXPECT_EQ(got.length, c.length);
    // The code point is compared only for well-formed input; what it holds after a failure is left
    // open.
    if (c.length > 0) {
      EXPECT_EQ(got.codePoint, c.codePoint);
    }
  }
}

// Every byte value as the start of a string: ASCII decodes as itself, no
// other single byte is a whole character.
TEST(DecodeUtf8Test, SingleBytes) {
  for (int b = 0; b < 256; ++b) {
    // Built with a count of 1, so byte 0 gives a string holding one NUL, not an empty one.
    const std::string in(1, static_cast<char>(b));
    const Utf8Char got = DecodeUtf8(in);
    if (b < 0x80) {
      EXPECT_EQ(got.length, 1u) << b;
      EXPECT_EQ(got.codePoint, static_cast<char32_t>(b)) << b;
    } else {
      EXPECT_EQ(got.length, 0u) << b;
    }
  }
}

}  // namespace
}  // namespace kestrel::text
