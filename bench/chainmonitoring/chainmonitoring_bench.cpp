// Recording cost on the hot path and the cost of one flush.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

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

}  // namespace
}  // namespace kestrel::chainmonitoring

BENCHMARK_MAIN();
