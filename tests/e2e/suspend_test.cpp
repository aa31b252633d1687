// A process that stands still (SIGSTOP here; a starved on-board computer in
// service) for longer than the time-out wakes with its deadlines passed and
// the frames of that time waiting in its sockets. It must handle those
// frames, in order, and report no feed offline that was sending all along.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/kestrel_run.h"

namespace kestrel::e2e {
namespace {

using namespace std::chrono_literals;

// The number a frame carries in its first byte: the life sign of a DIAG
// frame, the first part of the recorder's software version in a SWV frame.
struct Numbered {
  int diag = 0;  // 0: not a document of this feed
  int swv = 0;
  bool offline = false;
};

Numbered Inspect(const std::string& body) {
  Numbered n;
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return n;
  const auto& device = doc["Device"][0];
  n.offline = !device["deviceIsAvailable"].get<bool>();
  for (const auto& p : device["DeviceProperty"]) {
    const std::string name = p["propertyName"];
    const std::string value = p["propertyValue"];
    if (name == "ETH_CCTV_SystemLifeSign") n.diag = std::stoi(value);
    if (name == "ETH_CCTV_DVRSysSwV") n.swv = std::stoi(value.substr(0, value.find('.')));
  }
  return n;
}

TEST(SuspendTest, FramesThatWaitedThroughAStopAreHandledInOrderAndNoFeedIsReportedOffline) {
  // Generous margins: a 1 s time-out, stopped for two of them.
  KestrelRun k({.timeoutSeconds = 1});
  ASSERT_TRUE(k.Start());

  // Both feeds at 20 frames a second, numbered from 1, until told to stop
  // (SendDiag and SendSwv only read the ports, so another thread may send).
  std::atomic<int> lastSent{0};
  std::jthread nvr([&](std::stop_token stop) {
    for (int i = 1; i < 250 && !stop.stop_requested(); ++i) {
      std::vector<std::uint8_t> diag(32, 0);
      std::vector<std::uint8_t> swv(256, 0);
      diag[0] = swv[0] = static_cast<std::uint8_t>(i);
      k.SendDiag(diag);
      k.SendSwv(swv);
      lastSent = i;
      std::this_thread::sleep_for(50ms);
    }
  });

  // Both feeds are online before the stop; an offline document from before
  // their first frames would have been sent ahead of these.
  ASSERT_TRUE(Eventually([&] {
    bool diag = false;
    bool swv = false;
    for (const auto& r : k.Receiver().Requests()) {
      const Numbered n = Inspect(r.body);
      diag = diag || n.diag > 0;
      swv = swv || n.swv > 0;
    }
    return diag && swv;
  })) << k.Proc().Output();
  const std::size_t before = k.Receiver().RequestCount();

  // Two stops, each twice the time-out: which thread runs first after
  // SIGCONT is up to the scheduler, so one stop alone may hide a fault.
  for (int stop = 0; stop < 2; ++stop) {
    ASSERT_TRUE(k.Proc().Signal(SIGSTOP));
    std::this_thread::sleep_for(2s);  // the stall itself, not a wait for a result
    ASSERT_TRUE(k.Proc().Signal(SIGCONT));
    std::this_thread::sleep_for(500ms);  // frames flow on
  }
  nvr.request_stop();
  nvr.join();
  const int last = lastSent.load();

  // Every frame's document arrives; the last ones show that the service has
  // caught up. An offline document could follow only after a second of
  // silence from here.
  auto caughtUp = [&] {
    int diag = 0;
    int swv = 0;
    for (const auto& r : k.Receiver().Requests()) {
      const Numbered n = Inspect(r.body);
      diag = std::max(diag, n.diag);
      swv = std::max(swv, n.swv);
    }
    return diag == last && swv == last;
  };
  ASSERT_TRUE(Eventually(caughtUp)) << k.Proc().Output();

  // Frames are handled in the order they were sent, none lost. Both feeds
  // send until their last frame: an offline document before the last
  // frame's document of either feed reports a feed offline that was sending.
  // (One after it may be due: the feeds fall silent when the sending ends,
  // and a slow machine may still be sending the backlog a second later.)
  const auto requests = k.Receiver().Requests();
  std::vector<std::size_t> offlineAt;
  std::size_t lastDiagAt = 0;
  std::size_t lastSwvAt = 0;
  std::vector<int> diag;
  std::vector<int> swv;
  for (std::size_t i = before; i < requests.size(); ++i) {
    const Numbered n = Inspect(requests[i].body);
    if (n.offline) offlineAt.push_back(i);
    if (n.diag > 0) diag.push_back(n.diag);
    if (n.swv > 0) swv.push_back(n.swv);
    if (n.diag == last) lastDiagAt = i;
    if (n.swv == last) lastSwvAt = i;
  }
  const std::size_t sending = std::min(lastDiagAt, lastSwvAt);
  for (std::size_t at : offlineAt) {
    EXPECT_GT(at, sending) << "a feed that was sending was reported offline after the stop: document " << at - before
                           << " of " << requests.size() - before << ", the feeds' last documents "
                           << lastDiagAt - before << " and " << lastSwvAt - before;
  }
  for (const std::vector<int>* feed : {&diag, &swv}) {
    ASSERT_FALSE(feed->empty());
    EXPECT_EQ(feed->back(), last);
    for (std::size_t i = 1; i < feed->size(); ++i) {
      ASSERT_EQ((*feed)[i], (*feed)[i - 1] + 1) << "frames out of order or lost (" << (feed == &diag ? "DIAG" : "SWV")
                                                << ")";
    }
  }

  const auto status = k.Stop();
  ASSERT_TRUE(status.has_value()) << k.Proc().Output();
  EXPECT_TRUE(status->exited && status->code == 0) << k.Proc().Output();
}

}  // namespace
}  // namespace kestrel::e2e
