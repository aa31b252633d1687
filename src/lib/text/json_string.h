// JSON string literals: the one escaper of every JSON text the service
// writes (the status document, log lines in the JSON layout, the health
// answers).
//
//   std::string out;
//   text::AppendJsonString(out, "a<b", text::JsonEscaping::kScriptSafe);  // "a\u003cb"
//
// Rules common to both kinds of escaping: quote and backslash are escaped
// with a backslash; \n, \r and \t are written in short form and the other
// characters below U+0020 as \u00XX (lower-case hex); <, > and & are written
// \u003c, \u003e and \u0026, so the text can sit inside HTML; DEL and
// well-formed UTF-8 (see utf8.h) are copied; each byte that does not belong to
// a well-formed sequence is written \ufffd, so any input gives valid JSON.
// Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrel::text {

// The characters on which the writers of the service differ; each keeps its
// output as it has always been.
enum class JsonEscaping {
  // \b and \f in short form; U+2028 and U+2029 copied. The status document.
  kCompact,
  // \b and \f as \u0008 and \u000c; U+2028 and U+2029 written \u2028 and
  // \u2029, which JavaScript string literals cannot hold raw. Log lines and
  // health answers.
  kScriptSafe,
};

// The most bytes WriteJsonString writes for a string of `size` bytes: the
// quotes and six bytes (\u00XX, \ufffd) for each input byte.
constexpr std::size_t MaxJsonStringLength(std::size_t size) noexcept { return 2 + 6 * size; }

// Writes `s` as a JSON string literal, quotes included, at `out`, which has
// room for MaxJsonStringLength(s.size()) bytes; returns the end of the text.
inline char* WriteJsonString(char* out, std::string_view s, JsonEscaping escaping) noexcept;

// Appends `s` as a JSON string literal, quotes included, to `out`.
void AppendJsonString(std::string& out, std::string_view s, JsonEscaping escaping);

namespace detail {

// true for the ASCII bytes that are copied as they are.
inline constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

#if defined(__SSE2__)
// Bit i is set when byte i of `v` needs attention: a control character or a
// byte that is not ASCII (both are below 0x20 as signed bytes), or one of
// " \\ < > &.
[[gnu::always_inline]] inline int SpecialMask(__m128i v) {
  __m128i special = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return _mm_movemask_epi8(special);
}

[[gnu::always_inline]] inline int SpecialMask16(const unsigned char* p) {
  return SpecialMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Whether all of the 4 to 15 bytes of [p, end) are plain: the first and the
// last 8 (or 4) bytes, which overlap, are checked together in one vector.
[[gnu::always_inline]] inline bool ShortIsPlain(const unsigned char* p, const unsigned char* end) {
  const auto n = end - p;
  if (n >= 8) {
    const __m128i v = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(end - 8)));
    return SpecialMask(v) == 0;
  }
  std::int32_t head;
  std::int32_t tail;
  std::memcpy(&head, p, 4);
  std::memcpy(&tail, end - 4, 4);
  const __m128i v = _mm_unpacklo_epi32(_mm_cvtsi32_si128(head), _mm_cvtsi32_si128(tail));
  return (SpecialMask(v) & 0xFF) == 0;  // the upper eight bytes are zero
}
#endif

// The number of leading bytes of [p, end) that are copied as they are.
[[gnu::always_inline]] inline std::size_t PlainPrefix(const unsigned char* p, const unsigned char* end) {
  const unsigned char* q = p;
#if defined(__SSE2__)
  if (end - p >= 16) {
    for (; end - q >= 16; q += 16) {
      if (const int mask = SpecialMask16(q)) return static_cast<std::size_t>(q - p + __builtin_ctz(mask));
    }
    if (q == end) return static_cast<std::size_t>(end - p);
    // The last 16 bytes overlap those already found plain, whose bits are 0.
    const unsigned char* last = end - 16;
    const int mask = SpecialMask16(last);
    return mask ? static_cast<std::size_t>(last - p + __builtin_ctz(mask)) : static_cast<std::size_t>(end - p);
  }
  if (end - p >= 4 && ShortIsPlain(p, end)) return static_cast<std::size_t>(end - p);
#endif
  while (q < end && kPlain[*q]) ++q;
  return static_cast<std::size_t>(q - p);
}

// Copies n bytes. The strings of a status document are short (names, values
// and times of 1 to 40 bytes): two overlapping fixed-size copies, which
// compile to a few moves, beat a call to memcpy for each of them.
[[gnu::always_inline]] inline void CopyShort(void* to, const void* from, std::size_t n) {
  auto* d = static_cast<char*>(to);
  const auto* s = static_cast<const char*>(from);
  if (n > 32) {
    std::memcpy(d, s, n);
  } else if (n >= 16) {
    std::memcpy(d, s, 16);
    std::memcpy(d + n - 16, s + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(d, s, 8);
    std::memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(d, s, 4);
    std::memcpy(d + n - 4, s + n - 4, 4);
  } else {
    std::memcpy(d, s, n);
  }
}

// Writes [p, end), whose first byte needs attention, escaped at `out`;
// returns the end of what it wrote. Kept out of line: almost every string
// the service writes is plain ASCII and never gets here.
char* WriteEscaped(char* out, const unsigned char* p, const unsigned char* end, JsonEscaping escaping) noexcept;

}  // namespace detail

// The plain ASCII prefix, usually the whole string, is copied in one go; only
// the rest of a string that needs escaping takes the slow path.
[[gnu::always_inline]] inline char* WriteJsonString(char* out, std::string_view s, JsonEscaping escaping) noexcept {
  *out++ = '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  const std::size_t plain = detail::PlainPrefix(p, end);
  detail::CopyShort(out, p, plain);
  out += plain;
  if (plain != s.size()) out = detail::WriteEscaped(out, p + plain, end, escaping);
  *out++ = '"';
  return out;
}

}  // namespace kestrel::text
