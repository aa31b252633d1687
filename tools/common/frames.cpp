/*
 * Maps flag and version names onto the fields of a message and lays the message out as wire bytes.
 * The setters look names up in tables built once on first use, change the message in place and
 * report an unknown name as an error; the encoders then copy each field to a fixed offset. The
 * order of kCoachPositions ties everything together: it decides the flag names, the camera word
 * each one reaches and the index of each camera version.
 */
#include "tools/common/frames.h"

#include <fmt/format.h>

#include <charconv>
#include <functional>
#include <span>
#include <utility>

namespace kestrel::tools {

namespace {

constexpr std::string_view kPropertyPrefix = "ETH_CCTV_";

// The six coach positions in wire order, and whether each has a front camera.
constexpr std::pair<std::string_view, bool> kCoachPositions[] = {
    {"mBvk1", true}, {"ABv5", false}, {"ABv6", false}, {"mBv7", false}, {"ABv34", false}, {"mBvk2", true},
};

// Writes the high byte first whatever the host's byte order: 0x1234 becomes 12 34.
void putBe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void putBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

void putVersion(std::uint8_t* p, const nvr::NvrVersion& v) {
  p[0] = v.V;
  p[1] = v.X;
  p[2] = v.Y;
  p[3] = v.Z;
}

// Works for each field width; the casts bring the result back from int, to which narrow operands
// are promoted. With field 0x05, setting bit 1 gives 0x07 and clearing bit 0 gives 0x04.
template <typename U>
void setBit(U& field, int bit, bool on) {
  const U mask = static_cast<U>(U{1} << bit);
  field = on ? static_cast<U>(field | mask) : static_cast<U>(field & ~mask);
}

// One named flag: where its bit lives in the record.
struct DiagFlag {
  std::string name;
  // Wraps the member pointer and the bit, so that fields of different types fit in one list.
  std::function<void(nvr::DiagMessage&, bool)> set;
};

// Every flag of the DIAG record, in document order. The names and bits of
// the plain fields come from kestrel's own tables; the camera fields place
// camera i's three bits at Bit + 29 - 3i, camera 0 being the front camera.
std::vector<DiagFlag> buildDiagFlags() {
  std::vector<DiagFlag> out;
  auto addField = [&out](std::string_view base, std::span<const nvr::BitFlag> flags, auto member) {
    for (const nvr::BitFlag& f : flags) {
      out.push_back({fmt::format("{}_{}", base, f.Name),
                     [member, bit = f.Bit](nvr::DiagMessage& m, bool on) { setBit(m.*member, bit, on); }});
    }
  };
  auto addCameras = [&out](std::string_view position, std::uint32_t nvr::DiagMessage::*member,
                           bool hasFront) {
    // A position without a front camera starts at 1, so the bits of camera 0 get no name there.
    // For a flag with Bit 0 the front camera uses bit 29, camera 1 bit 26 and camera 6 bit 11.
    for (int cam = hasFront ? 0 : 1; cam <= 6; ++cam) {
      const std::string camera = cam == 0 ? std::string("FCam") : fmt::format("Cam{}", cam);
      for (const nvr::BitFlag& f : nvr::CamFlags) {
        out.push_back({fmt::format("DIAG_CAM_{}_{}{}", position, camera, f.Name),
                       [member, bit = f.Bit + 29 - 3 * cam](nvr::DiagMessage& m, bool on) {
                         setBit(m.*member, bit, on);
                       }});
      }
    }
  };
  addField("IGenSystemMod", nvr::IGenSystemModFlags, &nvr::DiagMessage::IGenSystemMod);
  addField("FTempSensorDVR", nvr::TempSensorFlags, &nvr::DiagMessage::FTempSensorDVR);
  addField("FTempSensStor", nvr::TempSensorFlags, &nvr::DiagMessage::FTempSensStor);
  addField("DIAG_DVR", nvr::DvrFlags, &nvr::DiagMessage::DiagDVR);
  // Runs parallel to kCoachPositions; reordering one without the other would make a name set
  // another coach's bits.
  constexpr std::uint32_t nvr::DiagMessage::*cameraFields[] = {
      &nvr::DiagMessage::DiagCammBvk1, &nvr::DiagMessage::DiagCamABv5,  &nvr::DiagMessage::DiagCamABv6,
      &nvr::DiagMessage::DiagCammBv7,  &nvr::DiagMessage::DiagCamABv34, &nvr::DiagMessage::DiagCammBvk2,
  };
  for (std::size_t i = 0; i < std::size(kCoachPositions); ++i) {
    addCameras(kCoachPositions[i].first, cameraFields[i], kCoachPositions[i].second);
  }
  return out;
}

const std::vector<DiagFlag>& DiagFlags() {
  static const std::vector<DiagFlag> flags = buildDiagFlags();
  return flags;
}

std::string_view withoutPrefix(std::string_view name) {
  if (name.starts_with(kPropertyPrefix)) name.remove_prefix(kPropertyPrefix.size());
  return name;
}

// Parses "a.b[.c.d]" with exactly `parts.size()` decimal bytes.
bool parseDotted(std::string_view text, std::span<std::uint8_t> parts) {
  const char* p = text.data();
  const char* end = p + text.size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) {
      if (p == end || *p != '.') return false;
      ++p;
    }
    unsigned value = 0;
    auto [next, ec] = std::from_chars(p, end, value);
    // Refuses an empty part, a sign and a number above 255. On failure the earlier parts may
    // already be written, so callers must not use them.
    if (ec != std::errc{} || next == p || value > 255) return false;
    parts[i] = static_cast<std::uint8_t>(value);
    p = next;
  }
  // Text left over is an error too: "1.2.3" read into two parts stops at ".3" and fails.
  return p == end;
}

}  // namespace

