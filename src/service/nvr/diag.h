// The DIAG feed: 32-byte frames with the recorder's life sign, modes,
// temperatures and failure bits, and three failure bits per camera.
//
// DiagHandler turns each good frame into a DeviceStatus of 142 properties,
// counts every frame as FromRS_NVR,diag_received_ok or _nok, and puts the
// document on the status queue. It runs on the DIAG watchdog loop's worker,
// one frame at a time; it keeps nothing of a frame after Handle returns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "logging/rate_limit.h"
#include "service/nvr/status_output.h"
#include "service/nvr/watchdog.h"
#include "service/status/device_status.h"

namespace kestrel::nvr {

inline constexpr std::size_t kDiagMessageSize = 32;
inline constexpr std::size_t kDiagPropertyCount = 142;

// The DIAG frame, decoded big-endian, fields in wire order.
struct DiagMessage {
  std::uint8_t SystemLifeSign = 0;
  std::uint8_t IProtectRecOnHD = 0;
  std::uint16_t IGenSystemMod = 0;
  std::uint8_t FTempSensorDVR = 0;
  std::uint8_t FTempSensStor = 0;
  std::uint16_t DiagDVR = 0;
  std::uint32_t DiagCammBvk1 = 0;
  std::uint32_t DiagCamABv5 = 0;
  std::uint32_t DiagCamABv6 = 0;
  std::uint32_t DiagCammBv7 = 0;
  std::uint32_t DiagCamABv34 = 0;
  std::uint32_t DiagCammBvk2 = 0;
};

// Decodes the first 32 bytes of `frame`; an error when it is shorter.
kestrel::Result<DiagMessage> DecodeDiagMessage(std::span<const std::uint8_t> frame);

// One reported bit of a field; bit 0 is the least significant.
struct BitFlag {
  std::string_view Name;
  int Bit;
};

extern const std::array<BitFlag, 7> IGenSystemModFlags;
extern const std::array<BitFlag, 4> TempSensorFlags;
extern const std::array<BitFlag, 11> DvrFlags;
// One camera's bits relative to its group: camera index i uses Bit + 29 - 3i.
extern const std::array<BitFlag, 3> CamFlags;

// The 142 properties of a DIAG frame, always in the same order: the two
// bytes in decimal, then "true"/"false" per flag of IGenSystemModFlags,
// TempSensorFlags (twice), DvrFlags and the cameras of the six coach
// positions ("<base>_FCam<flag>" where a front camera exists, then
// "<base>_Cam1<flag>" to "<base>_Cam6<flag>").
std::vector<status::DeviceProperty> DiagProperties(const DiagMessage& diagMessage,
                                                   const status::StatusTime& measurementTime);
// The same properties written over those `out` holds, in place: a vector
// that held a DIAG document's properties is overwritten without an allocation.
void FillDiagProperties(const DiagMessage& diagMessage, const status::StatusTime& measurementTime,
                        std::vector<status::DeviceProperty>& out);

class DiagHandler final : public FeedHandler {
 public:
  DiagHandler(status::StatusQueue& sender, std::string rollingStockNumber,
              status::Clock clock = status::SystemClock());

  // Drops any frame that is not exactly 32 bytes (ErrInvalidMessageSize);
  // otherwise puts its document on the status queue and returns no error.
  kestrel::Error Handle(std::span<const std::uint8_t> message) override;

  // The available "CCTV" device with the frame's properties, stamped now.
  status::DeviceStatus ToDeviceStatus(const DiagMessage& message) const;
};

}  // namespace kestrel::nvr
