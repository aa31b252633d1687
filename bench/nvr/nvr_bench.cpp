// Cost of turning one frame into the JSON body the sender PUTs: decode, build
// the document, encode it. Also the project's JSON writer against
// nlohmann/json on the same DIAG document, which decided the writer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "service/nvr/diag.h"
#include "service/nvr/swv.h"
#include "service/status/json.h"

namespace {

using namespace kestrel;

std::vector<std::uint8_t> Frame(std::size_t size) {
  std::vector<std::uint8_t> f(size);
  for (std::size_t i = 0; i < size; ++i) f[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return f;
}

// Handlers whose documents are built but not queued: the queue is no part of
// the cost measured here, but its spares are, as in the service.
struct Feeds {
  status::StatusQueue queue{1};
  nvr::DiagHandler diag = nvr::DiagHandler(queue, "2401");
  nvr::SwvHandler swv = nvr::SwvHandler(queue, "2401");
};

void BM_DiagFrameToJson(benchmark::State& state) {
  Feeds feeds;
  const auto frame = Frame(nvr::kDiagMessageSize);
  for (auto _ : state) {
    auto msg = nvr::DecodeDiagMessage(frame);
    status::DeviceStatus doc = feeds.diag.ToDeviceStatus(*msg);
    std::string json = status::ToJson(doc);
    benchmark::DoNotOptimize(json);
    feeds.queue.Recycle(std::move(doc));  // as the sender gives it back
  }
}
BENCHMARK(BM_DiagFrameToJson);

void BM_SwvFrameToJson(benchmark::State& state) {
  Feeds feeds;
  const auto frame = Frame(nvr::kSwvFrameSize);
  for (auto _ : state) {
    auto msg = nvr::DecodeSwvMessage(frame);
    status::DeviceStatus doc = feeds.swv.ToDeviceStatus(*msg);
    std::string json = status::ToJson(doc);
    benchmark::DoNotOptimize(json);
    feeds.queue.Recycle(std::move(doc));
  }
}
BENCHMARK(BM_SwvFrameToJson);

// The whole Handle path, including the rate counter and the queue hand-over;
// the document goes back to the queue once taken, as the sender gives it.
void BM_DiagHandle(benchmark::State& state) {
  Feeds feeds;
  const auto frame = Frame(nvr::kDiagMessageSize);
  for (auto _ : state) {
    benchmark::DoNotOptimize(feeds.diag.Handle(frame));
    std::optional<status::DeviceStatus> doc = feeds.queue.Take();
    benchmark::DoNotOptimize(doc);
    feeds.queue.Recycle(std::move(*doc));
  }
}
BENCHMARK(BM_DiagHandle);

status::DeviceStatus DiagDocument() {
  Feeds feeds;
  return feeds.diag.ToDeviceStatus(*nvr::DecodeDiagMessage(Frame(nvr::kDiagMessageSize)));
}

void BM_EncodeDiagOwnWriter(benchmark::State& state) {
  const auto doc = DiagDocument();
  for (auto _ : state) {
    std::string json = status::ToJson(doc);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_EncodeDiagOwnWriter);

// nlohmann/json with what it takes to give the same text: an ordered object,
// invalid UTF-8 replaced, then <, > and & rewritten, which it cannot do itself.
void BM_EncodeDiagNlohmann(benchmark::State& state) {
  const auto doc = DiagDocument();
  for (auto _ : state) {
    nlohmann::ordered_json props = nlohmann::ordered_json::array();
    for (const auto& p : doc.Device[0].Properties) {
      props.push_back({{"propertyName", p.Name},
                       {"propertyIsAvailable", p.IsAvailable},
                       {"propertyValue", p.Value},
                       {"timeOfMeasurement", p.TimeOfMeasurement}});
    }
    nlohmann::ordered_json j = {
        {"TSB-Header",
         {{"rollingStockNumber", doc.Header.RollingStockNumber}, {"timeOfGeneration", doc.Header.TimeOfGeneration}}},
        {"Device", nlohmann::ordered_json::array({{{"deviceIdentification", doc.Device[0].Identification},
                                                    {"deviceIsAvailable", doc.Device[0].IsAvailable},
                                                    {"DeviceProperty", std::move(props)}}})}};
    std::string raw = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::string json;
    json.reserve(raw.size());
    for (char c : raw) {
      switch (c) {
        case '<': json += "\\u003c"; break;
        case '>': json += "\\u003e"; break;
        case '&': json += "\\u0026"; break;
        default: json += c;
      }
    }
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_EncodeDiagNlohmann);

}  // namespace

BENCHMARK_MAIN();
