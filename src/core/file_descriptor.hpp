#pragma once
// An owned file descriptor, and writing a whole buffer to one.

#include <expected>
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

}  // namespace norvanta
