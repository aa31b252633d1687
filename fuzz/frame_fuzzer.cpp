// Feeds arbitrary datagrams to both frame handlers. Every input must give a
// document (right size) or the drop error, never a crash, and the queue is
// drained so memory stays flat however long the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "service/nvr/diag.h"
#include "service/nvr/swv.h"
#include "service/status/json.h"

using namespace kestrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static status::StatusQueue queue(2);
  static nvr::DiagHandler diag = nvr::DiagHandler(queue, "fuzz");
  static nvr::SwvHandler swv = nvr::SwvHandler(queue, "fuzz");

  const std::span<const std::uint8_t> frame(data, size);
  const struct {
    nvr::FrameHandler* handler;
    std::size_t accepted;
    std::size_t properties;
  } feeds[] = {{&diag, nvr::kDiagMessageSize, nvr::kDiagPropertyCount},
               {&swv, nvr::kSwvFrameSize, nvr::kSwvPropertyCount}};
  for (const auto& feed : feeds) {
    const Error err = feed.handler->Handle(frame);
    auto doc = queue.Take();
    if (size == feed.accepted) {
      if (err || !doc || doc->Device.size() != 1 || doc->Device[0].Properties.size() != feed.properties) {
        std::abort();
      }
      if (status::ToJson(*doc).empty()) std::abort();
    } else if (!Is(err, nvr::ErrInvalidMessageSize) || doc) {
      std::abort();
    }
  }
  return 0;
}
