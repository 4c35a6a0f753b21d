#include "platform/open_file_limit.hpp"

#include <algorithm>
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

std::expected<rlim_t, std::string> open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return limit.rlim_cur;
}

std::size_t read_connections_within(rlim_t limit, std::size_t wanted) {
  constexpr rlim_t kShare = 32;
  const rlim_t fitting = limit == RLIM_INFINITY ? wanted : limit / kShare / kDescriptorsPerReadConnection;
  return std::clamp<std::size_t>(static_cast<std::size_t>(std::min<rlim_t>(fitting, wanted)), 1, std::max<std::size_t>(wanted, 1));
}

}  // namespace norvanta::platform
