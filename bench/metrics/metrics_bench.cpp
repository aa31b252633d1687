// What one scrape of GET /metrics costs the loop: the page rendered with
// both feeds' series, every histogram bucket and the process's figures
// read from /proc, in each format.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "app/metrics_page.h"
#include "service/nvr/diag.h"
#include "service/nvr/offline.h"
#include "service/nvr/swv.h"
#include "service/status/sender.h"
#include "service/status/status_queue.h"
#include "udp/udp_listener.h"

namespace {

using namespace kestrel;

void BM_RenderMetricsPage(benchmark::State& state) {
  boost::asio::io_context loop;
  // Port 0 lets the kernel pick a free port for each listener, so the two cannot collide with each
  // other or with a running service.
  auto diag = udp::NewUDPListener(loop, "127.0.0.1:0");
  auto swv = udp::NewUDPListener(loop, "127.0.0.1:0");
  if (!diag || !swv) {
    state.SkipWithError("cannot bind loopback UDP sockets");
    // SkipWithError does not leave the function, and the code below dereferences both results, so
    // the return is needed.
    return;
  }
  status::StatusQueue queue(10);
  nvr::DiagHandler diagFrames(queue, "2401");
  nvr::SwvHandler swvFrames(queue, "2401");
  nvr::DiagTimeoutHandler diagOffline(queue, "2401");
  nvr::SwvTimeoutHandler swvOffline(queue, "2401");
  status::StatusSender sender(loop, "http://127.0.0.1:9/status");
  // The page is given plain pointers to the listeners and handlers, which are declared before it
  // and so outlive it.
  const app::MetricsPage page({{{"diag", diag->get(), &diagFrames, &diagOffline},
                                {"swv", swv->get(), &swvFrames, &swvOffline}}},
                              sender, queue);
  // Argument 0 selects the text format and 1 OpenMetrics, reported as openmetrics:0 and
  // openmetrics:1.
  const auto format = state.range(0) == 0 ? exposition::Format::kText : exposition::Format::kOpenMetrics;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = page.Render(format);
    // Overwritten on each pass, so page_bytes is the size of the last page, not a sum.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderMetricsPage)->Arg(0)->Arg(1)->ArgNames({"openmetrics"})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
