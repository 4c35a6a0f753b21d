#include "proxy/spool_room.hpp"

#include <sys/statvfs.h>

#include <algorithm>

namespace norvanta::proxy {

std::uint64_t spool_disk_floor(std::uint64_t disk_size) { return std::min<std::uint64_t>(std::uint64_t{1} << 30, disk_size / 10); }

bool SpoolRoom::take(std::uint64_t size) {
  auto taken = taken_.load(std::memory_order_relaxed);
  do {
    if (taken + size > total_bound_) return false;
  } while (!taken_.compare_exchange_weak(taken, taken + size, std::memory_order_relaxed));
  if (disk_keeps_its_floor(size)) return true;
  give_back(size);
  return false;
}

bool SpoolRoom::disk_keeps_its_floor(std::uint64_t size) const {
  struct statvfs disk{};
  if (::statvfs(directory_.c_str(), &disk) != 0) return false;  // a disk that cannot be looked at gets nothing
  const std::uint64_t unit = disk.f_frsize;
  const std::uint64_t free = disk.f_bavail * unit;
  return free >= size + spool_disk_floor(disk.f_blocks * unit);
}

}  // namespace norvanta::proxy
