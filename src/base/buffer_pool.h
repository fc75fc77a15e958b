// Byte buffers kept for reuse, so that a path writing one message or frame
// after another allocates only while its messages grow. One owner (the
// event loop's thread); not safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tallowgate {

class BufferPool {
 public:
  // Keeps at most keep buffers: what one turn of the loop uses, so that a
  // turn after a burst does not hold more than it needs.
  explicit BufferPool(size_t keep) : keep_(keep) {}

  // A buffer given back earlier (its bytes stale, its capacity kept), or a
  // new empty one.
  std::vector<uint8_t> Take() {
    if (spare_.empty()) return {};
    std::vector<uint8_t> buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
  }

  // Keeps buffer for a later Take, unless keep are kept already or it has
  // no storage; frees it otherwise.
  void GiveBack(std::vector<uint8_t> buffer) {
    if (spare_.size() < keep_ && buffer.capacity() > 0) spare_.push_back(std::move(buffer));
  }

 private:
  const size_t keep_;
  std::vector<std::vector<uint8_t>> spare_;
};

}  // namespace tallowgate
