#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "service/status/device_status.h"
#include "service/status/json.h"

namespace kestrel::status {
namespace {

std::string Quoted(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

TEST(AppendJsonString, Escaping) {
  using namespace std::string_literals;
  struct Case {
    const char* label;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "2401", R"("2401")"},
      {"empty", "", R"("")"},
      {"html characters", "<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short control escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control characters", "\x01\x1f"s + '\0', R"("\u0001\u001f\u0000")"},
      {"DEL and slash pass", "\x7f/", "\"\x7f/\""},
      {"well-formed UTF-8 passes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x9a\x86", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x9a\x86\""},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"truncated sequence at the end", "a\xe2\x82", R"("a\ufffd\ufffd")"},
      {"overlong encoding", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"0xFF", "\xff<", R"("\ufffd\u003c")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Quoted(c.in), c.want);
  }
}

// Short strings are checked in overlapping pieces of 4, 8 and 16 bytes: a byte
// that needs escaping is found at every position of every length.
TEST(AppendJsonString, SpecialByteFoundAtEveryPosition) {
  struct Special {
    char byte;
    const char* escaped;
  };
  const Special specials[] = {{'<', "\\u003c"}, {'"', "\\\""}, {'\x1f', "\\u001f"}, {'\xff', "\\ufffd"}, {'&', "\\u0026"}};
  for (const auto& special : specials) {
    for (std::size_t length = 1; length <= 40; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string in(length, 'a');
        in[at] = special.byte;
        const std::string want = '"' + std::string(at, 'a') + special.escaped + std::string(length - at - 1, 'a') + '"';
        ASSERT_EQ(Quoted(in), want) << "byte " << int(static_cast<unsigned char>(special.byte)) << " at " << at
                                    << " of " << length;
      }
    }
  }
}

// Whatever bytes a string holds, the output parses as JSON and gives back the
// ASCII text unchanged, with each stray high byte as U+FFFD.
TEST(AppendJsonString, EveryByteValueGivesValidJson) {
  std::string in;
  std::string want;
  for (int c = 0; c < 256; ++c) {
    in.push_back(static_cast<char>(c));
    if (c < 0x80) {
      want.push_back(static_cast<char>(c));
    } else {
      want += "\xef\xbf\xbd";
    }
  }
  const auto parsed = nlohmann::json::parse(Quoted(in));
  EXPECT_EQ(parsed.get<std::string>(), want);
}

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

TEST(ToJson, EmptyListsAreArrays) {
  DeviceStatus doc;  // no device at all, all fields empty
  EXPECT_EQ(ToJson(doc), R"({"TSB-Header":{"rollingStockNumber":"","timeOfGeneration":""},"Device":[]})");
}

TEST(ToJson, AppendsToExistingBuffer) {
  std::string out = "x";
  AppendJson(out, NewDeviceStatus("1", "t", false, {}));
  EXPECT_EQ(out, "x" + ToJson(NewDeviceStatus("1", "t", false, {})));
}

}  // namespace
}  // namespace kestrel::status
