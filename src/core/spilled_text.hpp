#pragma once
// A long text set aside in a temporary file and read back a slice at a time, so that a text
// waiting on a slow reader holds the disk rather than memory. The file has no name from the start
// where the system allows (it goes with its descriptor, even after a crash), else for as long as
// it takes to remove the name, and only its owner could open it.

#include "core/file_descriptor.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace norvanta {

class SpilledText {
 public:
  // Writes `text` to a new file in `directory`; the error is the system's.
  static std::expected<SpilledText, std::error_code> create(const std::filesystem::path& directory,
                                                            std::string_view text);

  std::size_t size() const { return size_; }
  // Up to `count` bytes from `offset` (fewer only at the end).
  std::expected<std::string, std::error_code> read(std::size_t offset, std::size_t count) const;

 private:
  SpilledText(std::unique_ptr<FileDescriptor> file, std::size_t size) : file_(std::move(file)), size_(size) {}

  std::unique_ptr<FileDescriptor> file_;
  std::size_t size_ = 0;
};

}  // namespace norvanta
