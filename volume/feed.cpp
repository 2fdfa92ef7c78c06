#include "volume/feed.hpp"

#include <algorithm>

namespace volume {

const double* ScanFeed::Row(long row) {
  if (row < first_ || row >= first_ + count_) {
    const std::int64_t count = std::max<std::int64_t>(1, std::min<std::int64_t>(slab_, last_row_ - row + 1));
    count_ = 0;
    buffer_.resize(static_cast<std::size_t>(count * size_));
    clamped_ += retrieved_ ? retrieved_->ReadSinograms(row, count, buffer_.data())
                           : scan_.ReadSinograms(row, count, buffer_.data());
    first_ = row;
    count_ = count;
  }
  return buffer_.data() + (row - first_) * size_;
}

}  // namespace volume
