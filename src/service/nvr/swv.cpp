/*
 * Turns a fixed-layout binary record into a status document of named, dotted version texts.
 * SwvHandler::Handle gives HandleFrame the decoder and a callback to ToDeviceStatus, along with
 * the output, counters and size warnings the handler holds. DecodeSwvMessage copies the bytes into
 * an NvrSwvMessage, so building the document does not touch the frame again. ToDeviceStatus pairs
 * versions with names by index, so the name table, the byte offsets and the camera array must keep
 * the same order.
 */
#include "service/nvr/swv.h"

#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "logging/logging.h"

namespace kestrel::nvr {

// Entry 3 + i names camera i, read at byte 10 + 4 * i: entry 40 belongs to camera 37 at bytes 158
// to 161. Leaving an entry out still compiles, but shifts the later names and leaves an empty one
// at the end.
const std::array<std::string_view, kSwvPropertyCount> kSwvPropertyNames = {
    "ETH_CCTV_DVRSysSwV",
    "ETH_CCTV_DVRSysCfgV",
    "ETH_CCTV_DVRIHwV",
    "ETH_CCTV_CamFrontalSwV_mBvk1",
    "ETH_CCTV_Cam1SwV_mBvk1",
    "ETH_CCTV_Cam2SwV_mBvk1",
    "ETH_CCTV_Cam3SwV_mBvk1",
    "ETH_CCTV_Cam4SwV_mBvk1",
    "ETH_CCTV_Cam5SwV_mBvk1",
    "ETH_CCTV_Cam6SwV_mBvk1",
    "ETH_CCTV_Cam1SwV_ABv5",
    "ETH_CCTV_Cam2SwV_ABv5",
    "ETH_CCTV_Cam3SwV_ABv5",
    "ETH_CCTV_Cam4SwV_ABv5",
    "ETH_CCTV_Cam5SwV_ABv5",
    "ETH_CCTV_Cam6SwV_ABv5",
    "ETH_CCTV_Cam1SwV_ABv6",
    "ETH_CCTV_Cam2SwV_ABv6",
    "ETH_CCTV_Cam3SwV_ABv6",
    "ETH_CCTV_Cam4SwV_ABv6",
    "ETH_CCTV_Cam5SwV_ABv6",
    "ETH_CCTV_Cam6SwV_ABv6",
    "ETH_CCTV_Cam1SwV_mBv7",
    "ETH_CCTV_Cam2SwV_mBv7",
    "ETH_CCTV_Cam3SwV_mBv7",
    "ETH_CCTV_Cam4SwV_mBv7",
    "ETH_CCTV_Cam5SwV_mBv7",
    "ETH_CCTV_Cam6SwV_mBv7",
    "ETH_CCTV_Cam1SwV_ABv34",
    "ETH_CCTV_Cam2SwV_ABv34",
    "ETH_CCTV_Cam3SwV_ABv34",
    "ETH_CCTV_Cam4SwV_ABv34",
    "ETH_CCTV_Cam5SwV_ABv34",
    "ETH_CCTV_Cam6SwV_ABv34",
    "ETH_CCTV_CamFrontalSwV_mBvk2",
    "ETH_CCTV_Cam1SwV_mBvk2",
    "ETH_CCTV_Cam2SwV_mBvk2",
    "ETH_CCTV_Cam3SwV_mBvk2",
    "ETH_CCTV_Cam4SwV_mBvk2",
    "ETH_CCTV_Cam5SwV_mBvk2",
    "ETH_CCTV_Cam6SwV_mBvk2",
};

namespace {

const kestrel::Error ErrShortSwvMessage = kestrel::Error::New("unexpected end of data");

// The decimal text of each byte value, padded to four bytes so that one
// fixed-size copy writes it; `size` says how many of them count.
struct ByteDecimal {
  char text[3];
  unsigned char size;
};
constexpr std::array<ByteDecimal, 256> kByteDecimal = [] {
  std::array<ByteDecimal, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    ByteDecimal& d = table[v];
    // The tests look at the whole value, so an inner zero stays while leading ones are dropped:
    // 205 gives 2, 0, 5, and 7 gives one digit.
    if (v >= 100) d.text[d.size++] = static_cast<char>('0' + v / 100);
    if (v >= 10) d.text[d.size++] = static_cast<char>('0' + v / 10 % 10);
    d.text[d.size++] = static_cast<char>('0' + v % 10);
  }
  return table;
}();

// Writes the bytes in decimal, separated by dots. At most 4N-1 characters
// (4N with the dot written after the last part and dropped), so a four-part
// version (up to 15) stays within the string's own storage.
template <std::size_t N>
std::string dottedDecimal(const std::uint8_t (&parts)[N]) {
  char buf[4 * N];
  std::size_t n = 0;
  for (std::size_t i = 0; i < N; ++i) {
    const ByteDecimal& d = kByteDecimal[parts[i]];
    // A part and its dot take at most four bytes, so n is at most 4 * i here and the copy ends
    // inside buf. For 10, n moves by 2 and the dot overwrites the unused third byte.
    std::memcpy(buf + n, &d, sizeof d);  // the padding lands in room not yet used
    n += d.size;
    buf[n++] = '.';
  }
  return std::string(buf, n - 1);
}

NvrVersion readVersion(const std::uint8_t* p) { return NvrVersion{p[0], p[1], p[2], p[3]}; }


}  // namespace

