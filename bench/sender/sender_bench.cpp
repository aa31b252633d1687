// The status sender against a loopback receiver answering 204: documents per
// second over one reused connection, and the time from having a document to
// the PUT's answer (median and 99th percentile over the run).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "service/nvr/diag.h"
#include "service/status/sender.h"
#include "support/http_receiver.h"

namespace kestrel::status {
namespace {

DeviceStatus DiagDocument() {
  nvr::DiagMessage message;
  message.SystemLifeSign = 17;
  message.DiagDVR = 0x0123;
  message.DiagCamABv34 = 0x24924924;
  const std::string now = FormatStatusTimestamp(std::chrono::system_clock::now());
  return NewDeviceStatus("2401", now, true, nvr::DiagProperties(message, now));
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// One Send: encoding, PUT, answer.
void BM_SendDiagDocument(benchmark::State& state) {
  testing::HttpReceiver receiver;
  receiver.SetKeepRequests(false);
  boost::asio::io_context loop(1);
  StatusSender sender(loop, receiver.Url());
  const DeviceStatus doc = DiagDocument();
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    bool done = false;
    sender.Send(doc, [&done] { done = true; });
    loop.restart();
    while (!done && loop.run_one() > 0) {
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["median_us"] = Percentile(micros, 0.5);
  state.counters["p99_us"] = Percentile(micros, 0.99);
  state.counters["connections"] = static_cast<double>(receiver.Connections());
  state.counters["failures"] = sender.ErrorCounter();
}
BENCHMARK(BM_SendDiagDocument)->UseRealTime();

// The sender as the service runs it: documents put on the status queue and
// sent one after the other on the loop, until the receiver has them all.
void BM_QueueToReceiver(benchmark::State& state) {
  testing::HttpReceiver receiver;
  receiver.SetKeepRequests(false);
  const DeviceStatus doc = DiagDocument();
  const auto batch = static_cast<std::size_t>(state.range(0));
  StatusQueue queue(batch);
  boost::asio::io_context loop(1);
  StatusSender sender(loop, receiver.Url());
  sender.Start(queue);
  std::size_t sent = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < batch; ++i) queue.Put(doc);
    sent += batch;
    loop.restart();
    while ((sender.Busy() || !queue.Empty()) && loop.run_one() > 0) {
    }
    if (!receiver.WaitForRequests(sent, std::chrono::seconds(30))) {
      state.SkipWithError("receiver did not get every document");
      break;
    }
  }
  sender.Stop();
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.counters["connections"] = static_cast<double>(receiver.Connections());
}
BENCHMARK(BM_QueueToReceiver)->Arg(100)->UseRealTime();

}  // namespace
}  // namespace kestrel::status

BENCHMARK_MAIN();
