/*
 * Converts between bytes and hex text. ParseHex walks the text with one index, skipping what is
 * not data and taking two adjacent digits per byte; it stops at the first thing it cannot read and
 * names the line.
 */
#include "tools/common/hex.h"

#include <fmt/format.h>

namespace kestrel::tools {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

kestrel::Result<std::vector<std::uint8_t>> ParseHex(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::size_t line = 1;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\n') ++line;
    if (isSpace(c)) {
      // The comment branch below stops at the newline without consuming it, so the next pass still
      // counts the line.
      ++i;
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
    } else if (c == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      i += 2;
    } else {
      const int high = hexValue(c);
      // A lone digit at the end of the text gets -1 here and is reported like a wrong character.
      const int low = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
      if (high < 0 || low < 0) {
        return std::unexpected(kestrel::Error::New(
            fmt::format("line {}: expected a pair of hex digits at {:?}", line, text.substr(i, 2))));
      }
      out.push_back(static_cast<std::uint8_t>(high << 4 | low));
      i += 2;
    }
  }
  return out;
}

std::string FormatHex(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Exact size: two digits and one separator per byte, so 32 bytes make two lines of 48
  // characters.
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "{:02x}", bytes[i]);
    out.push_back(i % 16 == 15 || i + 1 == bytes.size() ? '\n' : ' ');
  }
  return out;
}

}  // namespace kestrel::tools
