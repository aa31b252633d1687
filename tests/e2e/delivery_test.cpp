// The main road through the built binary: UDP frames in, one HTTP PUT per
// accepted frame out, offline documents for silent feeds, the chain-monitoring
// spool files, and the sender's failure logging when the receiver is down.
//
// Expected documents are pinned here by hand (names and values per property,
// in document order), not produced by the service's own encoder; only the
// timestamps are masked out before comparing byte for byte.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/kestrel_run.h"

namespace kestrel::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A DIAG frame with one distinctive bit or value in every field: life sign
// 17, recording state 3, mode Normal, DVR sensor Ok, storage sensor TooHot,
// battery low, and one camera bit in each coach position (ABv34 carries only
// the unreported bits 10 to 0).
const std::vector<std::uint8_t> kDiagFrame = {
    17,   3,    0x80, 0x00, 0x80, 0x20, 0x00, 0x20,  // life sign .. DiagDVR
    0x80, 0x00, 0x00, 0x00,                          // mBvk1: FCam Com_Fault (bit 31)
    0x10, 0x00, 0x00, 0x00,                          // ABv5: Cam1 Com_Fault (bit 28)
    0x00, 0x00, 0x08, 0x00,                          // ABv6: Cam6 _Obstruction (bit 11)
    0x00, 0x00, 0x10, 0x00,                          // mBv7: Cam6 _Fault (bit 12)
    0x00, 0x00, 0x07, 0xFF,                          // ABv34: bits 10..0 only
    0x40, 0x00, 0x00, 0x00,                          // mBvk2: FCam _Fault (bit 30)
};

