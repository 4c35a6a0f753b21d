#include "platform/socket_send_queue.hpp"

#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>

namespace norvanta::platform {
namespace {

// A socket descriptor closed when the test is done with it.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  // Closes with a reset, as a program that leaves with unread bytes does.
  void reset() {
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

// A loopback connection whose reader takes at most 64 KiB and reads nothing: the writer's side.
struct Connection {
  Socket listener{::socket(AF_INET, SOCK_STREAM, 0)};
  Socket reader{::socket(AF_INET, SOCK_STREAM, 0)};
  Socket writer{accept_reader()};

  int accept_reader() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener.fd(), 1), 0);
    EXPECT_EQ(::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    const int buffer = 65536;
    ::setsockopt(reader.fd(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    EXPECT_EQ(::connect(reader.fd(), reinterpret_cast<sockaddr*>(&address), size), 0);
    return ::accept(listener.fd(), nullptr, nullptr);
  }
  // What arrived at the reader's end.
  std::uint64_t arrived() const {
    int count = 0;
    return ::ioctl(reader.fd(), FIONREAD, &count) == 0 ? static_cast<std::uint64_t>(count) : 0;
  }
};

// Writes without waiting until the socket takes no more; the bytes it took.
std::uint64_t write_until_full(int fd) {
  const std::string piece(65536, 'x');
  std::uint64_t written = 0;
  while (true) {
    const auto n = ::send(fd, piece.data(), piece.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) return written;
    written += static_cast<std::uint64_t>(n);
  }
}

// What a writer took, less what it has not sent, is what reached its peer; the count stays once
// the peer has reset the connection, so a program learns it after the peer has left.
TEST(SocketSendQueue, WhatWasWrittenLessWhatIsUnsentIsWhatReachedThePeer) {
  Connection connection;
  ASSERT_GE(connection.writer.fd(), 0);
  EXPECT_EQ(unsent_bytes(connection.writer.fd()), 0u);

  const auto written = write_until_full(connection.writer.fd());
  ASSERT_TRUE(norvanta::testing::eventually([&] {
    const auto unsent = unsent_bytes(connection.writer.fd());
    return unsent && *unsent > 0 && written - *unsent == connection.arrived();
  })) << "written " << written << ", arrived " << connection.arrived();
  const auto unsent = *unsent_bytes(connection.writer.fd());

  connection.reader.reset();
  ASSERT_TRUE(norvanta::testing::eventually([&] {
    pollfd events{connection.writer.fd(), POLLOUT, 0};
    return ::poll(&events, 1, 0) == 1 && (events.revents & (POLLERR | POLLHUP)) != 0;
  })) << "the writer never learnt that its peer had left";
  EXPECT_EQ(unsent_bytes(connection.writer.fd()), unsent);
}

TEST(SocketSendQueue, ADescriptorThatIsNoSocketTellsNothing) {
  EXPECT_EQ(unsent_bytes(-1), std::nullopt);
}

}  // namespace
}  // namespace norvanta::platform
