/*
 * Tests the writing of strings as quoted JSON literals in two escaping forms, compact and
 * script-safe. A table fixes the exact text for each kind of input, and a sweep moves one special
 * byte through short strings to catch gaps between the pieces scanned at once. Other tests feed
 * the output to an independent JSON parser and compare what comes back. The last one writes into a
 * raw buffer with guard bytes and expects the same text as the appending function gives.
 */
#include "text/json_string.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kestrel::text {
namespace {

constexpr JsonEscaping kBoth[] = {JsonEscaping::kCompact, JsonEscaping::kScriptSafe};

const char* Name(JsonEscaping e) { return e == JsonEscaping::kCompact ? "compact" : "script-safe"; }

std::string Quoted(std::string_view s, JsonEscaping escaping) {
  std::string out;
  AppendJsonString(out, s, escaping);
  return out;
}

TEST(AppendJsonStringTest, EscapingOfEachKind) {
  using namespace std::string_literals;
  struct Case {
    const char* label;
    // A std::string rather than a C string, so that the row of control characters can hold a NUL
    // byte.
    std::string in;
    std::string compact;
    std::string scriptSafe;
  };
  const Case cases[] = {
      {"plain", "2401", R"("2401")", R"("2401")"},
      {"empty", "", R"("")", R"("")"},
      {"long plain ASCII", std::string(70, 'x'), '"' + std::string(70, 'x') + '"', '"' + std::string(70, 'x') + '"'},
      {"html characters", "<a&b>", R"("\u003ca\u0026b\u003e")", R"("\u003ca\u0026b\u003e")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"newline, return, tab", "\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {"backspace and form feed", "\b\f", R"("\b\f")", R"("\u0008\u000c")"},
      {"other control characters", "\x01\x1f\x0b"s + '\0', R"("\u0001\u001f\u000b\u0000")",
       R"("\u0001\u001f\u000b\u0000")"},
      {"DEL and slash pass", "\x7f/", "\"\x7f/\"", "\"\x7f/\""},
      {"well-formed UTF-8 passes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x9a\x86", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x9a\x86\"",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x9a\x86\""},
      {"U+2028 and U+2029", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "\"a\xe2\x80\xa8" "b\xe2\x80\xa9\"", R"("a\u2028b\u2029")"},
      {"U+2027 and U+202A pass", "\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\"",
       "\"\xe2\x80\xa7\xe2\x80\xaa\""},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"truncated sequence at the end", "a\xe2\x82", R"("a\ufffd\ufffd")", R"("a\ufffd\ufffd")"},
      {"truncated sequence before ASCII", "\xf0\x9f\x9a<", R"("\ufffd\ufffd\ufffd\u003c")",
       R"("\ufffd\ufffd\ufffd\u003c")"},
      {"overlong encoding", "\xc0\xaf", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"overlong three-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"0xFF", "\xff<", R"("\ufffd\u003c")", R"("\ufffd\u003c")"},
      {"escape after a long plain run", std::string(20, 'a') + "\"\b", '"' + std::string(20, 'a') + R"(\"\b")",
       '"' + std::string(20, 'a') + R"(\"\u0008")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Quoted(c.in, JsonEscaping::kCompact), c.compact);
    EXPECT_EQ(Quoted(c.in, JsonEscaping::kScriptSafe), c.scriptSafe);
  }
}

// Existing content stays in front, and no separator is put between two literals: commas are the
// caller's job.
TEST(AppendJsonStringTest, AppendsToWhatIsThere) {
  for (JsonEscaping e : kBoth) {
    SCOPED_TRACE(Name(e));
    std::string out = "x:";
    AppendJsonString(out, "<", e);
    AppendJsonString(out, "y", e);
    EXPECT_EQ(out, R"(x:"\u003c""y")");
  }
}