DiagFrame EncodeDiagMessage(const nvr::DiagMessage& m) {
  DiagFrame f{};
  f[0] = m.SystemLifeSign;
  f[1] = m.IProtectRecOnHD;
  putBe16(&f[2], m.IGenSystemMod);
  f[4] = m.FTempSensorDVR;
  f[5] = m.FTempSensStor;
  putBe16(&f[6], m.DiagDVR);
  // Six camera words of 4 bytes fill offsets 8 to 31, in the order of kCoachPositions.
  putBe32(&f[8], m.DiagCammBvk1);
  putBe32(&f[12], m.DiagCamABv5);
  putBe32(&f[16], m.DiagCamABv6);
  putBe32(&f[20], m.DiagCammBv7);
  putBe32(&f[24], m.DiagCamABv34);
  putBe32(&f[28], m.DiagCammBvk2);
  return f;
}

SwvFrame EncodeSwvMessage(const nvr::NvrSwvMessage& m) {
  SwvFrame f{};
  putVersion(&f[0], m.DVRSysSwV);
  putVersion(&f[4], m.DVRSysCfgV);
  f[8] = m.DVRIHwV.X;
  f[9] = m.DVRIHwV.Y;
  // Camera i starts at 10 + 4i, so the last of 38 takes bytes 158 to 161; the rest keeps the zeros
  // from the initialiser.
  for (std::size_t i = 0; i < m.Cameras.size(); ++i) putVersion(&f[10 + 4 * i], m.Cameras[i]);
  return f;
}

const std::vector<std::string>& DiagFlagNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const DiagFlag& f : DiagFlags()) out.push_back(f.name);
    return out;
  }();
  return names;
}

// Touches one bit only. Setting a mode flag here leaves the other modes as they are, unlike
// SetSystemMode. An unknown name leaves the message unchanged.
kestrel::Error SetDiagFlag(nvr::DiagMessage& m, std::string_view name, bool on) {
  const std::string_view bare = withoutPrefix(name);
  for (const DiagFlag& f : DiagFlags()) {
    if (f.name == bare) {
      f.set(m, on);
      return {};
    }
  }
  return kestrel::Error::New(fmt::format("unknown DIAG flag {}", name));
}

kestrel::Error SetSystemMode(nvr::DiagMessage& m, std::string_view mode) {
  for (const nvr::BitFlag& f : nvr::IGenSystemModFlags) {
    if (f.Name == mode) {
      // Clears every mode first and sets the chosen one last, as the loop clears that bit too.
      // Bits outside the table keep their value.
      for (const nvr::BitFlag& other : nvr::IGenSystemModFlags) setBit(m.IGenSystemMod, other.Bit, false);
      setBit(m.IGenSystemMod, f.Bit, true);
      return {};
    }
  }
  return kestrel::Error::New(fmt::format("unknown system mode {}", mode));
}

const std::vector<std::string>& SwvFieldNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out = {"DVRSysSwV", "DVRSysCfgV", "DVRIHwV"};
    // The order must match NvrSwvMessage::Cameras, since SetSwvVersion pairs name 3 + i with
    // camera i: Cam1SwV_ABv5 is name 10 and so camera 7.
    for (const auto& [position, hasFront] : kCoachPositions) {
      if (hasFront) out.push_back(fmt::format("CamFrontalSwV_{}", position));
      for (int cam = 1; cam <= 6; ++cam) out.push_back(fmt::format("Cam{}SwV_{}", cam, position));
    }
    return out;
  }();
  return names;
}

kestrel::Error SetSwvVersion(nvr::NvrSwvMessage& m, std::string_view name, std::string_view text) {
  const std::string_view bare = withoutPrefix(name);
  const auto malformed = [&](std::string_view form) {
    return kestrel::Error::New(fmt::format("version of {} must be {} with numbers 0 to 255, not {:?}", bare,
                                           form, text));
  };
  // Handled apart because this version has two parts, not four, and its own type.
  if (bare == "DVRIHwV") {
    std::uint8_t parts[2];
    if (!parseDotted(text, parts)) return malformed("X.Y");
    m.DVRIHwV = nvr::NvrShortVersion{parts[0], parts[1]};
    return {};
  }
  nvr::NvrVersion* field = nullptr;
  if (bare == "DVRSysSwV") field = &m.DVRSysSwV;
  if (bare == "DVRSysCfgV") field = &m.DVRSysCfgV;
  const auto& names = SwvFieldNames();
  for (std::size_t i = 0; i < m.Cameras.size(); ++i) {
    if (names[3 + i] == bare) field = &m.Cameras[i];
  }
  if (field == nullptr) return kestrel::Error::New(fmt::format("unknown SWV version field {}", name));
  std::uint8_t parts[4];
  // Parses into a local array first, so a malformed text leaves the message as it was.
  if (!parseDotted(text, parts)) return malformed("V.X.Y.Z");
  *field = nvr::NvrVersion{parts[0], parts[1], parts[2], parts[3]};
  return {};
}

}  // namespace kestrel::tools
