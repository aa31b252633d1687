// The tools' frame encoder against kestrel's own decoder and documents.
#include "tools/common/frames.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "service/nvr/diag.h"
#include "service/nvr/swv.h"
#include "tools/common/hex.h"

namespace kestrel::tools {
namespace {

// Gathers the fields into a tuple so that gtest can compare two messages with one ==. A field left
// out here would go unchecked in the tests that use it.
auto Fields(const nvr::DiagMessage& m) {
  return std::tuple(m.SystemLifeSign, m.IProtectRecOnHD, m.IGenSystemMod, m.FTempSensorDVR, m.FTempSensStor,
                    m.DiagDVR, m.DiagCammBvk1, m.DiagCamABv5, m.DiagCamABv6, m.DiagCammBv7, m.DiagCamABv34,
                    m.DiagCammBvk2);
}

TEST(EncodeDiagMessage, RoundTripsThroughTheDecoder) {
  struct Case {
    const char* label;
    nvr::DiagMessage message;
  };
  const Case cases[] = {
      {"all zero", {}},
      {"all ones", {0xFF, 0xFF, 0xFFFF, 0xFF, 0xFF, 0xFFFF, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u}},
      // Every byte different, so a field written to the wrong place or in the
      // wrong byte order cannot come back equal.
      {"distinct bytes",
       {0x11, 0x22, 0x3344, 0x55, 0x66, 0x7788, 0x99AABBCC, 0xDDEEFF01, 0x02030405, 0x06070809, 0x0A0B0C0D,
        0x0E0F1012}},
  };
  // Both directions run here, so an offset wrong in the same way in encoder and decoder would
  // still pass; the fixed positions in the next test cover that.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const DiagFrame frame = EncodeDiagMessage(c.message);
    auto decoded = nvr::DecodeDiagMessage(frame);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(Fields(*decoded), Fields(c.message));
  }
}

// Fields go out high byte first. DIAG_CAM_ABv6_Cam5_Fault shows it: its camera field starts at
// byte 16, so 0x80 in byte 18 is bit 15 of the 32-bit value. The last case carries the ETH_CCTV_
// prefix, which SetDiagFlag accepts as well as the short form.
TEST(SetDiagFlag, PutsTheBitWhereTheWireLayoutHasIt) {
  // Positions read off the frame layout: bit 15 of a 16-bit field is the top
  // bit of its first byte, bit 31 of a camera field the top bit of its first.
  struct Case {
    const char* flag;
    std::size_t offset;
    std::uint8_t byte;
  };
  const Case cases[] = {
      {"IGenSystemMod_Normal", 2, 0x80},
      {"IGenSystemMod_Maintenance", 2, 0x02},
      {"FTempSensorDVR_Ok", 4, 0x80},
      {"FTempSensStor_NoInfo", 5, 0x10},
      {"DIAG_DVR_FDVRMajorFail", 6, 0x80},
      {"DIAG_DVR_FStorUMajorFail", 6, 0x01},
      {"DIAG_DVR_IBatteryLow", 7, 0x20},
      {"DIAG_CAM_mBvk1_FCamCom_Fault", 8, 0x80},
      {"DIAG_CAM_ABv5_Cam1Com_Fault", 12, 0x10},
      {"DIAG_CAM_ABv6_Cam5_Fault", 18, 0x80},
      {"DIAG_CAM_ABv34_Cam6_Obstruction", 26, 0x08},
      {"ETH_CCTV_DIAG_CAM_mBvk2_Cam6_Obstruction", 30, 0x08},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    nvr::DiagMessage m;
    // The setters return something that tests true on an error, hence ASSERT_FALSE for success.
    ASSERT_FALSE(SetDiagFlag(m, c.flag, true));
    const DiagFrame frame = EncodeDiagMessage(m);
    DiagFrame expected{};
    expected[c.offset] = c.byte;
    // Comparing the whole frame also catches stray bits elsewhere, and the hex text makes a
    // mismatch readable.
    EXPECT_EQ(FormatHex(frame), FormatHex(expected));
  }
}

// kestrel's document of `m`, flags only (the two byte properties dropped).
std::vector<status::DeviceProperty> FlagProperties(const nvr::DiagMessage& m) {
  auto decoded = nvr::DecodeDiagMessage(EncodeDiagMessage(m));
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_TRUE(decoded.has_value());
  auto props = nvr::DiagProperties(*decoded, "t");
  props.erase(props.begin(), props.begin() + 2);
  return props;
}

// Each name is tried from both sides: set in an empty message, where it alone must read "true",
// and cleared in a full one, where it alone must read "false". The first catches a name that sets
// extra bits, the second one that clears its neighbours.
TEST(SetDiagFlag, EachNameTurnsExactlyItsOwnPropertyOnAndOff) {
  const auto& names = DiagFlagNames();
  ASSERT_EQ(names.size(), nvr::kDiagPropertyCount - 2);
  // A set drops duplicates, so equal sizes mean that no name is listed twice.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  // The two leading byte fields can stay 0, since FlagProperties drops their properties.
  nvr::DiagMessage allOnes{0, 0, 0xFFFF, 0xFF, 0xFF, 0xFFFF, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string property = "ETH_CCTV_" + name;
    nvr::DiagMessage on;
    ASSERT_FALSE(SetDiagFlag(on, name, true));
    nvr::DiagMessage off = allOnes;
    ASSERT_FALSE(SetDiagFlag(off, name, false));
    for (const auto& p : FlagProperties(on)) EXPECT_EQ(p.Value, p.Name == property ? "true" : "false") << p.Name;
    for (const auto& p : FlagProperties(off)) EXPECT_EQ(p.Value, p.Name == property ? "false" : "true") << p.Name;
  }
}

TEST(SetDiagFlag, RefusesUnknownNames) {
  nvr::DiagMessage m;
  // The last name joins a camera group and a suffix that both occur in valid names, but not
  // together, so matching the parts separately would not be enough.
  for (const char* name : {"", "Normal", "DIAG_DVR_Nope", "ETH_CCTV_", "DIAG_CAM_ABv5_FCamCom_Fault"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(SetDiagFlag(m, name, true));
  }
  // One message goes through all the refused calls, so this shows that none of them changed it.
  EXPECT_EQ(Fields(m), Fields(nvr::DiagMessage{}));
}

TEST(SetSystemMode, LeavesExactlyOneModeSet) {
  nvr::DiagMessage m;
  m.IGenSystemMod = 0xFFFF;
  ASSERT_FALSE(SetSystemMode(m, "Alarm"));
  // Bits 15 to 9 are the modes: 0xFFFF loses them and becomes 0x01FF, then Alarm adds 0x4000,
  // giving 0x41FF.
  EXPECT_EQ(m.IGenSystemMod, 0x4000 | 0x01FF) << "bits 8 to 0 are not modes and stay";
  EXPECT_TRUE(SetSystemMode(m, "alarm"));
}

// Sets one field at a time and follows it through encoder, decoder and document. It relies on
// SwvFieldNames having the same order as the document's properties, as index i is used for both.
TEST(SetSwvVersion, EveryFieldLandsInItsOwnPropertyOfTheDocument) {
  const auto& names = SwvFieldNames();
  ASSERT_EQ(names.size(), nvr::kSwvPropertyCount);
  status::StatusQueue queue(1);
  const auto handler = nvr::SwvHandler(queue, "2401");
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const std::string version = names[i] == "DVRIHwV" ? "7.200" : fmt::format("{}.2.{}.255", i + 1, 250 - i);
    nvr::NvrSwvMessage m;
    ASSERT_FALSE(SetSwvVersion(m, names[i], version));
    const SwvFrame frame = EncodeSwvMessage(m);
    auto decoded = nvr::DecodeSwvMessage(frame);
    ASSERT_TRUE(decoded.has_value());
    const auto doc = handler.ToDeviceStatus(*decoded);
    const auto& props = doc.Device.at(0).Properties;
    ASSERT_EQ(props.size(), names.size());
    for (std::size_t j = 0; j < props.size(); ++j) {
      if (j == i) {
        EXPECT_EQ(props[j].Name, "ETH_CCTV_" + names[i]);
        EXPECT_EQ(props[j].Value, version);
      } else {
        EXPECT_THAT(props[j].Value, ::testing::AnyOf("0.0.0.0", "0.0")) << props[j].Name;
      }
    }
  }
}

// DVRIHwV takes only bytes 8 and 9, so the four-byte field after it starts at 10. In the two
// camera versions each number equals its own offset, which makes a shifted field easy to spot.
// Names work with and without the ETH_CCTV_ prefix.
TEST(EncodeSwvMessage, PlacesFieldsAtTheirOffsets) {
  nvr::NvrSwvMessage m;
  ASSERT_FALSE(SetSwvVersion(m, "DVRSysSwV", "1.22.0.255"));
  ASSERT_FALSE(SetSwvVersion(m, "DVRIHwV", "1.4"));
  ASSERT_FALSE(SetSwvVersion(m, "ETH_CCTV_CamFrontalSwV_mBvk1", "10.11.12.13"));
  ASSERT_FALSE(SetSwvVersion(m, "Cam6SwV_mBvk2", "158.159.160.161"));
  const SwvFrame frame = EncodeSwvMessage(m);
  SwvFrame expected{};
  for (auto [offset, value] : std::initializer_list<std::pair<std::size_t, std::uint8_t>>{
           {0, 1}, {1, 22}, {2, 0}, {3, 255}, {8, 1}, {9, 4}, {10, 10}, {11, 11}, {12, 12}, {13, 13},
           {158, 158}, {159, 159}, {160, 160}, {161, 161}}) {
    expected[offset] = value;
  }
  EXPECT_EQ(FormatHex(frame), FormatHex(expected));
}

TEST(SetSwvVersion, RefusesMalformedVersionsAndUnknownFields) {
  struct Case {
    const char* field;
    const char* text;
  };
  const Case cases[] = {
      {"DVRSysSwV", "1.2.3"},    {"DVRSysSwV", "1.2.3.256"}, {"DVRSysSwV", "1.2.3.4.5"}, {"DVRSysSwV", ""},
      {"DVRSysSwV", "1..2.3"},   {"DVRSysSwV", "a.b.c.d"},   {"DVRSysSwV", "-1.2.3.4"},  {"DVRSysSwV", "1.2.3.4 "},
      {"DVRIHwV", "1.2.3.4"},    {"DVRIHwV", "1"},           {"Cam7SwV_ABv5", "1.2.3.4"}, {"", "1.2.3.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}={}", c.field, c.text));
    nvr::NvrSwvMessage m;
    EXPECT_TRUE(SetSwvVersion(m, c.field, c.text));
    EXPECT_EQ(FormatHex(EncodeSwvMessage(m)), FormatHex(SwvFrame{}));
  }
}

