#pragma once
// An owned file descriptor; writing a whole buffer to one, and reading or writing at an offset;
// files without a name for data set aside for a while, and giving a read range's blocks back.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace norvanta {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now and reports a failure of the close itself.
  bool close();

 private:
  int fd_;
};

// Writes every byte, retrying after interruptions; the error is the system's.
std::expected<void, std::error_code> write_all(int fd, std::string_view contents);

// Writes every byte at `offset`, leaving the file position alone.
std::expected<void, std::error_code> write_all_at(int fd, std::string_view contents, std::uint64_t offset);

// Exactly `count` bytes from `offset`; a file that ends sooner is an I/O error.
std::expected<std::string, std::error_code> read_exactly_at(int fd, std::uint64_t offset, std::size_t count);

// Gives the disk blocks under `count` bytes from `offset` back to the file system, the file's size
// unchanged (the range then reads as zeros); false where the file system cannot.
bool free_range(int fd, std::uint64_t offset, std::uint64_t count);

// A new file in `directory` that only its owner could open, without a name from the start where
// the system allows (it goes with its descriptor, even after a crash), else for as long as it
// takes to remove the name.
std::expected<std::unique_ptr<FileDescriptor>, std::error_code> open_unnamed_file(const std::filesystem::path& directory);

}  // namespace norvanta