// The document of kDiagFrame: one "name value" line per property.
constexpr std::string_view kDiagProperties = R"(
ETH_CCTV_SystemLifeSign 17
ETH_CCTV_IProtectRecOnHD 3
ETH_CCTV_IGenSystemMod_Normal true
ETH_CCTV_IGenSystemMod_Alarm false
ETH_CCTV_IGenSystemMod_Startup false
ETH_CCTV_IGenSystemMod_Download false
ETH_CCTV_IGenSystemMod_Faulty false
ETH_CCTV_IGenSystemMod_Test false
ETH_CCTV_IGenSystemMod_Maintenance false
ETH_CCTV_FTempSensorDVR_Ok true
ETH_CCTV_FTempSensorDVR_TooCold false
ETH_CCTV_FTempSensorDVR_TooHot false
ETH_CCTV_FTempSensorDVR_NoInfo false
ETH_CCTV_FTempSensStor_Ok false
ETH_CCTV_FTempSensStor_TooCold false
ETH_CCTV_FTempSensStor_TooHot true
ETH_CCTV_FTempSensStor_NoInfo false
ETH_CCTV_DIAG_DVR_FDVRMajorFail false
ETH_CCTV_DIAG_DVR_FIpWatch false
ETH_CCTV_DIAG_DVR_FApplWatch false
ETH_CCTV_DIAG_DVR_FResetOpOnTimeS false
ETH_CCTV_DIAG_DVR_FSensorTempFail false
ETH_CCTV_DIAG_DVR_IStorUPresent false
ETH_CCTV_DIAG_DVR_FStorUMinorFail false
ETH_CCTV_DIAG_DVR_FStorUMajorFail false
ETH_CCTV_DIAG_DVR_FStorUSmartFail false
ETH_CCTV_DIAG_DVR_FKAVOComFault false
ETH_CCTV_DIAG_DVR_IBatteryLow true
ETH_CCTV_DIAG_CAM_mBvk1_FCamCom_Fault true
ETH_CCTV_DIAG_CAM_mBvk1_FCam_Fault false
ETH_CCTV_DIAG_CAM_mBvk1_FCam_Obstruction false
ETH_CCTV_DIAG_CAM_mBvk1_Cam1Com_Fault false
ETH_CCTV_DIAG_CAM_mBvk1_Cam1_Fault false
ETH_CCTV_DIAG_CAM_mBvk1_Cam1_Obstruction false
ETH_CCTV_DIAG_CAM_mBvk1_Cam2Com_Fault false
ETH_CCTV_DIAG_CAM_mBvk1_Cam2_Fault false
ETH_CCTV_DIAG_CAM_mBvk1_Cam2_Obstruction false
ETH_CCTV_DIAG_CAM_mBvk1_Cam3Com_Fault false
ETH_CCTV_DIAG_CAM_mBvk1_Cam3_Fault false
ETH_CCTV_DIAG_CAM_mBvk1_Cam3_Obstruction false
ETH_CCTV_DIAG_CAM_mBvk1_Cam4Com_Fault false
ETH_CCTV_DIAG_CAM_mBvk1_Cam4_Fault false
ETH_CCTV_DIAG_CAM_mBvk1_Cam4_Obstruction false
ETH_CCTV_DIAG_CAM_mBvk1_Cam5Com_Fault false
ETH_CCTV_DIAG_CAM_mBvk1_Cam5_Fault false
ETH_CCTV_DIAG_CAM_mBvk1_Cam5_Obstruction false
ETH_CCTV_DIAG_CAM_mBvk1_Cam6Com_Fault false
ETH_CCTV_DIAG_CAM_mBvk1_Cam6_Fault false
ETH_CCTV_DIAG_CAM_mBvk1_Cam6_Obstruction false
ETH_CCTV_DIAG_CAM_ABv5_Cam1Com_Fault true
ETH_CCTV_DIAG_CAM_ABv5_Cam1_Fault false
ETH_CCTV_DIAG_CAM_ABv5_Cam1_Obstruction false
ETH_CCTV_DIAG_CAM_ABv5_Cam2Com_Fault false
ETH_CCTV_DIAG_CAM_ABv5_Cam2_Fault false
ETH_CCTV_DIAG_CAM_ABv5_Cam2_Obstruction false
ETH_CCTV_DIAG_CAM_ABv5_Cam3Com_Fault false
ETH_CCTV_DIAG_CAM_ABv5_Cam3_Fault false
ETH_CCTV_DIAG_CAM_ABv5_Cam3_Obstruction false
ETH_CCTV_DIAG_CAM_ABv5_Cam4Com_Fault false
ETH_CCTV_DIAG_CAM_ABv5_Cam4_Fault false
ETH_CCTV_DIAG_CAM_ABv5_Cam4_Obstruction false
ETH_CCTV_DIAG_CAM_ABv5_Cam5Com_Fault false
ETH_CCTV_DIAG_CAM_ABv5_Cam5_Fault false
ETH_CCTV_DIAG_CAM_ABv5_Cam5_Obstruction false
ETH_CCTV_DIAG_CAM_ABv5_Cam6Com_Fault false
ETH_CCTV_DIAG_CAM_ABv5_Cam6_Fault false
ETH_CCTV_DIAG_CAM_ABv5_Cam6_Obstruction false
ETH_CCTV_DIAG_CAM_ABv6_Cam1Com_Fault false
ETH_CCTV_DIAG_CAM_ABv6_Cam1_Fault false
ETH_CCTV_DIAG_CAM_ABv6_Cam1_Obstruction false
ETH_CCTV_DIAG_CAM_ABv6_Cam2Com_Fault false
ETH_CCTV_DIAG_CAM_ABv6_Cam2_Fault false
ETH_CCTV_DIAG_CAM_ABv6_Cam2_Obstruction false
ETH_CCTV_DIAG_CAM_ABv6_Cam3Com_Fault false
ETH_CCTV_DIAG_CAM_ABv6_Cam3_Fault false
ETH_CCTV_DIAG_CAM_ABv6_Cam3_Obstruction false
ETH_CCTV_DIAG_CAM_ABv6_Cam4Com_Fault false
ETH_CCTV_DIAG_CAM_ABv6_Cam4_Fault false
ETH_CCTV_DIAG_CAM_ABv6_Cam4_Obstruction false
ETH_CCTV_DIAG_CAM_ABv6_Cam5Com_Fault false
ETH_CCTV_DIAG_CAM_ABv6_Cam5_Fault false
ETH_CCTV_DIAG_CAM_ABv6_Cam5_Obstruction false
ETH_CCTV_DIAG_CAM_ABv6_Cam6Com_Fault false
ETH_CCTV_DIAG_CAM_ABv6_Cam6_Fault false
ETH_CCTV_DIAG_CAM_ABv6_Cam6_Obstruction true
ETH_CCTV_DIAG_CAM_mBv7_Cam1Com_Fault false
ETH_CCTV_DIAG_CAM_mBv7_Cam1_Fault false
ETH_CCTV_DIAG_CAM_mBv7_Cam1_Obstruction false
ETH_CCTV_DIAG_CAM_mBv7_Cam2Com_Fault false
ETH_CCTV_DIAG_CAM_mBv7_Cam2_Fault false
ETH_CCTV_DIAG_CAM_mBv7_Cam2_Obstruction false
ETH_CCTV_DIAG_CAM_mBv7_Cam3Com_Fault false
ETH_CCTV_DIAG_CAM_mBv7_Cam3_Fault false
ETH_CCTV_DIAG_CAM_mBv7_Cam3_Obstruction false
ETH_CCTV_DIAG_CAM_mBv7_Cam4Com_Fault false
ETH_CCTV_DIAG_CAM_mBv7_Cam4_Fault false
ETH_CCTV_DIAG_CAM_mBv7_Cam4_Obstruction false
ETH_CCTV_DIAG_CAM_mBv7_Cam5Com_Fault false
ETH_CCTV_DIAG_CAM_mBv7_Cam5_Fault false
ETH_CCTV_DIAG_CAM_mBv7_Cam5_Obstruction false
ETH_CCTV_DIAG_CAM_mBv7_Cam6Com_Fault false
ETH_CCTV_DIAG_CAM_mBv7_Cam6_Fault true
ETH_CCTV_DIAG_CAM_mBv7_Cam6_Obstruction false
ETH_CCTV_DIAG_CAM_ABv34_Cam1Com_Fault false
ETH_CCTV_DIAG_CAM_ABv34_Cam1_Fault false
ETH_CCTV_DIAG_CAM_ABv34_Cam1_Obstruction false
ETH_CCTV_DIAG_CAM_ABv34_Cam2Com_Fault false
ETH_CCTV_DIAG_CAM_ABv34_Cam2_Fault false
ETH_CCTV_DIAG_CAM_ABv34_Cam2_Obstruction false
ETH_CCTV_DIAG_CAM_ABv34_Cam3Com_Fault false
ETH_CCTV_DIAG_CAM_ABv34_Cam3_Fault false
ETH_CCTV_DIAG_CAM_ABv34_Cam3_Obstruction false
ETH_CCTV_DIAG_CAM_ABv34_Cam4Com_Fault false
ETH_CCTV_DIAG_CAM_ABv34_Cam4_Fault false
ETH_CCTV_DIAG_CAM_ABv34_Cam4_Obstruction false
ETH_CCTV_DIAG_CAM_ABv34_Cam5Com_Fault false
ETH_CCTV_DIAG_CAM_ABv34_Cam5_Fault false
ETH_CCTV_DIAG_CAM_ABv34_Cam5_Obstruction false
ETH_CCTV_DIAG_CAM_ABv34_Cam6Com_Fault false
ETH_CCTV_DIAG_CAM_ABv34_Cam6_Fault false
ETH_CCTV_DIAG_CAM_ABv34_Cam6_Obstruction false
ETH_CCTV_DIAG_CAM_mBvk2_FCamCom_Fault false
ETH_CCTV_DIAG_CAM_mBvk2_FCam_Fault true
ETH_CCTV_DIAG_CAM_mBvk2_FCam_Obstruction false
ETH_CCTV_DIAG_CAM_mBvk2_Cam1Com_Fault false
ETH_CCTV_DIAG_CAM_mBvk2_Cam1_Fault false
ETH_CCTV_DIAG_CAM_mBvk2_Cam1_Obstruction false
ETH_CCTV_DIAG_CAM_mBvk2_Cam2Com_Fault false
ETH_CCTV_DIAG_CAM_mBvk2_Cam2_Fault false
ETH_CCTV_DIAG_CAM_mBvk2_Cam2_Obstruction false
ETH_CCTV_DIAG_CAM_mBvk2_Cam3Com_Fault false
ETH_CCTV_DIAG_CAM_mBvk2_Cam3_Fault false
ETH_CCTV_DIAG_CAM_mBvk2_Cam3_Obstruction false
ETH_CCTV_DIAG_CAM_mBvk2_Cam4Com_Fault false
ETH_CCTV_DIAG_CAM_mBvk2_Cam4_Fault false
ETH_CCTV_DIAG_CAM_mBvk2_Cam4_Obstruction false
ETH_CCTV_DIAG_CAM_mBvk2_Cam5Com_Fault false
ETH_CCTV_DIAG_CAM_mBvk2_Cam5_Fault false
ETH_CCTV_DIAG_CAM_mBvk2_Cam5_Obstruction false
ETH_CCTV_DIAG_CAM_mBvk2_Cam6Com_Fault false
ETH_CCTV_DIAG_CAM_mBvk2_Cam6_Fault false
ETH_CCTV_DIAG_CAM_mBvk2_Cam6_Obstruction false
)";