std::string NvrVersion::AsString() const {
  const std::uint8_t parts[] = {V, X, Y, Z};
  return dottedDecimal(parts);
}

std::string NvrShortVersion::AsString() const {
  const std::uint8_t parts[] = {X, Y};
  return dottedDecimal(parts);
}

kestrel::Result<NvrSwvMessage> DecodeSwvMessage(std::span<const std::uint8_t> frame) {
  // The reads below end at 10 + 4 * 38 = 162, so this one check covers them all.
  if (frame.size() < kSwvMessageSize) return std::unexpected(ErrShortSwvMessage);
  const std::uint8_t* p = frame.data();
  NvrSwvMessage m;
  m.DVRSysSwV = readVersion(p);
  m.DVRSysCfgV = readVersion(p + 4);
  m.DVRIHwV = NvrShortVersion{p[8], p[9]};
  for (std::size_t i = 0; i < kSwvCameraCount; ++i) m.Cameras[i] = readVersion(p + 10 + 4 * i);
  return m;
}

status::DeviceProperty VersionProperty(const NvrVersion& field, std::string_view propertyName,
                                       const status::StatusTime& timestamp) {
  // The property is marked available whatever the version holds; four zero bytes are reported as
  // 0.0.0.0.
  return status::DeviceProperty{propertyName, true, field.AsString(), timestamp};
}

namespace {
constexpr FrameKind kKind{"SWV", kSwvFrameSize, "swv_received_ok", "swv_received_nok"};
}  // namespace

SwvHandler::SwvHandler(status::StatusQueue& sender, std::string rollingStockNumber, status::Clock clock)
    : FeedHandler(kKind, sender, std::move(rollingStockNumber), std::move(clock)) {}

kestrel::Error SwvHandler::Handle(std::span<const std::uint8_t> message) {
  return HandleFrame(kKind, message, DecodeSwvMessage,
                     [this](const NvrSwvMessage& m) { return ToDeviceStatus(m); }, output_,
                     counts_, sizeWarnings_);
}

status::DeviceStatus SwvHandler::ToDeviceStatus(const NvrSwvMessage& message) const {
  // Taken once, so the header and all the properties carry the same time.
  const status::StatusTime time = output_.Timestamp();
  logging::Debugf("Generating DeviceStatus message for RSU {} at {}", output_.RollingStockNumber(), time.View());
  status::DeviceStatus doc = output_.Spare();
  std::vector<status::DeviceProperty>& properties =
      status::RenewDeviceStatus(doc, output_.RollingStockNumber(), time, true).Properties;
  // A spare may bring properties of an earlier document. The resize fixes their number, and the
  // assignments below replace each of the 41, so no old value stays.
  properties.resize(kSwvPropertyCount);
  properties[0] = VersionProperty(message.DVRSysSwV, kSwvPropertyNames[0], time);
  properties[1] = VersionProperty(message.DVRSysCfgV, kSwvPropertyNames[1], time);
  properties[2] = status::DeviceProperty{kSwvPropertyNames[2], true, message.DVRIHwV.AsString(), time};
  for (std::size_t i = 0; i < kSwvCameraCount; ++i) {
    properties[3 + i] = VersionProperty(message.Cameras[i], kSwvPropertyNames[3 + i], time);
  }
  return doc;
}

}  // namespace kestrel::nvr
