// SampleQueue: the samples of a histogram's window, oldest first, at 16
// bytes each (the time and the value) in blocks of 4 KiB.
//
// A std::deque of the same samples took about 25 bytes each once the
// flushes' copies of the window had fragmented the heap; here a flooded window
// costs its samples' 16 bytes and at most one partly used block at each end.
// Not thread-safe: the histogram's lock guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace kestrel::chainmonitoring {

class SampleQueue {
 public:
  using Clock = std::chrono::steady_clock;

  struct Sample {
    Clock::time_point time;  // moment of the Append
    double value;
  };
  static_assert(sizeof(Sample) == 16);

  // A block and its allocator's header fill one page.
  static constexpr std::size_t kBlockSamples = (4096 - 16) / sizeof(Sample);

  bool Empty() const noexcept { return size_ == 0; }
  std::size_t Size() const noexcept { return size_; }
  const Sample& Front() const noexcept { return blocks_.front()->samples[head_]; }

  void PushBack(Sample sample) {
    if (blocks_.empty() || tail_ == kBlockSamples) {
      blocks_.push_back(std::make_unique<Block>());
      tail_ = 0;
    }
    blocks_.back()->samples[tail_++] = sample;
    ++size_;
  }

  void PopFront() noexcept {
    --size_;
    if (++head_ == kBlockSamples || size_ == 0) {
      // A drained block goes at once; the last one is kept when it is the
      // only one, so that a steady trickle does not allocate per sample.
      if (blocks_.size() > 1) {
        blocks_.pop_front();
      } else {
        tail_ = 0;
      }
      head_ = 0;
    }
  }

  // Calls f(sample) for every sample, oldest first.
  template <typename F>
  void ForEach(F&& f) const {
    std::size_t left = size_;
    std::size_t at = head_;
    for (const auto& block : blocks_) {
      for (; at < kBlockSamples && left > 0; ++at, --left) f(block->samples[at]);
      at = 0;
    }
  }

 private:
  struct Block {
    Sample samples[kBlockSamples];
  };

  std::deque<std::unique_ptr<Block>> blocks_;
  std::size_t head_ = 0;  // first sample in the front block
  std::size_t tail_ = 0;  // next free slot in the back block
  std::size_t size_ = 0;
};

}  // namespace kestrel::chainmonitoring
