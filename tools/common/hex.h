// Frames as hex text, the form in which the tools read and write them.
//
// The text holds pairs of hex digits (either case); white space, an optional
// "0x" before a pair, and comments from '#' to the end of the line are
// ignored. FormatHex writes 16 bytes per line, which ParseHex reads back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace kestrel::tools {

kestrel::Result<std::vector<std::uint8_t>> ParseHex(std::string_view text);

std::string FormatHex(std::span<const std::uint8_t> bytes);

}  // namespace kestrel::tools
