#include "platform/open_file_limit.hpp"

#include <cerrno>
#include <cstring>

namespace norvanta::platform {

std::expected<rlim_t, std::string> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return limit.rlim_cur;
}

}  // namespace norvanta::platform
