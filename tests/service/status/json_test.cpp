/*
 * Pins the exact JSON text of a status document, byte for byte, so a change in key order, spacing
 * or escaping shows up as a failure. Documents are built with NewDeviceStatus, or left default for
 * the empty case, and serialised by ToJson; the last test ties AppendJson to the same output.
 */
#include <gtest/gtest.h>

#include <string>

#include "service/status/device_status.h"
#include "service/status/json.h"

namespace kestrel::status {
namespace {

TEST(ToJson, OfflineDocument) {
  const DeviceStatus doc = NewDeviceStatus("2401", "2024-03-05T07:08:09.045Z", false, {});
  EXPECT_EQ(ToJson(doc),
            R"({"TSB-Header":{"rollingStockNumber":"2401","timeOfGeneration":"2024-03-05T07:08:09.045Z"},)"
            R"("Device":[{"deviceIdentification":"CCTV","deviceIsAvailable":false,"DeviceProperty":[]}]})");
}

TEST(ToJson, PropertiesKeepOrderAndTypes) {
  const std::string t = "2024-03-05T07:08:09.045Z";
  const std::string later = "2024-03-05T07:08:10.000Z";
  const DeviceStatus doc = NewDeviceStatus("RS<1>&\"2\"", t, true,
                                           {{"ETH_CCTV_SystemLifeSign", true, "17", t},
                                            {"ETH_CCTV_IGenSystemMod_Normal", true, "true", later},
                                            {"a\"b", false, "", t}});
  EXPECT_EQ(ToJson(doc),
            R"({"TSB-Header":{"rollingStockNumber":"RS\u003c1\u003e\u0026\"2\"","timeOfGeneration":"2024-03-05T07:08:09.045Z"},)"
            R"("Device":[{"deviceIdentification":"CCTV","deviceIsAvailable":true,"DeviceProperty":[)"
            R"({"propertyName":"ETH_CCTV_SystemLifeSign","propertyIsAvailable":true,"propertyValue":"17","timeOfMeasurement":"2024-03-05T07:08:09.045Z"},)"
            R"({"propertyName":"ETH_CCTV_IGenSystemMod_Normal","propertyIsAvailable":true,"propertyValue":"true","timeOfMeasurement":"2024-03-05T07:08:10.000Z"},)"
            R"({"propertyName":"a\"b","propertyIsAvailable":false,"propertyValue":"","timeOfMeasurement":"2024-03-05T07:08:09.045Z"}]}]})");
}

// The receiver gets \b and \f in short form and U+2028 as it is.
TEST(ToJson, ShortEscapesAndLineSeparatorKept) {
  const DeviceStatus doc = NewDeviceStatus("\b\f\xe2\x80\xa8\xff", "t", false, {});
  EXPECT_EQ(ToJson(doc), "{\"TSB-Header\":{\"rollingStockNumber\":\"\\b\\f\xe2\x80\xa8\\ufffd\",\"timeOfGeneration\":\"t\"},"
                         "\"Device\":[{\"deviceIdentification\":\"CCTV\",\"deviceIsAvailable\":false,\"DeviceProperty\":[]}]}");
}

TEST(ToJson, EmptyListsAreArrays) {
  // An absent device list must still be written as [], not null or a missing key.
  DeviceStatus doc;  // no device at all, all fields empty
  EXPECT_EQ(ToJson(doc), R"({"TSB-Header":{"rollingStockNumber":"","timeOfGeneration":""},"Device":[]})");
}

TEST(ToJson, AppendsToExistingBuffer) {
  // Existing content must survive in front of the document.
  std::string out = "x";
  AppendJson(out, NewDeviceStatus("1", "t", false, {}));
  EXPECT_EQ(out, "x" + ToJson(NewDeviceStatus("1", "t", false, {})));
}

}  // namespace
}  // namespace kestrel::status
