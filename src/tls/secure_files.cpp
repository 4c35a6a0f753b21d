#include "tls/secure_files.hpp"

#include "core/file_descriptor.hpp"

#include <openssl/rand.h>

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvanta::tls {

namespace {

std::error_code last_system_error() {
  return {errno, std::generic_category()};
}

// A name no other writer uses: "<name>.<16 hex digits>.tmp".
std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
  std::array<unsigned char, 8> bytes{};
  RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  std::string suffix = ".";
  for (unsigned char byte : bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    suffix += kHex[byte >> 4];
    suffix += kHex[byte & 0x0F];
  }
  return path.parent_path() / (path.filename().string() + suffix + ".tmp");
}

std::expected<void, std::error_code> write_new_file(const std::filesystem::path& path, std::string_view contents,
                                                    mode_t mode) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (file.get() < 0) return std::unexpected(last_system_error());
  if (::fchmod(file.get(), mode) != 0) return std::unexpected(last_system_error());
  if (auto written = write_all(file.get(), contents); !written) return written;
  if (::fsync(file.get()) != 0) return std::unexpected(last_system_error());
  if (!file.close()) return std::unexpected(last_system_error());
  return {};
}

}  // namespace

bool path_exists(const std::filesystem::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0;
}

std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return std::unexpected(last_system_error());
  std::string contents;
  std::array<char, 8192> buffer{};
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_system_error());
    }
    if (got == 0) return contents;
    contents.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

std::expected<void, std::error_code> create_private_directory(const std::filesystem::path& directory) {
  std::filesystem::path current;
  for (const auto& part : directory) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_system_error());
  }
  if (::chmod(directory.c_str(), 0700) != 0) return std::unexpected(last_system_error());
  return {};
}

std::expected<void, std::error_code> write_file_atomically(const std::filesystem::path& path,
                                                           std::string_view contents, mode_t mode) {
  const auto temporary = temporary_sibling(path);
  auto written = write_new_file(temporary, contents, mode);
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = std::unexpected(last_system_error());
  if (!written) ::unlink(temporary.c_str());
  return written;
}

}  // namespace norvanta::tls
