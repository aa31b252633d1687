/*
 * Builds metric titles by joining a direction prefix and name parts with underscores.
 */
#include "chainmonitoring/tsb/tsb.h"

#include <array>
#include <cstddef>

namespace kestrel::tsb {
namespace {

// Must keep the enumerators' order, because String uses the enum value as index: ToRS is 1.
constexpr std::array<std::string_view, 4> kPrefixStrings = {"FromRS", "ToRS", "FromKAVO", "ToKAVO"};

}  // namespace

std::string_view String(Prefix prefix) noexcept {
  const auto index = static_cast<std::size_t>(prefix);
  return index < kPrefixStrings.size() ? kPrefixStrings[index] : std::string_view();
}

std::string GetName(Prefix prefix, std::initializer_list<std::string_view> names) {
  std::string name(String(prefix));
  for (std::string_view part : names) {
    name += '_';
    name += part;
  }
  return name;
}

}  // namespace kestrel::tsb
