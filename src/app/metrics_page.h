// MetricsPage: the service's GET /metrics, for Prometheus.
//
// The road counts in plain fields of the parts that see each event (the
// listeners, the frame and offline handlers, the sender, the status queue),
// all on the loop; the page reads them there when it is scraped, so a frame
// pays for no lock and no lookup. The families:
//   kestrel_frames_received_total{feed}          datagrams taken from the feed's socket
//   kestrel_frames_dropped_total{feed, reason}   size, hold_down, empty
//   kestrel_documents_total{feed, kind}          status, offline: documents made
//   kestrel_sends_total{result}                  accepted, rejected, failed
//   kestrel_send_duration_seconds                answered exchanges, 1 ms .. 1 s
//   kestrel_receiver_up                          1 after an answer, 0 after a failure (none before)
//   kestrel_queue_documents                      documents waiting for the sender
//   kestrel_feed_last_frame_timestamp_seconds{feed}  Unix time of the last datagram; 0: none yet
//   kestrel_log_entries_dropped_total            log lines that never reached an output
//   kestrel_build_info{version, commit}          1
//   process_*                                    the standard process collector's five
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "exposition/exposition.h"
#include "health/route_group.h"
#include "service/nvr/offline.h"
#include "service/nvr/status_output.h"
#include "service/status/sender.h"
#include "service/status/status_queue.h"
#include "udp/udp_listener.h"

namespace kestrel::app {

class MetricsPage {
 public:
  // One feed's parts; each must outlive the page's last scrape.
  struct Feed {
    std::string_view name;  // the label: "diag", "swv"
    const udp::UDPListener* listener = nullptr;
    const nvr::FeedHandler* frames = nullptr;
    const nvr::OfflineStatusHandler* offline = nullptr;
  };

  MetricsPage(std::array<Feed, 2> feeds, const status::StatusSender& sender, const status::StatusQueue& queue)
      : feeds_(feeds), sender_(&sender), queue_(&queue) {}

  // The page in `format`, as it stands now. On the loop.
  std::string Render(exposition::Format format) const;

  // The answer to a GET: the format the request's Accept asks for.
  health::HttpResponse Serve(const health::Request& request) const;

 private:
  std::array<Feed, 2> feeds_;
  const status::StatusSender* sender_;
  const status::StatusQueue* queue_;
};

}  // namespace kestrel::app