// Short strings are checked in overlapping pieces of 4, 8 and 16 bytes: a byte
// that needs escaping is found at every position of every length.
TEST(AppendJsonStringTest, SpecialByteFoundAtEveryPosition) {
  // One expected text serves both forms, because they agree on these five bytes.
  struct Special {
    char byte;
    const char* escaped;
  };
  const Special specials[] = {{'<', "\\u003c"}, {'"', "\\\""}, {'\x1f', "\\u001f"}, {'\xff', "\\ufffd"}, {'&', "\\u0026"}};
  for (JsonEscaping e : kBoth) {
    for (const auto& special : specials) {
      for (std::size_t length = 1; length <= 40; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
          std::string in(length, 'a');
          in[at] = special.byte;
          const std::string want =
              '"' + std::string(at, 'a') + special.escaped + std::string(length - at - 1, 'a') + '"';
          // The cast through unsigned char makes the byte 0xff print as 255, not as -1 where char
          // is signed.
          ASSERT_EQ(Quoted(in, e), want) << Name(e) << ": byte " << int(static_cast<unsigned char>(special.byte))
                                          << " at " << at << " of " << length;
        }
      }
    }
  }
}

// Whatever bytes a string holds, the output parses as JSON and gives back the
// ASCII text unchanged, with each stray high byte as U+FFFD.
TEST(AppendJsonStringTest, EveryByteValueGivesValidJson) {
  std::string in;
  std::string want;
  // In rising order no lead byte is followed by a continuation byte: 0x80 to 0xBF come before the
  // leads, and 0xC2 is followed by 0xC3. So the 128 high bytes are all malformed, and each turns
  // into the three bytes of U+FFFD.
  for (int c = 0; c < 256; ++c) {
    in.push_back(static_cast<char>(c));
    if (c < 0x80) {
      want.push_back(static_cast<char>(c));
    } else {
      want += "\xef\xbf\xbd";
    }
  }
  for (JsonEscaping e : kBoth) {
    SCOPED_TRACE(Name(e));
    const std::string quoted = Quoted(in, e);
    EXPECT_EQ(quoted.find_first_of("<>&"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(quoted).get<std::string>(), want);
  }
}

// Valid UTF-8 comes back unchanged from a JSON parser.
TEST(AppendJsonStringTest, ValidTextSurvivesARoundTrip) {
  // The control character text starts with NUL, so its length of 6 is given explicitly; without it
  // the string would be empty.
  const std::string texts[] = {"plain",     "<>&\"\\/", std::string("\0\x01\x08\x0c\x1f\x7f", 6),
                               "\xe2\x82\xac \xf0\x9f\x9a\x86", "tab\there", "\xe2\x80\xa8\xe2\x80\xa9"};
  for (JsonEscaping e : kBoth) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(std::string(Name(e)) + ": " + text);
      EXPECT_EQ(nlohmann::json::parse(Quoted(text, e)).get<std::string>(), text);
    }
  }
}

// The output of the worst inputs fills the room MaxJsonStringLength promises
// and not a byte more.
TEST(WriteJsonStringTest, StaysWithinMaxLength) {
  // The control bytes show the growth: each becomes a six-character escape, so 33 of them give 33
  // * 6 + 2 = 200 characters with the quotes.
  const std::string inputs[] = {std::string(33, '\x01'), std::string(33, '\xff'), std::string(17, '<'),
                                "\xe2\x80\xa8\xe2\x80\xa8\xe2\x80\xa8", ""};
  for (JsonEscaping e : kBoth) {
    for (const std::string& in : inputs) {
      SCOPED_TRACE(std::string(Name(e)) + ", " + std::to_string(in.size()) + " bytes");
      const std::size_t room = MaxJsonStringLength(in.size());
      // The 16 extra bytes keep a small overrun inside the vector, where the check below can see
      // it.
      std::vector<char> buf(room + 16, '#');
      char* end = WriteJsonString(buf.data(), in, e);
      ASSERT_LE(static_cast<std::size_t>(end - buf.data()), room);
      EXPECT_EQ(std::string(buf.data(), end), Quoted(in, e));
      // The scan starts at the returned end, not at the end of the room, so even a stray write
      // within the promised room fails.
      for (std::size_t i = static_cast<std::size_t>(end - buf.data()); i < buf.size(); ++i) ASSERT_EQ(buf[i], '#') << i;
    }
  }
}

}  // namespace
}  // namespace kestrel::text
