// The SWV feed: 256-byte frames whose first 162 bytes carry the software,
// configuration and hardware versions of the recorder and the software
// versions of 38 cameras; the remaining bytes are ignored.
//
// SwvHandler turns each good frame into a DeviceStatus of 41 properties,
// counts every frame as FromRS_NVR,swv_received_ok or _nok, and puts the
// document on the status queue. It runs on the SWV watchdog loop's worker,
// one frame at a time; it keeps nothing of a frame after Handle returns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "logging/rate_limit.h"
#include "service/nvr/status_output.h"
#include "service/nvr/watchdog.h"
#include "service/status/device_status.h"

namespace kestrel::nvr {

inline constexpr std::size_t kSwvFrameSize = 256;
inline constexpr std::size_t kSwvMessageSize = 162;
inline constexpr std::size_t kSwvCameraCount = 38;
inline constexpr std::size_t kSwvPropertyCount = 3 + kSwvCameraCount;

struct NvrVersion {
  std::uint8_t V = 0, X = 0, Y = 0, Z = 0;
  // "V.X.Y.Z" in decimal, e.g. 2.10.0.255.
  std::string AsString() const;
};

struct NvrShortVersion {
  std::uint8_t X = 0, Y = 0;
  // "X.Y" in decimal, e.g. 1.4.
  std::string AsString() const;
};

// The version record at the start of a SWV frame. The camera fields follow
// DVRIHwV in wire order: mBvk1 (frontal, 1..6), ABv5, ABv6, mBv7, ABv34
// (1..6 each), mBvk2 (frontal, 1..6); their property names are in
// kSwvPropertyNames.
struct NvrSwvMessage {
  NvrVersion DVRSysSwV;
  NvrVersion DVRSysCfgV;
  NvrShortVersion DVRIHwV;
  std::array<NvrVersion, kSwvCameraCount> Cameras;
};

// The 41 property names in record order: "ETH_CCTV_DVRSysSwV",
// "ETH_CCTV_DVRSysCfgV", "ETH_CCTV_DVRIHwV", then "ETH_CCTV_" and each camera
// field's name ("ETH_CCTV_CamFrontalSwV_mBvk1" ... "ETH_CCTV_Cam6SwV_mBvk2").
extern const std::array<std::string_view, kSwvPropertyCount> kSwvPropertyNames;

// Decodes the first 162 bytes of `frame`; an error when it is shorter.
kestrel::Result<NvrSwvMessage> DecodeSwvMessage(std::span<const std::uint8_t> frame);

// The available property `propertyName` (static text) with the version's text.
status::DeviceProperty VersionProperty(const NvrVersion& field, std::string_view propertyName,
                                       const status::StatusTime& timestamp);

class SwvHandler final : public FeedHandler {
 public:
  SwvHandler(status::StatusQueue& sender, std::string rollingStockNumber,
              status::Clock clock = status::SystemClock());

  // Drops any frame that is not exactly 256 bytes (ErrInvalidMessageSize);
  // otherwise puts its document on the status queue and returns no error.
  kestrel::Error Handle(std::span<const std::uint8_t> message) override;

  // The available "CCTV" device with the 41 version properties, stamped now.
  status::DeviceStatus ToDeviceStatus(const NvrSwvMessage& message) const;
};

}  // namespace kestrel::nvr
