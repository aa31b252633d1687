/*
 * Serializes a DeviceStatus to compact JSON in two passes over the document. maxLength first adds
 * up an upper bound, then writeDocument fills a buffer of that size through a Writer that does no
 * bounds checks. appendBounded joins the two and cuts the string to what was really written. A
 * change to the written text must therefore also be made in the bound, or the writer can run past
 * the buffer.
 */
#include "service/status/json.h"

#include <cstddef>
#include <cstring>

#include "text/json_string.h"

namespace kestrel::status {
namespace {

// Writes JSON text into a buffer that the caller has sized by MaxLength and
// maxStringLength, so no write checks for room.
class Writer {
 public:
  explicit Writer(char* p) : p_(p) {}
  char* Position() const noexcept { return p_; }

  template <std::size_t N>
  void Literal(const char (&text)[N]) {
    // N counts the terminating zero of the literal, which must not reach the output.
    std::memcpy(p_, text, N - 1);
    p_ += N - 1;
  }
  void Char(char c) { *p_++ = c; }
  void Bytes(const char* data, std::size_t n) {
    text::detail::CopyShort(p_, data, n);
    p_ += n;
  }
  void Bool(bool b) {
    if (b) {
      Literal("true");
    } else {
      Literal("false");
    }
  }

  // Escaped as the status receiver has always been sent them.
  [[gnu::always_inline]] void String(std::string_view s) {
    p_ = text::WriteJsonString(p_, s, text::JsonEscaping::kCompact);
  }

 private:
  char* p_;
};

constexpr std::size_t maxStringLength(std::string_view s) { return text::MaxJsonStringLength(s.size()); }

// The fixed text around the strings of each record.
constexpr char kHeaderOpen[] = "{\"TSB-Header\":{\"rollingStockNumber\":";
constexpr char kHeaderTime[] = ",\"timeOfGeneration\":";
constexpr char kHeaderClose[] = "},\"Device\":[";
constexpr char kDocumentClose[] = "]}";
constexpr char kDeviceOpen[] = "{\"deviceIdentification\":";
constexpr char kDeviceAvailable[] = ",\"deviceIsAvailable\":";
constexpr char kDeviceProperties[] = ",\"DeviceProperty\":[";
constexpr char kDeviceClose[] = "]}";
constexpr char kPropertyOpen[] = "{\"propertyName\":";
constexpr char kPropertyAvailable[] = ",\"propertyIsAvailable\":";
constexpr char kPropertyValue[] = ",\"propertyValue\":";
constexpr char kPropertyTime[] = ",\"timeOfMeasurement\":";

constexpr std::size_t kBoolLength = 5;  // "false"
// Each sizeof includes a terminating zero that is not written, so the sum is slightly high, which
// an upper bound allows.
constexpr std::size_t kDocumentFixed = sizeof kHeaderOpen + sizeof kHeaderTime + sizeof kHeaderClose + sizeof kDocumentClose;
// The leading 1 is the comma between devices.
constexpr std::size_t kDeviceFixed =
    1 + sizeof kDeviceOpen + sizeof kDeviceAvailable + kBoolLength + sizeof kDeviceProperties + sizeof kDeviceClose;
// The first 1 is the comma between properties, the last the closing brace. A new key needs its
// literal counted here.
constexpr std::size_t kPropertyFixed =
    1 + sizeof kPropertyOpen + sizeof kPropertyAvailable + kBoolLength + sizeof kPropertyValue + sizeof kPropertyTime + 1;

// An upper bound of the length of the JSON text of `doc`.
std::size_t maxLength(const DeviceStatus& doc) {
  std::size_t n = kDocumentFixed + maxStringLength(doc.Header.RollingStockNumber) +
                  maxStringLength(doc.Header.TimeOfGeneration);
  for (const auto& d : doc.Device) {
    n += kDeviceFixed + maxStringLength(d.Identification);
    for (const auto& p : d.Properties) {
      n += kPropertyFixed + maxStringLength(p.Name) + maxStringLength(p.Value) + maxStringLength(p.TimeOfMeasurement.View());
    }
  }
  return n;
}

void writeDocument(Writer& w, const DeviceStatus& doc) {
  w.Literal(kHeaderOpen);
  w.String(doc.Header.RollingStockNumber);
  w.Literal(kHeaderTime);
  w.String(doc.Header.TimeOfGeneration);
  w.Literal(kHeaderClose);
  bool firstDevice = true;
  for (const auto& d : doc.Device) {
    if (!firstDevice) w.Char(',');
    firstDevice = false;
    w.Literal(kDeviceOpen);
    w.String(d.Identification);
    w.Literal(kDeviceAvailable);
    w.Bool(d.IsAvailable);
    w.Literal(kDeviceProperties);
    bool firstProperty = true;
    // Properties normally share one time of measurement: its JSON text is
    // written once and copied from the first occurrence after that.
    const StatusTime* lastTime = nullptr;
    // Points into the output buffer itself. This works because the buffer has its full size before
    // writing starts and does not move meanwhile.
    const char* lastTimeJson = nullptr;
    std::size_t lastTimeJsonSize = 0;
    for (const auto& p : d.Properties) {
      if (!firstProperty) w.Char(',');
      firstProperty = false;
      w.Literal(kPropertyOpen);
      w.String(p.Name);
      w.Literal(kPropertyAvailable);
      w.Bool(p.IsAvailable);
      w.Literal(kPropertyValue);
      w.String(p.Value);
      w.Literal(kPropertyTime);
      // The comparison is with the last time written, not with all earlier ones: times A, A, B, A
      // are escaped three times and copied once.
      if (lastTime != nullptr && p.TimeOfMeasurement == *lastTime) {
        w.Bytes(lastTimeJson, lastTimeJsonSize);
      } else {
        lastTimeJson = w.Position();
        w.String(p.TimeOfMeasurement.View());
        lastTimeJsonSize = static_cast<std::size_t>(w.Position() - lastTimeJson);
        // Points into the document, which must stay unchanged while it is written.
        lastTime = &p.TimeOfMeasurement;
      }
      w.Char('}');
    }
    w.Literal(kDeviceClose);
  }
  w.Literal(kDocumentClose);
}

// Appends at most `bound` bytes written by `write(Writer&)` to `out`.
template <typename Write>
void appendBounded(std::string& out, std::size_t bound, Write write) {
  const std::size_t old = out.size();
  // The existing text is kept, and buf is the start of the whole string, so writing begins at old
  // and the returned length includes it. With 10 characters present, a bound of 100 and 60
  // written, the callback returns 70 and the other 40 are dropped.
  out.resize_and_overwrite(old + bound, [&](char* buf, std::size_t) {
    Writer w(buf + old);
    write(w);
    return static_cast<std::size_t>(w.Position() - buf);
  });
}

}  // namespace

void AppendJson(std::string& out, const DeviceStatus& doc) {
  // Both passes read the same document, so it must not change between them.
  appendBounded(out, maxLength(doc), [&](Writer& w) { writeDocument(w, doc); });
}

std::string ToJson(const DeviceStatus& doc) {
  std::string out;
  AppendJson(out, doc);
  return out;
}

}  // namespace kestrel::status
