#include "service/nvr/diag.h"

#include <charconv>

#include <fmt/format.h>
#include <utility>

#include "logging/logging.h"
#include "text/json_string.h"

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

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Sets a property's value to a short text: written over the old text when
// it has the same length (a frame mostly repeats the last one's values), so
// no call into the library, which assign would make.
void setValue(std::string& value, std::string_view text) {
  if (value.size() == text.size()) {
    text::detail::CopyShort(value.data(), text.data(), text.size());
  } else {
    value.assign(text);
  }
}

// Where a property's value comes from: a field of the frame (its index in
// fieldValues) and a bit of it, or the whole field in decimal.
struct PropertySource {
  std::string name;
  int field;
  int bit;  // kWholeField for the byte fields
};
constexpr int kWholeField = -1;

enum Field : int { kLifeSign, kRecording, kMode, kTempDvr, kTempStor, kDvr, kCam1, kCam2, kCam3, kCam4, kCam5, kCam6 };

std::array<std::uint64_t, 12> fieldValues(const DiagMessage& m) {
  return {m.SystemLifeSign, m.IProtectRecOnHD, m.IGenSystemMod, m.FTempSensorDVR, m.FTempSensStor, m.DiagDVR,
          m.DiagCammBvk1,   m.DiagCamABv5,     m.DiagCamABv6,   m.DiagCammBv7,    m.DiagCamABv34, m.DiagCammBvk2};
}

// One property "<propertyBase>_<Name>" per flag, in table order.
void generateProperties(std::span<const BitFlag> flags, std::string_view propertyBase, int field,
                        std::vector<PropertySource>& out) {
  for (const BitFlag& flag : flags) {
    out.push_back({fmt::format("{}_{}", propertyBase, flag.Name), field, flag.Bit});
  }
}

// Three properties per camera: the front camera "FCam" (when `hasFront`),
// then "Cam1" to "Cam6"; camera i's flag sits at Bit + 29 - 3i.
void generateCameraProperties(std::string_view name, int field, bool hasFront, std::vector<PropertySource>& out) {
  for (int camera = hasFront ? 0 : 1; camera <= 6; ++camera) {
    const std::string namePart = camera == 0 ? std::string("FCam") : fmt::format("Cam{}", camera);
    for (const BitFlag& flag : CamFlags) {
      out.push_back({fmt::format("{}_{}{}", name, namePart, flag.Name), field, flag.Bit + 29 - 3 * camera});
    }
  }
}

// The 142 properties in document order, made once; the names live as long as
// the process, so documents can view them.
const std::vector<PropertySource>& DiagLayout() {
  static const std::vector<PropertySource> layout = [] {
    std::vector<PropertySource> out;
    out.push_back({"ETH_CCTV_SystemLifeSign", kLifeSign, kWholeField});
    out.push_back({"ETH_CCTV_IProtectRecOnHD", kRecording, kWholeField});
    generateProperties(IGenSystemModFlags, "ETH_CCTV_IGenSystemMod", kMode, out);
    generateProperties(TempSensorFlags, "ETH_CCTV_FTempSensorDVR", kTempDvr, out);
    generateProperties(TempSensorFlags, "ETH_CCTV_FTempSensStor", kTempStor, out);
    generateProperties(DvrFlags, "ETH_CCTV_DIAG_DVR", kDvr, out);
    generateCameraProperties("ETH_CCTV_DIAG_CAM_mBvk1", kCam1, true, out);
    generateCameraProperties("ETH_CCTV_DIAG_CAM_ABv5", kCam2, false, out);
    generateCameraProperties("ETH_CCTV_DIAG_CAM_ABv6", kCam3, false, out);
    generateCameraProperties("ETH_CCTV_DIAG_CAM_mBv7", kCam4, false, out);
    generateCameraProperties("ETH_CCTV_DIAG_CAM_ABv34", kCam5, false, out);
    generateCameraProperties("ETH_CCTV_DIAG_CAM_mBvk2", kCam6, true, out);
    return out;
  }();
  return layout;
}

}  // namespace

kestrel::Result<DiagMessage> DecodeDiagMessage(std::span<const std::uint8_t> frame) {
  if (frame.size() < kDiagMessageSize) return std::unexpected(ErrShortDiagMessage);
  const std::uint8_t* p = frame.data();
  DiagMessage m;
  m.SystemLifeSign = p[0];
  m.IProtectRecOnHD = p[1];
  m.IGenSystemMod = be16(p + 2);
  m.FTempSensorDVR = p[4];
  m.FTempSensStor = p[5];
  m.DiagDVR = be16(p + 6);
  m.DiagCammBvk1 = be32(p + 8);
  m.DiagCamABv5 = be32(p + 12);
  m.DiagCamABv6 = be32(p + 16);
  m.DiagCammBv7 = be32(p + 20);
  m.DiagCamABv34 = be32(p + 24);
  m.DiagCammBvk2 = be32(p + 28);
  return m;
}

std::vector<status::DeviceProperty> DiagProperties(const DiagMessage& diagMessage,
                                                        const status::StatusTime& measurementTime) {
  std::vector<status::DeviceProperty> out;
  FillDiagProperties(diagMessage, measurementTime, out);
  return out;
}

void FillDiagProperties(const DiagMessage& diagMessage, const status::StatusTime& measurementTime,
                        std::vector<status::DeviceProperty>& out) {
  const auto fields = fieldValues(diagMessage);
  const auto& layout = DiagLayout();
  out.resize(layout.size());
  status::DeviceProperty* property = out.data();
  for (const PropertySource& source : layout) {
    const std::uint64_t value = fields[static_cast<std::size_t>(source.field)];
    property->Name = source.name;
    property->IsAvailable = true;
    if (source.bit == kWholeField) {
      char buf[20];
      setValue(property->Value, std::string_view(buf, std::to_chars(buf, buf + sizeof buf, value).ptr));
    } else {
      // Bits beyond a field's width read as 0: the fields are widened with zeros.
      const bool set = source.bit < 64 && ((value >> source.bit) & 1U) != 0;
      setValue(property->Value, set ? std::string_view("true") : std::string_view("false"));
    }
    property->TimeOfMeasurement = measurementTime;
    ++property;
  }
}

namespace {
constexpr FrameKind kKind{"DIAG", kDiagMessageSize, "diag_received_ok", "diag_received_nok"};
}  // namespace

DiagHandler::DiagHandler(status::StatusQueue& sender, std::string rollingStockNumber, status::Clock clock)
    : FeedHandler(kKind, sender, std::move(rollingStockNumber), std::move(clock)) {}

kestrel::Error DiagHandler::Handle(std::span<const std::uint8_t> message) {
  return HandleFrame(kKind, message, DecodeDiagMessage,
                     [this](const DiagMessage& m) { return ToDeviceStatus(m); }, output_,
                     counts_, sizeWarnings_);
}

status::DeviceStatus DiagHandler::ToDeviceStatus(const DiagMessage& message) const {
  const status::StatusTime timestamp = output_.Timestamp();
  logging::Debugf("Generating DeviceStatus message for RSU {} at {}", output_.RollingStockNumber(), timestamp.View());
  status::DeviceStatus doc = output_.Spare();
  FillDiagProperties(message, timestamp,
                     status::RenewDeviceStatus(doc, output_.RollingStockNumber(), timestamp, true).Properties);
  return doc;
}

}  // namespace kestrel::nvr
