// The DeviceStatus document: what the service reports to the on-board status
// receiver, one document per accepted frame or silent time-out period.
//
//   auto now = status::FormatStatusTimestamp(std::chrono::system_clock::now());
//   status::DeviceStatus doc = status::NewDeviceStatus("2401", now, true, std::move(props));
//   std::string body = status::ToJson(doc);  // see service/status/json.h
//
// The records are values: a handler builds one, moves it onto the status queue
// and keeps no reference; whoever takes it owns it. Field order is the order
// of the keys in the JSON form. A property is built without any allocation
// (a DIAG document has 142 of them): its name is a view of text that outlives
// the document (the handlers' names are static), its value and time of
// measurement are held inline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>


namespace kestrel::status {


// A status timestamp held inline. FormatStatusTimestamp texts have 24
// characters; longer text is cut at kCapacity.
class StatusTime {
 public:
  static constexpr std::size_t kCapacity = 31;

  StatusTime() = default;
  StatusTime(std::string_view text) noexcept;  // NOLINT: implicit, like a string
  StatusTime(const char* text) noexcept : StatusTime(std::string_view(text)) {}
  StatusTime(const std::string& text) noexcept : StatusTime(std::string_view(text)) {}

  std::string_view View() const noexcept { return {text_, size_}; }
  operator std::string_view() const noexcept { return View(); }
  // The bytes past the text are always zero, so equal texts are equal
  // objects: one fixed-size compare, no call.
  friend bool operator==(const StatusTime& a, const StatusTime& b) noexcept {
    return std::memcmp(&a, &b, sizeof(StatusTime)) == 0;
  }
  friend std::ostream& operator<<(std::ostream& os, const StatusTime& t) { return os << t.View(); }

 private:
  char text_[kCapacity] = {};
  unsigned char size_ = 0;
};

static_assert(std::has_unique_object_representations_v<StatusTime>, "StatusTime is compared byte for byte");

struct TsbHeader {
  std::string RollingStockNumber;  // "rollingStockNumber"
  StatusTime TimeOfGeneration;     // "timeOfGeneration", a FormatStatusTimestamp text
};

struct DeviceProperty {
  // "propertyName": must stay valid as long as the document, and its copies,
  // live. The handlers' names are static text.
  std::string_view Name;
  bool IsAvailable = false;  // "propertyIsAvailable"
  // "propertyValue". The service only ever reports text (decimal numbers,
  // "true"/"false", dotted versions, all short enough to stay inline), so the
  // value is held as text and always written as a JSON string.
  std::string Value;
  StatusTime TimeOfMeasurement;  // "timeOfMeasurement"
};

struct Device {
  std::string Identification;            // "deviceIdentification"
  bool IsAvailable = false;              // "deviceIsAvailable"
  std::vector<DeviceProperty> Properties;  // "DeviceProperty", [] when empty
};

struct DeviceStatus {
  TsbHeader Header;                          // "TSB-Header"
  std::vector<status::Device> Device;        // "Device", [] when empty
};

// The identification of the one device this service reports.
inline constexpr const char* kDeviceIdentification = "CCTV";

// The source of the current wall-clock time for documents. Tests inject a
// fixed time to pin whole documents.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// The wall clock.
Clock SystemClock();

// "YYYY-MM-DDThh:mm:ss.mmmZ" in UTC; the year without padding. Milliseconds
// are truncated, never rounded, so the text never names a later second than
// `t` lies in.
std::string FormatStatusTimestamp(std::chrono::system_clock::time_point t);
// The same text, held inline.
StatusTime FormatStatusTime(std::chrono::system_clock::time_point t);

// A document with one device "CCTV": the header carries `rollingStockNumber`
// and `timestamp`; `available` and `properties` describe the device.
DeviceStatus NewDeviceStatus(std::string rollingStockNumber, StatusTime timestamp, bool available,
                             std::vector<DeviceProperty> properties);
// The same document made in the storage `doc` already has (a spare, see
// StatusQueue::Spare): sets the header and the one device "CCTV" and returns
// that device. Its Properties still hold the old document's; the caller sets
// them whole, overwriting in place rather than building anew.
Device& RenewDeviceStatus(DeviceStatus& doc, std::string_view rollingStockNumber, StatusTime timestamp,
                          bool available);

}  // namespace kestrel::status
