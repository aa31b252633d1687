#include "service/status/json.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace kestrel::status {
namespace {

// true for the ASCII bytes that are copied as they are.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

template <std::size_t N>
void Literal(std::string& out, const char (&text)[N]) {
  out.append(text, N - 1);
}

// The length of the well-formed UTF-8 sequence of two to four bytes at `p`
// (shortest form, no surrogates, at most U+10FFFF), or 0 when there is none.
std::size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const auto left = static_cast<std::size_t>(end - p);
  const unsigned char c = p[0];
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < left && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

void AppendEscapedAscii(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"': Literal(out, "\\\""); return;
    case '\\': Literal(out, "\\\\"); return;
    case '\b': Literal(out, "\\b"); return;
    case '\f': Literal(out, "\\f"); return;
    case '\n': Literal(out, "\\n"); return;
    case '\r': Literal(out, "\\r"); return;
    case '\t': Literal(out, "\\t"); return;
    default: {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
}

void AppendBool(std::string& out, bool b) {
  if (b) {
    Literal(out, "true");
  } else {
    Literal(out, "false");
  }
}

std::size_t EstimateSize(const DeviceStatus& doc) {
  std::size_t n = 96 + doc.Header.RollingStockNumber.size() + doc.Header.TimeOfGeneration.size();
  for (const auto& d : doc.Device) {
    n += 96 + d.Identification.size();
    for (const auto& p : d.Properties) {
      n += 88 + p.Name.size() + p.Value.size() + p.TimeOfMeasurement.size();
    }
  }
  return n;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  const auto* run = p;  // start of the bytes not yet appended
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)); };
  while (p < end) {
    const unsigned char c = *p;
    if (kPlain[c]) {
      ++p;
    } else if (c < 0x80) {
      flush();
      AppendEscapedAscii(out, c);
      run = ++p;
    } else if (const std::size_t n = Utf8SequenceLength(p, end); n != 0) {
      p += n;
    } else {
      flush();
      Literal(out, "\\ufffd");
      run = ++p;
    }
  }
  flush();
  out.push_back('"');
}

void AppendJson(std::string& out, const DeviceStatus& doc) {
  out.reserve(out.size() + EstimateSize(doc));
  Literal(out, "{\"TSB-Header\":{\"rollingStockNumber\":");
  AppendJsonString(out, doc.Header.RollingStockNumber);
  Literal(out, ",\"timeOfGeneration\":");
  AppendJsonString(out, doc.Header.TimeOfGeneration);
  Literal(out, "},\"Device\":[");
  bool first_device = true;
  for (const auto& d : doc.Device) {
    if (!first_device) out.push_back(',');
    first_device = false;
    Literal(out, "{\"deviceIdentification\":");
    AppendJsonString(out, d.Identification);
    Literal(out, ",\"deviceIsAvailable\":");
    AppendBool(out, d.IsAvailable);
    Literal(out, ",\"DeviceProperty\":[");
    bool first_property = true;
    for (const auto& p : d.Properties) {
      if (!first_property) out.push_back(',');
      first_property = false;
      Literal(out, "{\"propertyName\":");
      AppendJsonString(out, p.Name);
      Literal(out, ",\"propertyIsAvailable\":");
      AppendBool(out, p.IsAvailable);
      Literal(out, ",\"propertyValue\":");
      AppendJsonString(out, p.Value);
      Literal(out, ",\"timeOfMeasurement\":");
      AppendJsonString(out, p.TimeOfMeasurement);
      out.push_back('}');
    }
    Literal(out, "]}");
  }
  Literal(out, "]}");
}

std::string ToJson(const DeviceStatus& doc) {
  std::string out;
  AppendJson(out, doc);
  return out;
}

}  // namespace kestrel::status
