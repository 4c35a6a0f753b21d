#include "core/spilled_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace norvanta {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// A file without a name in `directory`: made unnamed at once where the system can, else named
// for the moment it takes to remove the name again.
std::expected<std::unique_ptr<FileDescriptor>, std::error_code> unnamed_file(const std::filesystem::path& directory) {
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return std::make_unique<FileDescriptor>(fd);
  std::string name = (directory / "spilled-XXXXXX").string();
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  auto file = std::make_unique<FileDescriptor>(fd);
  if (::unlink(name.c_str()) != 0) return std::unexpected(last_error());
  return file;
}

}  // namespace

std::expected<SpilledText, std::error_code> SpilledText::create(const std::filesystem::path& directory,
                                                                std::string_view text) {
  auto file = unnamed_file(directory);
  if (!file) return std::unexpected(file.error());
  if (auto written = write_all((*file)->get(), text); !written) return std::unexpected(written.error());
  return SpilledText(std::move(*file), text.size());
}

std::expected<std::string, std::error_code> SpilledText::read(std::size_t offset, std::size_t count) const {
  std::string out(offset < size_ ? std::min(count, size_ - offset) : 0, '\0');
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got =
        ::pread(file_->get(), out.data() + filled, out.size() - filled, static_cast<off_t>(offset + filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(last_error());
    if (got == 0) return std::unexpected(std::make_error_code(std::errc::io_error));  // the file was cut short
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

}  // namespace norvanta
