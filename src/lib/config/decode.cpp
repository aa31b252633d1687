/*
 * Builds the dotted and indexed key names and the error texts of the decoding, and splits
 * comma-separated texts into list items.
 */
#include "config/decode.h"

#include <fmt/format.h>

namespace kestrel::config {
namespace detail {

std::string JoinKey(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  return fmt::format("{}.{}", prefix, name);
}

std::string IndexKey(std::string_view prefix, std::size_t index) { return fmt::format("{}[{}]", prefix, index); }

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> pieces;
  if (text.empty()) return pieces;
  while (true) {
    // Without a further comma, substr takes the whole rest and the loop ends. "a,,b" gives three
    // pieces with an empty one in the middle, and spaces are kept.
    const std::size_t comma = text.find(',');
    pieces.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return pieces;
    text.remove_prefix(comma + 1);
  }
}

std::string KindMismatch(const Node& node, std::string_view wanted) {
  return fmt::format("expected {}, got {}", wanted, DescribeValue(node));
}

}  // namespace detail

void Decoder::Fail(const std::string& key, std::string_view message) {
  errors_.push_back(fmt::format("key {:?}: {}", key, message));
}

}  // namespace kestrel::config
