/*
 * Builds the fixed parts of a status document: its timestamp text, its header and its single
 * device. FormatStatusTime writes the text into a local buffer and returns it as a StatusTime;
 * FormatStatusTimestamp copies that into a string. NewDeviceStatus runs RenewDeviceStatus on an
 * empty document, so new and reused documents get their header and device in one place.
 */
#include "service/status/device_status.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

namespace kestrel::status {
namespace {

// Needs v below 100 and room for two characters; 7 becomes 07. Returns the position after them.
char* putTwoDigits(char* p, unsigned v) {
  *p++ = static_cast<char>('0' + v / 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

}  // namespace

StatusTime::StatusTime(std::string_view text) noexcept {
  // The cut to 31 also lets the length fit its one byte. Bytes past the text keep their zero
  // initializers, which operator== relies on.
  size_ = static_cast<unsigned char>(std::min(text.size(), kCapacity));
  std::memcpy(text_, text.data(), size_);
}

Clock SystemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

std::string FormatStatusTimestamp(std::chrono::system_clock::time_point t) {
  return std::string(FormatStatusTime(t).View());
}

StatusTime FormatStatusTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor keeps times before the epoch on the right day; the rest of the day
  // is then non-negative, so integer division truncates the milliseconds.
  const auto day = floor<days>(t);
  // One millisecond before the epoch falls on day -1 with 86399999 ms left, giving
  // 1969-12-31T23:59:59.999Z.
  const year_month_day ymd{day};
  const int64_t ns_of_day = duration_cast<nanoseconds>(t - day).count();
  const int64_t ms_of_day = ns_of_day / 1'000'000;
  const auto millis = static_cast<unsigned>(ms_of_day % 1000);
  const int64_t secs_of_day = ms_of_day / 1000;

  char buf[40];
  char* p = std::to_chars(buf, buf + 12, static_cast<int>(ymd.year())).ptr;
  *p++ = '-';
  p = putTwoDigits(p, static_cast<unsigned>(ymd.month()));
  *p++ = '-';
  p = putTwoDigits(p, static_cast<unsigned>(ymd.day()));
  *p++ = 'T';
  p = putTwoDigits(p, static_cast<unsigned>(secs_of_day / 3600));
  *p++ = ':';
  p = putTwoDigits(p, static_cast<unsigned>(secs_of_day / 60 % 60));
  *p++ = ':';
  p = putTwoDigits(p, static_cast<unsigned>(secs_of_day % 60));
  *p++ = '.';
  *p++ = static_cast<char>('0' + millis / 100);
  p = putTwoDigits(p, millis % 100);
  *p++ = 'Z';
  return StatusTime(std::string_view(buf, static_cast<std::size_t>(p - buf)));
}

DeviceStatus NewDeviceStatus(std::string rollingStockNumber, StatusTime timestamp, bool available,
                             std::vector<DeviceProperty> properties) {
  DeviceStatus doc;
  RenewDeviceStatus(doc, rollingStockNumber, timestamp, available).Properties = std::move(properties);
  return doc;
}

Device& RenewDeviceStatus(DeviceStatus& doc, std::string_view rollingStockNumber, StatusTime timestamp,
                          bool available) {
  doc.Header.RollingStockNumber.assign(rollingStockNumber);
  doc.Header.TimeOfGeneration = timestamp;
  // Drops surplus devices or adds the missing one. A first device that is already there keeps its
  // strings and property storage for reuse.
  doc.Device.resize(1);
  Device& device = doc.Device.front();
  device.Identification.assign(kDeviceIdentification);
  device.IsAvailable = available;
  return device;
}

}  // namespace kestrel::status
