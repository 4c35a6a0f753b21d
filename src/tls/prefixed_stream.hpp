#pragma once
// A borrowed socket that first yields bytes already read from it. The proxy reads a CONNECT head
// in chunks and may hold bytes the client sent right after it; the TLS server role of an
// interception reads through this so that none of them are lost.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <string>
#include <utility>

namespace norvanta::tls {

class PrefixedStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using lowest_layer_type = boost::asio::ip::tcp::socket::lowest_layer_type;

  PrefixedStream(boost::asio::ip::tcp::socket& socket, std::string prefix)
      : socket_(&socket), prefix_(std::move(prefix)) {}

  executor_type get_executor() { return socket_->get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_->lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_->lowest_layer(); }
  boost::asio::ip::tcp::socket& socket() { return *socket_; }
  // The bytes of the prefix not read yet.
  std::string take_unread() { return std::exchange(prefix_, {}); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& target) {
          if (prefix_.empty()) {
            socket_->async_read_some(target, std::move(handler));
            return;
          }
          const std::size_t copied = boost::asio::buffer_copy(target, boost::asio::buffer(prefix_));
          prefix_.erase(0, copied);
          auto executor = boost::asio::get_associated_executor(handler, socket_->get_executor());
          boost::asio::post(executor, [handler = std::move(handler), copied]() mutable {
            std::move(handler)(boost::system::error_code{}, copied);
          });
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return socket_->async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  boost::asio::ip::tcp::socket* socket_;
  std::string prefix_;
};

}  // namespace norvanta::tls