// A SWV frame: recorder versions 1.22.0.255, 2.10.0.7 and 1.4, then camera k
// (0 to 37, in wire order) as k+1 . k+2 . 0 . 255-k, so that every field is
// told apart; the 94 bytes after the record hold 0xEE and must be ignored.
std::vector<std::uint8_t> SwvFrame() {
  std::vector<std::uint8_t> frame = {1, 22, 0, 255, 2, 10, 0, 7, 1, 4};
  for (int k = 0; k < 38; ++k) {
    frame.insert(frame.end(), {static_cast<std::uint8_t>(k + 1), static_cast<std::uint8_t>(k + 2), 0,
                               static_cast<std::uint8_t>(255 - k)});
  }
  frame.resize(256, 0xEE);
  return frame;
}

constexpr std::string_view kSwvProperties = R"(
ETH_CCTV_DVRSysSwV 1.22.0.255
ETH_CCTV_DVRSysCfgV 2.10.0.7
ETH_CCTV_DVRIHwV 1.4
ETH_CCTV_CamFrontalSwV_mBvk1 1.2.0.255
ETH_CCTV_Cam1SwV_mBvk1 2.3.0.254
ETH_CCTV_Cam2SwV_mBvk1 3.4.0.253
ETH_CCTV_Cam3SwV_mBvk1 4.5.0.252
ETH_CCTV_Cam4SwV_mBvk1 5.6.0.251
ETH_CCTV_Cam5SwV_mBvk1 6.7.0.250
ETH_CCTV_Cam6SwV_mBvk1 7.8.0.249
ETH_CCTV_Cam1SwV_ABv5 8.9.0.248
ETH_CCTV_Cam2SwV_ABv5 9.10.0.247
ETH_CCTV_Cam3SwV_ABv5 10.11.0.246
ETH_CCTV_Cam4SwV_ABv5 11.12.0.245
ETH_CCTV_Cam5SwV_ABv5 12.13.0.244
ETH_CCTV_Cam6SwV_ABv5 13.14.0.243
ETH_CCTV_Cam1SwV_ABv6 14.15.0.242
ETH_CCTV_Cam2SwV_ABv6 15.16.0.241
ETH_CCTV_Cam3SwV_ABv6 16.17.0.240
ETH_CCTV_Cam4SwV_ABv6 17.18.0.239
ETH_CCTV_Cam5SwV_ABv6 18.19.0.238
ETH_CCTV_Cam6SwV_ABv6 19.20.0.237
ETH_CCTV_Cam1SwV_mBv7 20.21.0.236
ETH_CCTV_Cam2SwV_mBv7 21.22.0.235
ETH_CCTV_Cam3SwV_mBv7 22.23.0.234
ETH_CCTV_Cam4SwV_mBv7 23.24.0.233
ETH_CCTV_Cam5SwV_mBv7 24.25.0.232
ETH_CCTV_Cam6SwV_mBv7 25.26.0.231
ETH_CCTV_Cam1SwV_ABv34 26.27.0.230
ETH_CCTV_Cam2SwV_ABv34 27.28.0.229
ETH_CCTV_Cam3SwV_ABv34 28.29.0.228
ETH_CCTV_Cam4SwV_ABv34 29.30.0.227
ETH_CCTV_Cam5SwV_ABv34 30.31.0.226
ETH_CCTV_Cam6SwV_ABv34 31.32.0.225
ETH_CCTV_CamFrontalSwV_mBvk2 32.33.0.224
ETH_CCTV_Cam1SwV_mBvk2 33.34.0.223
ETH_CCTV_Cam2SwV_mBvk2 34.35.0.222
ETH_CCTV_Cam3SwV_mBvk2 35.36.0.221
ETH_CCTV_Cam4SwV_mBvk2 36.37.0.220
ETH_CCTV_Cam5SwV_mBvk2 37.38.0.219
ETH_CCTV_Cam6SwV_mBvk2 38.39.0.218
)";

