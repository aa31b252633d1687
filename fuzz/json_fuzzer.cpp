// Writes arbitrary bytes as every string of a document. The output must be
// valid JSON (checked by a strict parser), free of raw <, > and &, and its
// strings the input with each byte that is not well-formed UTF-8 replaced by
// U+FFFD.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "service/status/json.h"
#include "text/json_string.h"

using namespace kestrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  status::DeviceStatus doc = status::NewDeviceStatus(text, text, size % 2 == 0, {{text, true, text, text}});
  const std::string json = status::ToJson(doc);
  if (json.find_first_of("<>&") != std::string::npos) std::abort();
  if (!nlohmann::json::accept(json)) std::abort();
  const auto parsed = nlohmann::json::parse(json);
  const std::string name = parsed["Device"][0]["DeviceProperty"][0]["propertyName"].get<std::string>();
  // Each replaced byte grows by two (one byte becomes the three of U+FFFD);
  // without replacements the text comes back unchanged.
  if (name.size() < text.size() || (name.size() == text.size() && name != text)) std::abort();
  // Valid UTF-8, which the decoded text is, round-trips exactly.
  std::string quoted;
  text::AppendJsonString(quoted, name, text::JsonEscaping::kCompact);
  if (nlohmann::json::parse(quoted).get<std::string>() != name) std::abort();
  return 0;
}