// A # hides the rest of its line, including letters that are hex digits, and reading resumes on
// the next line. Spacing may separate pairs but not stand in for a digit: "12 3" is refused for
// its lone 3.
TEST(ParseHex, ReadsPairsAndSkipsSpacingPrefixesAndComments) {
  struct Case {
    const char* text;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {
      {"", {}},
      {"00 ff Aa", {0x00, 0xFF, 0xAA}},
      {"0x01 0X02\n0a0b", {0x01, 0x02, 0x0A, 0x0B}},
      {"# DIAG frame\n11 # life sign\n\t22\r\n", {0x11, 0x22}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto bytes = ParseHex(c.text);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Text();
    EXPECT_EQ(*bytes, c.bytes);
  }
  for (const char* bad : {"1", "0g", "12 3", "zz", "12,34"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseHex(bad).has_value());
  }
  const DiagFrame frame = EncodeDiagMessage({0x11, 0x22, 0x3344, 0x55, 0x66, 0x7788, 1, 2, 3, 4, 5, 6});
  auto back = ParseHex(FormatHex(frame));
  ASSERT_TRUE(back.has_value());
  // The four-iterator form of std::equal also compares the lengths, so missing or extra bytes fail
  // too.
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), back->begin(), back->end()));
}

}  // namespace
}  // namespace kestrel::tools
