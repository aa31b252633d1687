// Title prefixes: metric titles that name the direction in which the measured
// data flows, followed by the peer.
//
//   tsb::GetName(tsb::Prefix::FromRS, "NVR")        // "FromRS_NVR"
//   tsb::GetName(tsb::Prefix::ToKAVO, "Kestrel")    // "ToKAVO_Kestrel"
//
// Pure functions; any thread may call them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kestrel::tsb {

// FromRS: data received from the train's equipment; ToKAVO: data sent to the
// on-board platform. ToRS and FromKAVO complete the set.
enum class Prefix { FromRS, ToRS, FromKAVO, ToKAVO };

// The prefix's text ("FromRS", ...); empty for a value outside the enumeration.
std::string_view String(Prefix prefix) noexcept;

// The prefix's text followed by `names`, in order, joined with "_". Names are
// neither checked nor changed; an empty name still adds its separator.
std::string GetName(Prefix prefix, std::initializer_list<std::string_view> names);

template <typename... Names>
std::string GetName(Prefix prefix, const Names&... names) {
  return GetName(prefix, std::initializer_list<std::string_view>{std::string_view(names)...});
}

}  // namespace kestrel::tsb
