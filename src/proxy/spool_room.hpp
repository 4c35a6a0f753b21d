#pragma once
// The disk room that all upload spools of one running proxy share: at most a bound in all (1 GiB),
// and never so much that the disk under their directory keeps less free than its floor (1 GiB, or a
// tenth of the disk where that is less), so that the capture, stored beside them, keeps room to
// write. A spool that gets no room holds its memory bound and stops reading its client.
//
// Taking room looks at the disk (a system call): it is done on the disk-work threads, beside the
// write it is for. The count is shared across threads and needs no lock.

#include <atomic>
#include <cstdint>
#include <filesystem>

namespace norvanta::proxy {

inline constexpr std::uint64_t kSpoolTotalBound = std::uint64_t{1} << 30;

// The free bytes a disk of `disk_size` bytes keeps: 1 GiB, or a tenth of it where that is less.
std::uint64_t spool_disk_floor(std::uint64_t disk_size);

class SpoolRoom {
 public:
  explicit SpoolRoom(std::filesystem::path directory, std::uint64_t total_bound = kSpoolTotalBound)
      : directory_(std::move(directory)), total_bound_(total_bound) {}

  // Takes room for `size` bytes when the bound and the disk's floor both allow it; false otherwise.
  bool take(std::uint64_t size);
  void give_back(std::uint64_t size) { taken_.fetch_sub(size, std::memory_order_relaxed); }
  std::uint64_t taken() const { return taken_.load(std::memory_order_relaxed); }

 private:
  bool disk_keeps_its_floor(std::uint64_t size) const;

  std::filesystem::path directory_;
  std::uint64_t total_bound_;
  std::atomic<std::uint64_t> taken_ = 0;
};

}  // namespace norvanta::proxy
