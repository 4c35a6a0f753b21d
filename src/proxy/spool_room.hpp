#pragma once
// The disk room that all upload spools of the program share: at most a bound in all (1 GiB), and
// never so much that the disk under their directory keeps less free than its floor (1 GiB, or a
// tenth of the disk where that is less), so that the capture, stored beside them, keeps room to
// write. A spool that gets no room holds its memory bound and stops reading its client. One room
// serves every run of the proxy: a stop and a start do not hand out the bound a second time while
// uploads of the first run still hold their files.
//
// Taking room looks at the disk (a system call): it is done on the disk-work threads, beside the
// write it is for. The count is shared across threads and needs no lock.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace norvanta::proxy {

inline constexpr std::uint64_t kSpoolTotalBound = std::uint64_t{1} << 30;

// The free bytes a disk of `disk_size` bytes keeps: 1 GiB, or a tenth of it where that is less.
std::uint64_t spool_disk_floor(std::uint64_t disk_size);

// What a disk has: the bytes an unprivileged program may still write, and its size.
struct DiskSpace {
  std::uint64_t free = 0;
  std::uint64_t total = 0;
};
// The space of the disk that holds a directory; none when it cannot be looked at.
using DiskSpaceOf = std::function<std::optional<DiskSpace>(const std::filesystem::path&)>;
// The file system's own answer (statvfs).
std::optional<DiskSpace> file_system_space(const std::filesystem::path& directory);

class SpoolRoom {
 public:
  // `directory` empty: the system's temporary directory.
  explicit SpoolRoom(std::filesystem::path directory, std::uint64_t total_bound = kSpoolTotalBound,
                     DiskSpaceOf disk_space = file_system_space);

  // Where the spools' files go.
  const std::filesystem::path& directory() const { return directory_; }
  // Takes room for `size` bytes when the bound and the disk's floor both allow it; false otherwise.
  bool take(std::uint64_t size);
  void give_back(std::uint64_t size) { taken_.fetch_sub(size, std::memory_order_relaxed); }
  std::uint64_t taken() const { return taken_.load(std::memory_order_relaxed); }

 private:
  bool disk_keeps_its_floor(std::uint64_t size) const;

  std::filesystem::path directory_;
  std::uint64_t total_bound_;
  DiskSpaceOf disk_space_;
  std::atomic<std::uint64_t> taken_ = 0;
};

}  // namespace norvanta::proxy
