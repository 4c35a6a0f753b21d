#include "core/spilled_text.hpp"

#include <algorithm>

namespace norvanta {

std::expected<SpilledText, std::error_code> SpilledText::create(const std::filesystem::path& directory,
                                                                std::string_view text) {
  auto file = open_unnamed_file(directory);
  if (!file) return std::unexpected(file.error());
  if (auto written = write_all((*file)->get(), text); !written) return std::unexpected(written.error());
  return SpilledText(std::move(*file), text.size());
}

std::expected<std::string, std::error_code> SpilledText::read(std::size_t offset, std::size_t count) const {
  return read_exactly_at(file_->get(), offset, offset < size_ ? std::min(count, size_ - offset) : 0);
}

}  // namespace norvanta
