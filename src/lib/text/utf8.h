// UTF-8 decoding: the one place that decides which bytes are well-formed
// UTF-8 for the JSON writers and the text log layout.
//
//   const text::Utf8Char ch = text::DecodeUtf8(s.substr(i));
//   if (ch.length == 0) ...;  // the byte at i starts no well-formed sequence
//
// Well-formed means the shortest form of a scalar value: no overlong
// encodings, no encoded surrogates (U+D800 to U+DFFF), nothing beyond
// U+10FFFF and no sequence cut short.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrel::text {

// One character read from the start of a byte string.
struct Utf8Char {
  char32_t codePoint = 0;  // meaningful only when length > 0
  std::size_t length = 0;  // 1 to 4 bytes; 0 when there is no well-formed sequence
};

// The character that `s` starts with; length 0 when `s` is empty or does not
// start with a well-formed sequence (then a caller skips one byte). ASCII,
// NUL included, decodes as itself.
inline Utf8Char DecodeUtf8(std::string_view s) noexcept {
  if (s.empty()) return {};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t left = s.size();
  const unsigned char c = p[0];
  if (c < 0x80) return {c, 1};
  // The first continuation byte is narrowed for the lead bytes that could
  // otherwise start an overlong form, a surrogate or a value past U+10FFFF.
  const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < left && p[i] >= lo && p[i] <= hi;
  };
  std::size_t n = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = cont(1) ? 2 : 0;
  } else if (c == 0xE0) {
    n = cont(1, 0xA0) && cont(2) ? 3 : 0;
  } else if (c == 0xED) {
    n = cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  } else if (c >= 0xE1 && c <= 0xEF) {
    n = cont(1) && cont(2) ? 3 : 0;
  } else if (c == 0xF0) {
    n = cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  } else if (c >= 0xF1 && c <= 0xF3) {
    n = cont(1) && cont(2) && cont(3) ? 4 : 0;
  } else if (c == 0xF4) {
    n = cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  }
  if (n == 0) return {};
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return {cp, n};
}

}  // namespace kestrel::text
