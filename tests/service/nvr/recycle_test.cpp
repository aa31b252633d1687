// Documents built in the storage of documents already sent (StatusQueue's
// spares) must be the documents a handler builds from nothing, whatever the
// storage held before: another feed's document, an offline one, or text the
// handlers never write.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "nvr_test_support.h"
#include "service/nvr/diag.h"
#include "service/nvr/swv.h"
#include "service/status/json.h"

namespace kestrel::nvr {
namespace {

using testing::FixedClock;

Frame DiagFrame(std::uint8_t seed) {
  Frame f(kDiagMessageSize);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(seed * 37 + i * 101);
  return f;
}

Frame SwvFrame(std::uint8_t seed) {
  Frame f(kSwvFrameSize);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(seed + i * 7);
  return f;
}

// The JSON of the document `handler` puts on `queue` for `frame`.
template <typename H>
std::string Built(H& handler, status::StatusQueue& queue, const Frame& frame, status::DeviceStatus* keep = nullptr) {
  EXPECT_FALSE(handler.Handle(frame));
  auto doc = queue.Take();
  if (!doc) return "no document";
  std::string json = status::ToJson(*doc);
  if (keep != nullptr) *keep = std::move(*doc);
  return json;
}

class RecycleTest : public ::testing::Test {
 protected:
  // Handlers that build in recycled storage, and the same on a queue whose
  // documents are never given back.
  status::StatusQueue queue_{4};
  DiagHandler diag_{queue_, "2401", FixedClock()};
  SwvHandler swv_{queue_, "2401", FixedClock()};
  status::StatusQueue freshQueue_{4};
  DiagHandler freshDiag_{freshQueue_, "2401", FixedClock()};
  SwvHandler freshSwv_{freshQueue_, "2401", FixedClock()};
};

TEST_F(RecycleTest, DocumentsBuiltInSentDocumentsStorageEqualFreshOnes) {
  status::DeviceStatus doc;
  // What the storage held before: the other feed's document (more or fewer
  // properties), an offline document (none), and text no handler writes.
  status::DeviceStatus odd = status::NewDeviceStatus("a much longer rolling stock number than any", "t", false, {});
  odd.Device.push_back(odd.Device[0]);
  odd.Device[0].Identification = "not the camera system, and longer than a short string";
  odd.Device[0].Properties.assign(150, {"name", false, "a value far too long to be held inline", "x"});

  for (int round = 0; round < 3; ++round) {
    const auto seed = static_cast<std::uint8_t>(round);
    queue_.Recycle(round == 2 ? std::move(odd) : std::move(doc));
    EXPECT_EQ(Built(diag_, queue_, DiagFrame(seed), &doc), Built(freshDiag_, freshQueue_, DiagFrame(seed)))
        << "round " << round;
    queue_.Recycle(std::move(doc));
    EXPECT_EQ(Built(swv_, queue_, SwvFrame(seed), &doc), Built(freshSwv_, freshQueue_, SwvFrame(seed)))
        << "round " << round;
    queue_.Recycle(status::NewDeviceStatus("2401", "t", false, {}));  // an offline document
    EXPECT_EQ(Built(diag_, queue_, DiagFrame(static_cast<std::uint8_t>(seed + 9))), Built(freshDiag_, freshQueue_, DiagFrame(static_cast<std::uint8_t>(seed + 9))))
        << "round " << round;
  }
}

TEST_F(RecycleTest, ASentDocumentsPropertiesAreReusedInPlaceAndAtMostFourAreKept) {
  status::DeviceStatus first;
  Built(diag_, queue_, DiagFrame(1), &first);
  const status::DeviceProperty* storage = first.Device.at(0).Properties.data();
  queue_.Recycle(std::move(first));
  status::DeviceStatus second;
  Built(diag_, queue_, DiagFrame(2), &second);
  EXPECT_EQ(second.Device.at(0).Properties.data(), storage) << "the next document is built in the sent one's storage";

  // Six come back; four are kept, the last given back first.
  std::vector<status::DeviceStatus> sent(6);
  for (auto& doc : sent) {
    doc.Device.resize(1);
    doc.Device[0].Properties.resize(1);
  }
  std::vector<const status::DeviceProperty*> given;
  for (auto& doc : sent) {
    given.push_back(doc.Device[0].Properties.data());
    queue_.Recycle(std::move(doc));
  }
  for (int i = 3; i >= 0; --i) {
    status::DeviceStatus spare = queue_.Spare();
    ASSERT_EQ(spare.Device.size(), 1U);
    EXPECT_EQ(spare.Device[0].Properties.data(), given[static_cast<std::size_t>(i)]);
  }
  EXPECT_TRUE(queue_.Spare().Device.empty()) << "beyond four, a document given back is freed";

  queue_.Recycle(std::move(second));
  queue_.Clear();
  EXPECT_TRUE(queue_.Spare().Device.empty()) << "Clear drops the spares too";
}

}  // namespace
}  // namespace kestrel::nvr
