// Lenient conversions of configuration values, shared by the YAML reader and
// the record decoder. Every function is pure and thread-safe; a failure is
// returned as a short message without the key, which the caller adds.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "config/tree.h"

namespace kestrel::config {

template <typename T>
using Converted = std::expected<T, std::string>;

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// A value's description for error texts: a text quoted, a number or boolean
// as written, "a list", "a mapping".
std::string DescribeValue(const Node& node);

// An integer text: optional sign, then decimal, "0x" hexadecimal, "0b"
// binary, "0o" or plain leading-"0" octal, with single "_" between digits.
// The empty text is 0. Out-of-range values fail instead of wrapping.
Converted<int64_t> ParseInteger(std::string_view text);

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts; the
// empty text is false.
Converted<bool> ParseBool(std::string_view text);

// A duration text: an optional sign, then one or more decimal numbers (with an
// optional fraction) each followed by "ns", "us" (or "µs"), "ms", "s", "m" or
// "h", as in "1m30s" or "1.5h"; "0" alone is zero. The result is nanoseconds;
// out-of-range spans fail.
Converted<int64_t> ParseDuration(std::string_view text);

// Field conversions from a scalar node (see the decoder for which field type
// uses which).
Converted<int64_t> ToInteger(const Node& node);
Converted<bool> ToBool(const Node& node);
Converted<std::string> ToText(const Node& node);
Converted<int64_t> ToNanoseconds(const Node& node);

}  // namespace kestrel::config
