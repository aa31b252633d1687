/*
 * Turns a request body into the text the receiver prints. SummaryLine parses the body, flattens
 * the first device's properties into a list of name and value strings, and picks the kind of line
 * from the availability flag and the length of that list. The detail helpers then look values up
 * by their shortened names. Nothing is kept between calls, and JSON errors end in the returned
 * text instead of reaching the caller.
 */
#include "tools/receiver/summary.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace kestrel::tools {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kMaxFlagsShown = 6;
constexpr std::string_view kPrefix = "ETH_CCTV_";
constexpr std::string_view kModePrefix = "IGenSystemMod_";

struct Property {
  std::string name;  // without the ETH_CCTV_ prefix
  std::string value;
};

// A linear search in arrival order, so the first of two equal names wins. A missing name gives "?"
// and the line is still printed.
std::string valueOf(const std::vector<Property>& props, std::string_view name) {
  for (const Property& p : props) {
    if (p.name == name) return p.value;
  }
  return "?";
}

std::string diagDetails(const std::vector<Property>& props) {
  std::vector<std::string> modes, flags;
  for (const Property& p : props) {
    // Compares text, so both the JSON string "true" and the boolean true count as set.
    if (p.value != "true") continue;
    if (p.name.starts_with(kModePrefix)) {
      modes.push_back(p.name.substr(kModePrefix.size()));
    } else {
      flags.push_back(p.name);
    }
  }
  std::string out = fmt::format("life sign {}, mode {}", valueOf(props, "SystemLifeSign"),
                                modes.empty() ? "none" : fmt::format("{}", fmt::join(modes, "+")));
  if (flags.empty()) return out + ", no flag set";
  // Keeps the end iterator within the list: 9 flags print six and "(+3 more)", 4 print all four.
  const std::size_t shown = std::min(flags.size(), kMaxFlagsShown);
  out += fmt::format(", set: {}", fmt::join(flags.begin(), flags.begin() + static_cast<std::ptrdiff_t>(shown), " "));
  if (shown < flags.size()) out += fmt::format(" (+{} more)", flags.size() - shown);
  return out;
}

std::string swvDetails(const std::vector<Property>& props) {
  return fmt::format("DVRSysSwV {}, DVRSysCfgV {}, DVRIHwV {}, CamFrontalSwV_mBvk1 {}", valueOf(props, "DVRSysSwV"),
                     valueOf(props, "DVRSysCfgV"), valueOf(props, "DVRIHwV"),
                     valueOf(props, "CamFrontalSwV_mBvk1"));
}

}  // namespace

std::string SummaryLine(std::string_view body) {
  Json doc;
  try {
    doc = Json::parse(body);
    const Json& header = doc.at("TSB-Header");
    const Json& device = doc.at("Device").at(0);
    std::vector<Property> props;
    for (const Json& p : device.at("DeviceProperty")) {
      std::string name = p.at("propertyName").get<std::string>();
      if (std::string_view(name).starts_with(kPrefix)) name.erase(0, kPrefix.size());
      // A value that is not a string is kept as its JSON text, so the number 17 becomes "17".
      props.push_back({std::move(name), p.at("propertyValue").is_string() ? p.at("propertyValue").get<std::string>()
                                                                          : p.at("propertyValue").dump()});
    }
    const bool available = device.at("deviceIsAvailable").get<bool>();
    const std::string head = fmt::format("{} rsu {}", header.at("timeOfGeneration").get<std::string>(),
                                         header.at("rollingStockNumber").get<std::string>());
    const std::string identification = device.at("deviceIdentification").get<std::string>();
    // Both conditions are needed: an unavailable device that still sends properties is sorted by
    // their count below.
    if (!available && props.empty()) return fmt::format("{} OFFLINE  {} unavailable", head, identification);
    if (props.size() == 142) return fmt::format("{} DIAG     {}", head, diagDetails(props));
    if (props.size() == 41) return fmt::format("{} SWV      {}", head, swvDetails(props));
    return fmt::format("{} DOCUMENT {} {}, {} properties", head, identification, available ? "available" : "unavailable",
                       props.size());
  } catch (const Json::exception& e) {
    // A missing key, an empty Device array or a wrongly typed field lands here too, not only a
    // syntax error.
    return fmt::format("not a DeviceStatus document ({} bytes): {}", body.size(), e.what());
  }
}

std::string IndentedJson(std::string_view body) {
  try {
    return Json::parse(body).dump(2);
  } catch (const Json::exception&) {
    return std::string(body);
  }
}

}  // namespace kestrel::tools