// The expected compact JSON of a document, timestamps masked as
// MaskTimestamps does. `number` is the rolling-stock number as it must
// appear inside the JSON string; `properties` holds "name value" lines.
std::string ExpectedDocument(std::string_view number, bool available, std::string_view properties) {
  std::string props;
  for (const std::string& line : SplitLines(std::string(properties))) {
    if (line.empty()) continue;
    const auto blank = line.find(' ');
    if (!props.empty()) props += ',';
    props += fmt::format(
        R"({{"propertyName":"{}","propertyIsAvailable":true,"propertyValue":"{}","timeOfMeasurement":"<ts>"}})",
        line.substr(0, blank), line.substr(blank + 1));
  }
  return fmt::format(
      R"({{"TSB-Header":{{"rollingStockNumber":"{}","timeOfGeneration":"<ts>"}},)"
      R"("Device":[{{"deviceIdentification":"CCTV","deviceIsAvailable":{},"DeviceProperty":[{}]}}]}})",
      number, available ? "true" : "false", props);
}

// Checks one received request: a PUT of one JSON document to the
// endpoint's path whose body, timestamps aside, is `want`.
void ExpectDocumentPut(const testing::ReceivedRequest& got, const std::string& want) {
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.target, "/kavo/v1/status");
  EXPECT_EQ(got.Header("Content-Type").value_or("<none>"), "application/json");
  const MaskedDocument masked = MaskTimestamps(got.body);
  EXPECT_EQ(masked.problem, "") << got.body;
  EXPECT_EQ(masked.json, want);
}

