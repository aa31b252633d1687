#include "service/nvr/diag.h"

#include <charconv>
#include <utility>

#include "logging/logging.h"

namespace kestrel::nvr {

const std::array<BitFlag, 7> IGenSystemModFlags = {{
    {"Normal", 15},
    {"Alarm", 14},
    {"Startup", 13},
    {"Download", 12},
    {"Faulty", 11},
    {"Test", 10},
    {"Maintenance", 9},
}};

const std::array<BitFlag, 4> TempSensorFlags = {{
    {"Ok", 7},
    {"TooCold", 6},
    {"TooHot", 5},
    {"NoInfo", 4},
}};

const std::array<BitFlag, 11> DvrFlags = {{
    {"FDVRMajorFail", 15},
    {"FIpWatch", 14},
    {"FApplWatch", 13},
    {"FResetOpOnTimeS", 12},
    {"FSensorTempFail", 11},
    {"IStorUPresent", 10},
    {"FStorUMinorFail", 9},
    {"FStorUMajorFail", 8},
    {"FStorUSmartFail", 7},
    {"FKAVOComFault", 6},
    {"IBatteryLow", 5},
}};

const std::array<BitFlag, 3> CamFlags = {{
    {"Com_Fault", 2},
    {"_Fault", 1},
    {"_Obstruction", 0},
}};

namespace {

const kestrel::Error ErrShortDiagMessage = kestrel::Error::New("unexpected end of data");

std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::uint32_t Be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

bool BitSet(std::uint64_t value, int bit) { return bit >= 0 && bit < 64 && ((value >> bit) & 1U) != 0; }

// Appends the available property `name` with `value`, built in place.
void Add(std::vector<status::DeviceProperty>& out, std::string name, std::string value, const std::string& time) {
  out.emplace_back(std::move(name), true, std::move(value), time);
}

std::string Decimal(std::uint8_t v) {
  char buf[4];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

std::string BoolText(bool b) { return b ? "true" : "false"; }

}  // namespace

kestrel::Result<DiagMessage> DecodeDiagMessage(std::span<const std::uint8_t> frame) {
  if (frame.size() < kDiagMessageSize) return std::unexpected(ErrShortDiagMessage);
  const std::uint8_t* p = frame.data();
  DiagMessage m;
  m.SystemLifeSign = p[0];
  m.IProtectRecOnHD = p[1];
  m.IGenSystemMod = Be16(p + 2);
  m.FTempSensorDVR = p[4];
  m.FTempSensStor = p[5];
  m.DiagDVR = Be16(p + 6);
  m.DiagCammBvk1 = Be32(p + 8);
  m.DiagCamABv5 = Be32(p + 12);
  m.DiagCamABv6 = Be32(p + 16);
  m.DiagCammBv7 = Be32(p + 20);
  m.DiagCamABv34 = Be32(p + 24);
  m.DiagCammBvk2 = Be32(p + 28);
  return m;
}

void generateProperties(std::span<const BitFlag> flags, std::string_view propertyBase,
                        std::uint64_t fieldValue, const std::string& measurementTime,
                        std::vector<status::DeviceProperty>& out) {
  for (const BitFlag& flag : flags) {
    std::string name;
    name.reserve(propertyBase.size() + 1 + flag.Name.size());
    name.append(propertyBase).append(1, '_').append(flag.Name);
    Add(out, std::move(name), BoolText(BitSet(fieldValue, flag.Bit)), measurementTime);
  }
}

void generateCameraProperties(std::string_view name, std::uint32_t fieldValue,
                              const std::string& measurementTime, bool hasFront,
                              std::vector<status::DeviceProperty>& out) {
  for (int camera = hasFront ? 0 : 1; camera <= 6; ++camera) {
    const char cameraName[] = {'C', 'a', 'm', static_cast<char>('0' + camera)};
    const std::string_view namePart = camera == 0 ? std::string_view("FCam") : std::string_view(cameraName, 4);
    for (const BitFlag& flag : CamFlags) {
      const int bit = flag.Bit + 29 - 3 * camera;
      std::string propertyName;
      propertyName.reserve(name.size() + 1 + namePart.size() + flag.Name.size());
      propertyName.append(name).append(1, '_').append(namePart).append(flag.Name);
      Add(out, std::move(propertyName), BoolText(bit < 32 && BitSet(fieldValue, bit)), measurementTime);
    }
  }
}

std::vector<status::DeviceProperty> convertToProperties(const DiagMessage& diagMessage,
                                                        const std::string& measurementTime) {
  std::vector<status::DeviceProperty> out;
  out.reserve(kDiagPropertyCount);
  Add(out, "ETH_CCTV_SystemLifeSign", Decimal(diagMessage.SystemLifeSign), measurementTime);
  Add(out, "ETH_CCTV_IProtectRecOnHD", Decimal(diagMessage.IProtectRecOnHD), measurementTime);
  generateProperties(IGenSystemModFlags, "ETH_CCTV_IGenSystemMod", diagMessage.IGenSystemMod, measurementTime, out);
  generateProperties(TempSensorFlags, "ETH_CCTV_FTempSensorDVR", diagMessage.FTempSensorDVR, measurementTime, out);
  generateProperties(TempSensorFlags, "ETH_CCTV_FTempSensStor", diagMessage.FTempSensStor, measurementTime, out);
  generateProperties(DvrFlags, "ETH_CCTV_DIAG_DVR", diagMessage.DiagDVR, measurementTime, out);
  generateCameraProperties("ETH_CCTV_DIAG_CAM_mBvk1", diagMessage.DiagCammBvk1, measurementTime, true, out);
  generateCameraProperties("ETH_CCTV_DIAG_CAM_ABv5", diagMessage.DiagCamABv5, measurementTime, false, out);
  generateCameraProperties("ETH_CCTV_DIAG_CAM_ABv6", diagMessage.DiagCamABv6, measurementTime, false, out);
  generateCameraProperties("ETH_CCTV_DIAG_CAM_mBv7", diagMessage.DiagCammBv7, measurementTime, false, out);
  generateCameraProperties("ETH_CCTV_DIAG_CAM_ABv34", diagMessage.DiagCamABv34, measurementTime, false, out);
  generateCameraProperties("ETH_CCTV_DIAG_CAM_mBvk2", diagMessage.DiagCammBvk2, measurementTime, true, out);
  return out;
}

DiagHandler::DiagHandler(StatusQueue& sender, std::string rollingStockNumber, std::stop_token stop,
                         status::Clock clock)
    : output_(sender, std::move(rollingStockNumber), std::move(stop), std::move(clock)) {}

kestrel::Error DiagHandler::Handle(std::span<const std::uint8_t> message) {
  static constexpr FrameKind kKind{"DIAG", kDiagMessageSize, "diag_received_ok", "diag_received_nok"};
  return HandleFrame(kKind, message, DecodeDiagMessage,
                     [this](const DiagMessage& m) { return parseDiagMessageToDeviceStatus(m); }, output_);
}

status::DeviceStatus DiagHandler::parseDiagMessageToDeviceStatus(const DiagMessage& message) const {
  std::string timestamp = output_.Timestamp();
  logging::Debugf("Generating DeviceStatus message for RSU {} at {}", output_.RollingStockNumber(), timestamp);
  auto properties = convertToProperties(message, timestamp);
  return status::NewDeviceStatus(output_.RollingStockNumber(), std::move(timestamp), true, std::move(properties));
}

DiagHandler NewDiagHandler(StatusQueue& sender, std::string rollingStockNumber, std::stop_token stop,
                           status::Clock clock) {
  return DiagHandler(sender, std::move(rollingStockNumber), std::move(stop), std::move(clock));
}

}  // namespace kestrel::nvr
