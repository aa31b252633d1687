/*
 * Feeds software version frames to the handler and checks the version texts in the resulting
 * document. A frame has 256 bytes, but the version record fills just the first 162; the rest is
 * filler that must not change the document. The tests cover the whole document, single fields at
 * their offsets, the filler, wrong frame sizes and the version formatting itself.
 */
#include "service/nvr/swv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stop_token>
#include <string>

#include "nvr_test_support.h"
#include "service/status/json.h"

namespace kestrel::nvr {
namespace {

using testing::kFixedTimestamp;
using testing::RateCount;

// Byte i of the version record holds i, so every field has its own value.
Frame CountingFrame() {
  Frame f(kSwvFrameSize, 0);
  // The record is shorter than 256 bytes, so the cast does not wrap and no value repeats. The
  // filler stays zero.
  for (std::size_t i = 0; i < kSwvMessageSize; ++i) f[i] = static_cast<std::uint8_t>(i);
  return f;
}

using SwvHandlerTest = testing::HandlerTest<SwvHandler>;

TEST_F(SwvHandlerTest, CountingFrameGivesExactDocument) {
  EXPECT_EQ(status::ToJson(DocumentOf(CountingFrame())), testing::ReadTestFile("swv_document.json"));
}

TEST_F(SwvHandlerTest, FieldsAtTheirOffsets) {
  Frame frame(kSwvFrameSize, 0);
  const std::uint8_t sys[] = {1, 22, 0, 255};
  std::copy(std::begin(sys), std::end(sys), frame.begin());
  frame[8] = 1;
  frame[9] = 4;
  frame[10] = 9;  // bytes 10 to 13: the frontal camera of mBvk1
  frame[158] = 7;
  frame[161] = 200;  // bytes 158 to 161: camera 6 of mBvk2, the last field
  const auto doc = DocumentOf(frame);
  const auto& props = doc.Device.at(0).Properties;
  ASSERT_EQ(props.size(), kSwvPropertyCount);
  EXPECT_EQ(props[0].Name, "ETH_CCTV_DVRSysSwV");
  EXPECT_EQ(props[0].Value, "1.22.0.255");
  EXPECT_EQ(props[1].Name, "ETH_CCTV_DVRSysCfgV");
  // Bytes 4 to 7 were left zero, so neither neighbouring field may spill into this one.
  EXPECT_EQ(props[1].Value, "0.0.0.0");
  EXPECT_EQ(props[2].Name, "ETH_CCTV_DVRIHwV");
  EXPECT_EQ(props[2].Value, "1.4");
  EXPECT_EQ(props[3].Name, "ETH_CCTV_CamFrontalSwV_mBvk1");
  EXPECT_EQ(props[3].Value, "9.0.0.0");
  // Property 40 lies 37 four-byte versions after property 3, which starts at byte 10: 10 + 37 * 4
  // = 158.
  EXPECT_EQ(props[40].Name, "ETH_CCTV_Cam6SwV_mBvk2");
  EXPECT_EQ(props[40].Value, "7.0.0.200");
}

TEST_F(SwvHandlerTest, ZeroFrameIsAvailableWithZeroVersions) {
  const auto doc = DocumentOf(Frame(kSwvFrameSize, 0));
  EXPECT_EQ(doc.Header.RollingStockNumber, "2401");
  EXPECT_EQ(doc.Header.TimeOfGeneration, kFixedTimestamp);
  ASSERT_EQ(doc.Device.size(), 1U);
  EXPECT_TRUE(doc.Device[0].IsAvailable);
  ASSERT_EQ(doc.Device[0].Properties.size(), kSwvPropertyCount);
  for (const auto& p : doc.Device[0].Properties) {
    SCOPED_TRACE(p.Name);
    EXPECT_TRUE(p.IsAvailable);
    EXPECT_EQ(p.TimeOfMeasurement, kFixedTimestamp);
    // The hardware version has two parts, the other versions four.
    EXPECT_EQ(p.Value, p.Name == "ETH_CCTV_DVRIHwV" ? "0.0" : "0.0.0.0");
  }
}

TEST_F(SwvHandlerTest, BytesAfterTheRecordAreIgnored) {
  Frame noisy = CountingFrame();
  // The filler changes from byte to byte; byte 200, for example, becomes 0xA5 ^ 0xC8 = 0x6D.
  for (std::size_t i = kSwvMessageSize; i < kSwvFrameSize; ++i) noisy[i] = static_cast<std::uint8_t>(0xA5 ^ i);
  EXPECT_EQ(status::ToJson(DocumentOf(noisy)), status::ToJson(DocumentOf(CountingFrame())));
}

TEST_F(SwvHandlerTest, WrongSizesAreDroppedAndCounted) {
  // 162 is the complete record without its filler. It is refused as well, because the handler
  // wants the full frame.
  for (std::size_t size : {0, 1, 32, 161, 162, 255, 257, 65507}) {
    SCOPED_TRACE(size);
    const auto nok = RateCount("swv_received_nok");
    const auto ok = RateCount("swv_received_ok");
    EXPECT_TRUE(Is(handler_.Handle(Frame(size, 0x01)), ErrInvalidMessageSize));
    EXPECT_EQ(queue_.Size(), 0U);
    EXPECT_EQ(RateCount("swv_received_nok"), nok + 1);
    EXPECT_EQ(RateCount("swv_received_ok"), ok);
  }
  const auto ok = RateCount("swv_received_ok");
  DocumentOf(Frame(kSwvFrameSize, 0x01));
  EXPECT_EQ(RateCount("swv_received_ok"), ok + 1);
}

TEST(NvrVersion, AsString) {
  // The parts are bytes and must print as numbers; as a character, 10 would be a line break. The
  // outer parentheses keep the macro from splitting its argument at the commas inside the braces.
  EXPECT_EQ((NvrVersion{2, 10, 0, 255}.AsString()), "2.10.0.255");
  EXPECT_EQ((NvrShortVersion{1, 4}.AsString()), "1.4");
  EXPECT_EQ((NvrShortVersion{255, 0}.AsString()), "255.0");
}

}  // namespace
}  // namespace kestrel::nvr
