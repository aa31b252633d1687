/*
 * Feeds 32-byte diagnostic frames to the handler and checks the status document each one puts on
 * the queue. The tests go from the whole to the parts: one sample frame against a stored JSON
 * document, then the fixed list of properties, then single bits and the property each one sets.
 * Frames of another size must leave the queue empty and raise the error counter. The decoder is
 * also called directly, to check byte order and short input without a queue.
 */
#include "service/nvr/diag.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "nvr_test_support.h"
#include "service/status/json.h"

namespace kestrel::nvr {
namespace {

using testing::kFixedTimestamp;
using testing::RateCount;

// A frame whose every field has bits that land on different properties.
const Frame kSampleFrame = {
    17,   0,    0x80, 0x00,                 // life sign, recording, mode Normal
    0x40, 0x20,                             // DVR sensor TooCold, storage sensor TooHot
    0x80, 0x20,                             // FDVRMajorFail, IBatteryLow
    0x80, 0x00, 0x00, 0x00,                 // mBvk1 FCamCom_Fault
    0x10, 0x00, 0x00, 0x00,                 // ABv5 Cam1Com_Fault
    0x04, 0x00, 0x00, 0x00,                 // ABv6 Cam1_Obstruction
    0x00, 0x00, 0x08, 0x00,                 // mBv7 Cam6_Obstruction
    0x00, 0x01, 0x00, 0x00,                 // ABv34 Cam5Com_Fault
    0xE0, 0x00, 0x10, 0x00,                 // mBvk2 all of FCam, Cam6_Fault
};

using DiagHandlerTest = testing::HandlerTest<DiagHandler>;

// Collects the names of the flags that are set. The two numeric properties hold decimal text, so
// they never match "true". The result is a set, so comparing it ignores the order of the
// properties but still catches a flag too many as well as one missing. A document without a device
// makes at(0) throw.
std::set<std::string> TrueFlags(const status::DeviceStatus& doc) {
  std::set<std::string> out;
  for (const auto& p : doc.Device.at(0).Properties) {
    if (p.Value == "true") out.insert(std::string(p.Name));
  }
  return out;
}

TEST_F(DiagHandlerTest, SampleFrameGivesExactDocument) {
  const auto doc = DocumentOf(kSampleFrame);
  // The comparison is byte for byte, so property order and spacing count too. ReadTestFile gives
  // an empty string when the file cannot be opened, which shows up here as a mismatch.
  EXPECT_EQ(status::ToJson(doc), testing::ReadTestFile("diag_document.json"));
}

TEST_F(DiagHandlerTest, EveryFrameGives142AvailablePropertiesInFixedOrder) {
  const auto zero = DocumentOf(Frame(32, 0x00));
  const auto ones = DocumentOf(Frame(32, 0xFF));
  const auto sample = DocumentOf(kSampleFrame);
  // The zero document comes first on purpose: its device and property count are asserted before
  // the other two rounds index into it as the reference for the names.
  for (const auto* doc : {&zero, &ones, &sample}) {
    ASSERT_EQ(doc->Device.size(), 1U);
    const auto& device = doc->Device[0];
    EXPECT_EQ(device.Identification, "CCTV");
    EXPECT_TRUE(device.IsAvailable);
    EXPECT_EQ(doc->Header.RollingStockNumber, "2401");
    EXPECT_EQ(doc->Header.TimeOfGeneration, kFixedTimestamp);
    ASSERT_EQ(device.Properties.size(), kDiagPropertyCount);
    for (std::size_t i = 0; i < device.Properties.size(); ++i) {
      SCOPED_TRACE(device.Properties[i].Name);
      EXPECT_EQ(device.Properties[i].Name, zero.Device[0].Properties[i].Name);
      EXPECT_TRUE(device.Properties[i].IsAvailable);
      EXPECT_EQ(device.Properties[i].TimeOfMeasurement, kFixedTimestamp);
    }
  }
  // The 140 flags are all false in the zero frame and all true in the 0xFF frame.
  EXPECT_EQ(TrueFlags(zero).size(), 0U);
  // With the life sign and the recording state, which are numbers, the 140 flags make up the 142
  // properties.
  EXPECT_EQ(TrueFlags(ones).size(), 140U);
  const auto zeroValues = testing::ValuesByName(zero);
  const auto onesValues = testing::ValuesByName(ones);
  EXPECT_EQ(zeroValues.at("ETH_CCTV_SystemLifeSign"), "0");
  EXPECT_EQ(zeroValues.at("ETH_CCTV_IProtectRecOnHD"), "0");
  EXPECT_EQ(onesValues.at("ETH_CCTV_SystemLifeSign"), "255");
  EXPECT_EQ(onesValues.at("ETH_CCTV_IProtectRecOnHD"), "255");
}

TEST_F(DiagHandlerTest, SingleBitsLandOnTheirProperty) {
  struct Case {
    const char* label;
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
    std::set<std::string> wantTrue;
  };
  // Fields are big-endian, so the first byte holds the high bits: 0x02 0x00 at offset 2 is 0x0200,
  // bit 9. In the camera words each numbered camera has three bits, starting with Cam1 at 28 to
  // 26. Cam5 is four cameras further down, so its obstruction bit is 26 - 4 * 3 = 14. An empty set
  // means the bits must not show up in any flag.
  const Case cases[] = {
      {"mode 0x80 0x00 is Normal", 2, {0x80, 0x00}, {"ETH_CCTV_IGenSystemMod_Normal"}},
      {"mode 0x00 0x80 is an unreported bit", 2, {0x00, 0x80}, {}},
      {"mode bit 9 is Maintenance", 2, {0x02, 0x00}, {"ETH_CCTV_IGenSystemMod_Maintenance"}},
      {"temperature 0x0F is unreported bits", 4, {0x0F}, {}},
      {"temperature 0x80 is Ok", 4, {0x80}, {"ETH_CCTV_FTempSensorDVR_Ok"}},
      {"storage temperature 0x10 is NoInfo", 5, {0x10}, {"ETH_CCTV_FTempSensStor_NoInfo"}},
      {"DVR bit 5 is IBatteryLow", 6, {0x00, 0x20}, {"ETH_CCTV_DIAG_DVR_IBatteryLow"}},
      {"DVR bits 4 to 0 are unreported", 6, {0x00, 0x1F}, {}},
      {"DVR bit 6 is FKAVOComFault", 6, {0x00, 0x40}, {"ETH_CCTV_DIAG_DVR_FKAVOComFault"}},
      {"mBvk1 bit 31 is the front camera's Com_Fault", 8, {0x80, 0, 0, 0},
       {"ETH_CCTV_DIAG_CAM_mBvk1_FCamCom_Fault"}},
      {"ABv5 bit 31 is unreported", 12, {0x80, 0, 0, 0}, {}},
      {"ABv5 bit 28 is Cam1Com_Fault", 12, {0x10, 0, 0, 0}, {"ETH_CCTV_DIAG_CAM_ABv5_Cam1Com_Fault"}},
      {"ABv6 bit 27 is Cam1_Fault", 16, {0x08, 0, 0, 0}, {"ETH_CCTV_DIAG_CAM_ABv6_Cam1_Fault"}},
      {"mBv7 bit 14 is Cam5_Obstruction", 20, {0, 0, 0x40, 0}, {"ETH_CCTV_DIAG_CAM_mBv7_Cam5_Obstruction"}},
      {"ABv34 bit 11 is Cam6_Obstruction", 24, {0, 0, 0x08, 0}, {"ETH_CCTV_DIAG_CAM_ABv34_Cam6_Obstruction"}},
      {"camera bits 10 to 0 are unreported", 24, {0, 0, 0x07, 0xFF}, {}},
      {"mBvk2 bit 29 is the front camera's _Obstruction", 28, {0x20, 0, 0, 0},
       {"ETH_CCTV_DIAG_CAM_mBvk2_FCam_Obstruction"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Frame frame(32, 0);
    // The rest of the frame stays zero, so any flag found comes from these bytes. Offset and
    // length must stay within the 32 bytes; the last case ends exactly there, 28 + 4.
    std::copy(c.bytes.begin(), c.bytes.end(), frame.begin() + static_cast<std::ptrdiff_t>(c.offset));
    EXPECT_EQ(TrueFlags(DocumentOf(frame)), c.wantTrue);
  }
}

TEST_F(DiagHandlerTest, WrongSizesAreDroppedAndCounted) {
  // 31 and 33 are the direct neighbours of the valid size, 0 is an empty datagram, and 65507 is
  // the largest UDP payload over IPv4.
  for (std::size_t size : {0, 1, 31, 33, 256, 2048, 65507}) {
    SCOPED_TRACE(size);
    // The counters are looked up by name and not through the handler, so earlier tests may have
    // raised them. Each check therefore compares with a reading taken just before.
    const auto nok = RateCount("diag_received_nok");
    const auto ok = RateCount("diag_received_ok");
    EXPECT_TRUE(Is(handler_.Handle(Frame(size, 0x55)), ErrInvalidMessageSize));
    EXPECT_EQ(queue_.Size(), 0U);
    EXPECT_EQ(RateCount("diag_received_nok"), nok + 1);
    EXPECT_EQ(RateCount("diag_received_ok"), ok);
  }
  const auto ok = RateCount("diag_received_ok");
  // The returned document is not needed; the call itself checks that the frame was accepted and
  // takes the document off the queue again.
  DocumentOf(Frame(32, 0x55));
  EXPECT_EQ(RateCount("diag_received_ok"), ok + 1);
}

TEST(DecodeDiagMessage, BigEndianFieldsAndShortInput) {
  const auto m = DecodeDiagMessage(kSampleFrame);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->SystemLifeSign, 17);
  EXPECT_EQ(m->IGenSystemMod, 0x8000);
  // Bytes 6 and 7 are 0x80 and 0x20; read in the other byte order they would give 0x2080.
  EXPECT_EQ(m->DiagDVR, 0x8020);
  EXPECT_EQ(m->DiagCamABv34, 0x00010000U);
  EXPECT_EQ(m->DiagCammBvk2, 0xE0001000U);
  // One byte short gives no value at all, not a message with its last field partly filled.
  EXPECT_FALSE(DecodeDiagMessage(std::span(kSampleFrame).first(31)).has_value());
}

}  // namespace
}  // namespace kestrel::nvr