TEST(DeliveryTest, EachAcceptedFrameIsOnePutAndIsCountedInTheSpoolFiles) {
  KestrelRun k;
  ASSERT_TRUE(k.Start());

  // A frame of the wrong size goes before each good one on the same feed:
  // it must produce no document, only its "nok" count.
  k.SendDiag(std::vector<std::uint8_t>(31, 0xFF));
  k.SendDiag(kDiagFrame);
  ASSERT_TRUE(k.Receiver().WaitForRequests(1, kWait)) << k.Proc().Output();
  auto swv = SwvFrame();
  k.SendSwv(std::vector<std::uint8_t>(swv.begin(), swv.begin() + 162));  // the bare record
  k.SendSwv(swv);
  // The sender works in order, so a second PUT of the DIAG document would
  // come before the SWV one: two requests now mean one per good frame.
  ASSERT_TRUE(k.Receiver().WaitForRequests(2, kWait)) << k.Proc().Output();
  {
    const auto requests = k.Receiver().Requests();
    ASSERT_EQ(requests.size(), 2u);
    SCOPED_TRACE("DIAG document");
    ExpectDocumentPut(requests[0], ExpectedDocument("2401", true, kDiagProperties));
    SCOPED_TRACE("SWV document");
    ExpectDocumentPut(requests[1], ExpectedDocument("2401", true, kSwvProperties));
  }

  // The next flush writes the four frame counters and the five statistics
  // of the two accepted requests, filed under the service name.
  const std::string metricsPath = k.SpoolDir() + "/kestrel.txt";
  const std::set<std::string> counters = {
      "kestrel multi,rate FromRS_NVR,diag_received_ok 1",
      "kestrel multi,rate FromRS_NVR,diag_received_nok 1",
      "kestrel multi,rate FromRS_NVR,swv_received_ok 1",
      "kestrel multi,rate FromRS_NVR,swv_received_nok 1",
  };
  const std::string countLine = "kestrel multi,rate:/m ToKAVO_Kestrel_2xx,Count 2";
  std::string metrics;
  ASSERT_TRUE(Eventually([&] {
    metrics = ReadFile(metricsPath).value_or("");
    return metrics.find(countLine) != std::string::npos &&
           std::all_of(counters.begin(), counters.end(),
                       [&](const std::string& c) { return metrics.find(c) != std::string::npos; });
  })) << "spool file:\n" << metrics << "\noutput:\n" << k.Proc().Output();

  const std::vector<std::string> lines = SplitLines(metrics);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "<<<brant_generic_metrics>>>");
  EXPECT_EQ(metrics.back(), '\n');
  // The four statistics of the request durations: values vary, the form
  // does not (milliseconds with one decimal).
  const std::string statisticPrefix = "kestrel multi,gauge:ms ToKAVO_Kestrel_2xx,";
  std::map<std::string, double> statistics;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (!line.starts_with(statisticPrefix)) {
      EXPECT_TRUE(counters.contains(line) || line == countLine) << "unexpected line: " << line;
      continue;
    }
    const std::string rest = line.substr(statisticPrefix.size());
    const auto blank = rest.find(' ');
    const std::string name = rest.substr(0, blank);
    const std::string value = blank == rest.npos ? "" : rest.substr(blank + 1);
    EXPECT_TRUE(name == "Avg" || name == "Median" || name == "P95" || name == "Max") << line;
    const auto dot = value.find('.');
    EXPECT_TRUE(dot != value.npos && dot > 0 && dot + 2 == value.size() &&
                FitsShape(value, std::string(dot, '9') + ".9"))
        << line;
    statistics[name] = std::strtod(value.c_str(), nullptr);
  }
  EXPECT_EQ(lines.size(), 1 + counters.size() + 5) << metrics;
  ASSERT_EQ(statistics.size(), 4u) << metrics;
  EXPECT_GE(statistics["Max"], statistics["Avg"]);
  EXPECT_GE(statistics["Max"], statistics["Median"]);
  EXPECT_GE(statistics["Max"], statistics["P95"]);
  // A flush writes the metrics file first, then the stats file.
  const std::string statsFile = k.SpoolDir() + "/kestrel_stats.txt";
  EXPECT_TRUE(Eventually([&] { return ReadFile(statsFile) == "<<<stats>>>\nFORMAT=MLF1\n"; }))
      << ReadFile(statsFile).value_or("(missing)");

  // Every flush replaces the files (a rename brings a new inode).
  struct stat first {};
  ASSERT_EQ(::stat(metricsPath.c_str(), &first), 0);
  EXPECT_TRUE(Eventually([&] {
    struct stat now {};
    return ::stat(metricsPath.c_str(), &now) == 0 && now.st_ino != first.st_ino;
  })) << "kestrel.txt was not rewritten";

  EXPECT_EQ(k.Receiver().RequestCount(), 2u) << "a frame was sent twice";
  const auto status = k.Stop();
  ASSERT_TRUE(status.has_value()) << k.Proc().Output();
  EXPECT_TRUE(status->exited && status->code == 0) << k.Proc().Output();
  // The spooler's temporary files are renamed or removed, never left behind.
  EXPECT_TRUE(std::filesystem::is_empty(k.TmpDir()));
}

