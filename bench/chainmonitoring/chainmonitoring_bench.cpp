// Recording cost on the hot path and the cost of one flush.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "chainmonitoring/chainmonitoring.h"
#include "chainmonitoring/spooler.h"
#include "chainmonitoring/store.h"
#include "lib/chainmonitoring/spooler_test_access.h"

namespace kestrel::chainmonitoring {
namespace {

// One increment through the package-level Rate with 20 metrics in the store.
void BM_RateIncrement(benchmark::State& state) {
  ResetForTesting();
  Config config;
  config.Service = "kestrel";
  if (Configure(config)) state.SkipWithError("configure failed");
  for (int i = 0; i < 19; ++i) Rate("FromRS_NVR", fmt::format("metric_{:02}", i))->IncrementBy(1);
  Rate("FromRS_NVR", "diag_received_ok");
  for (auto _ : state) {
    auto rate = Rate("FromRS_NVR", "diag_received_ok");
    rate->IncrementBy(1);
    benchmark::DoNotOptimize(rate);
  }
  ResetForTesting();
}
BENCHMARK(BM_RateIncrement);

// One flush of 20 rates and 4 histograms of 1,000 samples each to a spool
// directory and a temporary directory on the same file system.
void BM_Flush(benchmark::State& state) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "cm-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  Store store;
  Spooler spooler(store);
  Config config;
  config.Service = "kestrel";
  config.SpoolDirectory = dir.string();
  if (spooler.Configure(config)) state.SkipWithError("configure failed");
  for (int i = 0; i < 20; ++i) store.Rate("kestrel", "FromRS_NVR", fmt::format("metric_{:02}", i))->IncrementBy(i);
  for (const char* title : {"ToKAVO_Kestrel_2xx", "ToKAVO_Kestrel_4xx", "ToKAVO_Kestrel_5xx", "ToKAVO_Kestrel_xxx"}) {
    auto h = store.Histogram("kestrel", title, std::chrono::hours(1));
    h->WithUnit(Unit::Milliseconds);
    for (int i = 0; i < 1000; ++i) h->Append((i * 7919) % 1000 / 10.0);
  }
  for (auto _ : state) {
    if (SpoolerTestAccess::Flush(spooler)) state.SkipWithError("flush failed");
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_Flush)->Unit(benchmark::kMicrosecond);

// The samples' clock in BM_FlushFullWindow: set back while a window is
// filled, then standing still, so that every flush sees the whole window.
std::atomic<std::int64_t> windowNowNs{0};
HistogramMetric::Clock::time_point windowNow() {
  return HistogramMetric::Clock::time_point(std::chrono::nanoseconds(windowNowNs.load()));
}

// FlushNow, the flush worker's step, on the service's full window: the three
// ToKAVO_Kestrel_2xx/4xx/5xx histograms each holding a minute of samples
// (20,000: a document every 3 ms), the four FromRS_NVR rates, and the spool
// and temporary directories on one file system under `base`, as the unit
// has them (TMPDIR is spool/.kestrel).
void BM_FlushFullWindow(benchmark::State& state, const char* base) {
  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  constexpr int kSamples = 20'000;
  std::string pattern = (fs::path(base) / "cm-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary directory there");
    return;
  }
  const fs::path spool = pattern;
  fs::create_directory(spool / ".kestrel");
  const char* oldTmp = std::getenv("TMPDIR");
  const std::string previousTmp = oldTmp != nullptr ? oldTmp : "";
  ::setenv("TMPDIR", (spool / ".kestrel").c_str(), 1);
  {
    Store store(windowNow);
    Spooler spooler(store);
    Config config;
    config.Service = "kestrel";
    config.SpoolDirectory = spool.string();
    config.AggregationInterval = 1min;
    if (spooler.Configure(config)) state.SkipWithError("configure failed");
    for (const char* subtitle : {"diag_received_ok", "diag_received_nok", "swv_received_ok", "swv_received_nok"}) {
      store.Rate("kestrel", "FromRS_NVR", subtitle)->IncrementBy(kSamples);
    }
    const std::int64_t start = std::chrono::nanoseconds(1000h).count();
    const std::int64_t step = std::chrono::nanoseconds(59s).count() / kSamples;
    for (const char* title : {"ToKAVO_Kestrel_2xx", "ToKAVO_Kestrel_4xx", "ToKAVO_Kestrel_5xx"}) {
      auto h = store.Histogram("kestrel", title, config.AggregationInterval);
      h->WithUnit(Unit::Milliseconds);
      for (int i = 0; i < kSamples; ++i) {
        windowNowNs = start + i * step;
        h->Append(static_cast<double>((i * 7919) % 13));  // whole milliseconds, as the traces file them
      }
    }
    windowNowNs = start + std::chrono::nanoseconds(59s).count();
    for (auto _ : state) spooler.FlushNow();
    if (!fs::exists(spool / "kestrel_stats.txt")) state.SkipWithError("the flush wrote no stats file");
    state.counters["samples"] = 3 * kSamples;
  }
  if (oldTmp != nullptr) {
    ::setenv("TMPDIR", previousTmp.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  fs::remove_all(spool);
}
BENCHMARK_CAPTURE(BM_FlushFullWindow, tmpfs, "/dev/shm")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_FlushFullWindow, tmp, "/tmp")->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrel::chainmonitoring

BENCHMARK_MAIN();
