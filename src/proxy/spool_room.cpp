#include "proxy/spool_room.hpp"

#include <sys/statvfs.h>

#include <algorithm>

namespace norvanta::proxy {

namespace {

std::filesystem::path or_temporary_directory(std::filesystem::path directory) {
  if (!directory.empty()) return directory;
  std::error_code ignored;
  directory = std::filesystem::temp_directory_path(ignored);
  return directory.empty() ? std::filesystem::path("/tmp") : directory;
}

}  // namespace

std::uint64_t spool_disk_floor(std::uint64_t disk_size) { return std::min<std::uint64_t>(std::uint64_t{1} << 30, disk_size / 10); }

std::optional<DiskSpace> file_system_space(const std::filesystem::path& directory) {
  struct statvfs disk{};
  if (::statvfs(directory.c_str(), &disk) != 0) return std::nullopt;
  const std::uint64_t unit = disk.f_frsize;
  return DiskSpace{disk.f_bavail * unit, disk.f_blocks * unit};
}

SpoolRoom::SpoolRoom(std::filesystem::path directory, std::uint64_t total_bound, DiskSpaceOf disk_space)
    : directory_(or_temporary_directory(std::move(directory))), total_bound_(total_bound),
      disk_space_(std::move(disk_space)) {}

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
  const auto disk = disk_space_(directory_);
  if (!disk) return false;  // a disk that cannot be looked at gets nothing
  return disk->free >= size + spool_disk_floor(disk->total);
}

}  // namespace norvanta::proxy