TEST(DeliveryTest, SilentFeedsSendOfflineDocumentsUntilAFrameArrives) {
  // A number that needs JSON escaping, <, > and & included.
  KestrelRun k({.rollingStockNumber = R"(24<&>"01\)", .timeoutSeconds = 1});
  const std::string number = R"(24\u003c\u0026\u003e\"01\\)";
  const auto launched = std::chrono::steady_clock::now();
  ASSERT_TRUE(k.Start());

  // Both feeds are silent: one offline document per feed and second.
  ASSERT_TRUE(k.Receiver().WaitForRequests(4, kWait)) << k.Proc().Output();
  const auto requests = k.Receiver().Requests();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - launched).count();
  EXPECT_LE(static_cast<double>(requests.size()), 2 * elapsed + 2) << "offline documents faster than the time-out";
  const std::string offline = ExpectedDocument(number, false, "");
  std::set<std::string> times;
  for (const auto& request : requests) {
    ExpectDocumentPut(request, offline);
    times.insert(MaskTimestamps(request.body).timestamp);
  }
  EXPECT_GE(times.size(), 2u) << "the offline documents are not repeated over time";

  // The next frame brings the device back with its full property list.
  const std::string online = ExpectedDocument(number, true, kDiagProperties);
  k.SendDiag(kDiagFrame);
  EXPECT_TRUE(Eventually([&] {
    const auto all = k.Receiver().Requests();
    return std::any_of(all.begin(), all.end(),
                       [&](const testing::ReceivedRequest& r) { return MaskTimestamps(r.body).json == online; });
  })) << k.Proc().Output();

  const auto status = k.Stop();
  ASSERT_TRUE(status.has_value()) << k.Proc().Output();
  EXPECT_TRUE(status->exited && status->code == 0) << k.Proc().Output();
}

