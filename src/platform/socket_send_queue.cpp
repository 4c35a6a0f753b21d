#include "platform/socket_send_queue.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>

#if defined(__linux__)
#include <linux/sockios.h>
#endif

namespace norvanta::platform {

std::optional<std::uint64_t> unsent_bytes(int native_socket) {
  int count = 0;
#if defined(__linux__)
  // The distance from the next byte to send to the last one written, which the system keeps even
  // once a reset has thrown the queue itself away.
  if (::ioctl(native_socket, SIOCOUTQNSD, &count) != 0 || count < 0) return std::nullopt;
#elif defined(__APPLE__)
  socklen_t size = sizeof count;
  if (::getsockopt(native_socket, SOL_SOCKET, SO_NWRITE, &count, &size) != 0 || count < 0) return std::nullopt;
#else
  (void)native_socket;
  return std::nullopt;
#endif
  return static_cast<std::uint64_t>(count);
}

}  // namespace norvanta::platform
