/*
 * Holds the slow path of JSON escaping and the append to a std::string. AppendJsonString grows the
 * string to the worst case and lets WriteJsonString fill it, which calls WriteEscaped from the
 * first byte that cannot be copied. WriteEscaped gathers copyable bytes into a run and writes the
 * run out just before each escape.
 */
#include "text/json_string.h"

#include "text/utf8.h"

namespace kestrel::text {
namespace {

template <std::size_t N>
char* literal(char* out, const char (&text)[N]) {
  std::memcpy(out, text, N - 1);
  return out + N - 1;
}

char* copy(char* out, const unsigned char* from, const unsigned char* to) {
  const auto n = static_cast<std::size_t>(to - from);
  detail::CopyShort(out, from, n);
  return out + n;
}

// An ASCII byte that is not copied as it is.
char* escapeAscii(char* out, unsigned char c, JsonEscaping escaping) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': return literal(out, "\\\"");
    case '\\': return literal(out, "\\\\");
    case '\n': return literal(out, "\\n");
    case '\r': return literal(out, "\\r");
    case '\t': return literal(out, "\\t");
    case '\b':
      if (escaping == JsonEscaping::kCompact) return literal(out, "\\b");
      break;
    case '\f':
      if (escaping == JsonEscaping::kCompact) return literal(out, "\\f");
      break;
    default: break;
  }
  const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  std::memcpy(out, u, sizeof u);
  return out + sizeof u;
}

}  // namespace

namespace detail {

char* WriteEscaped(char* out, const unsigned char* p, const unsigned char* const end, JsonEscaping escaping) noexcept {
  const auto* run = p;  // start of the bytes not yet written
  while (p < end) {
    p += PlainPrefix(p, end);
    if (p == end) break;
    if (*p < 0x80) {
      out = copy(out, run, p);
      out = escapeAscii(out, *p, escaping);
      run = ++p;
      continue;
    }
    const Utf8Char ch = DecodeUtf8({reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)});
    if (ch.length == 0) {
      out = copy(out, run, p);
      out = literal(out, "\\ufffd");
      run = ++p;
    } else if (escaping == JsonEscaping::kScriptSafe && (ch.codePoint == 0x2028 || ch.codePoint == 0x2029)) {
      out = copy(out, run, p);
      out = ch.codePoint == 0x2028 ? literal(out, "\\u2028") : literal(out, "\\u2029");
      run = p += ch.length;
    } else {
      // A well-formed character joins the run and is copied later with its neighbours.
      p += ch.length;
    }
  }
  return copy(out, run, p);
}

}  // namespace detail

void AppendJsonString(std::string& out, std::string_view s, JsonEscaping escaping) {
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + MaxJsonStringLength(s.size()), [&](char* buf, std::size_t) {
    // The result is the whole new length, old text included: with 3 bytes present and "ab" to add,
    // there is room for 3 + 14 and 7 are kept.
    return static_cast<std::size_t>(WriteJsonString(buf + old, s, escaping) - buf);
  });
}

}  // namespace kestrel::text