// Lines of `text` that contain `needle`.
std::size_t CountLines(const std::string& text, std::string_view needle) {
  const auto lines = SplitLines(text);
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != l.npos; }));
}

TEST(DeliveryTest, UnreachableReceiverIsReportedFiveTimesThenOnceMore) {
  KestrelRun k({.receiver = false});
  ASSERT_TRUE(k.Start());
  const std::string failed = fmt::format(R"(level=error msg="Failed to send content to {}" error=)", k.EndpointUrl());
  const std::string tooMany =
      fmt::format(R"(level=error msg="Too many attempts to send content to {}, logging is stopped" error=)",
                  k.EndpointUrl());

  std::vector<std::uint8_t> frame = kDiagFrame;
  for (int i = 0; i < 10; ++i) k.SendDiag(frame);
  ASSERT_TRUE(k.Proc().WaitForOutput("Too many attempts", kWait)) << k.Proc().Output();

  // A receiver comes up; the document of a marked frame reaching it shows
  // that the sender has dealt with every earlier one.
  k.StartReceiver();
  frame[0] = 99;
  k.SendDiag(frame);
  const std::string marked = R"("propertyName":"ETH_CCTV_SystemLifeSign","propertyIsAvailable":true,"propertyValue":"99")";
  ASSERT_TRUE(Eventually([&] {
    const auto all = k.Receiver().Requests();
    return std::any_of(all.begin(), all.end(),
                       [&](const testing::ReceivedRequest& r) { return r.body.find(marked) != r.body.npos; });
  })) << k.Proc().Output();
  EXPECT_EQ(CountLines(k.Proc().Stdout(), failed), 5u) << k.Proc().Output();
  EXPECT_EQ(CountLines(k.Proc().Stdout(), tooMany), 1u) << k.Proc().Output();

  // The answer re-armed the logging: the next failure is logged again.
  k.StopReceiver();
  k.SendDiag(frame);
  EXPECT_TRUE(Eventually([&] { return CountLines(k.Proc().Stdout(), failed) == 6; })) << k.Proc().Output();

  const auto status = k.Stop();
  ASSERT_TRUE(status.has_value()) << k.Proc().Output();
  EXPECT_TRUE(status->exited && status->code == 0) << k.Proc().Output();
  EXPECT_EQ(CountLines(k.Proc().Stdout(), tooMany), 1u);
}

}  // namespace
}  // namespace kestrel::e2e
