#include "proxy/server.hpp"

#include "proxy/buffered_stream.hpp"
#include "proxy/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>

namespace norvanta::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Failing accepts (out of descriptors, say) wait before the next try: 10 ms doubling to 1 s.
constexpr auto kFirstBackOff = std::chrono::milliseconds(10);
constexpr auto kLongestBackOff = std::chrono::milliseconds(1000);

// What the accept loop and its shutdown signal share; everything runs on the listener's strand.
struct AcceptLoopState {
  explicit AcceptLoopState(tcp::acceptor listener) : acceptor(std::move(listener)), back_off_timer(acceptor.get_executor()) {}
  tcp::acceptor acceptor;
  asio::steady_timer back_off_timer;
  bool shutting_down = false;
};

asio::awaitable<void> run_accept_loop(std::shared_ptr<AcceptLoopState> state, std::shared_ptr<std::atomic<bool>> paused,
                                      std::shared_ptr<const ProxyContext> context, asio::any_io_executor runtime,
                                      ConnectionThreads* connection_threads) {
  const auto connection_executor = [&]() -> asio::any_io_executor {
    if (connection_threads) return connection_threads->next();
    return asio::make_strand(runtime);
  };
  auto back_off = kFirstBackOff;
  while (!state->shutting_down) {
    auto [error, socket] = co_await state->acceptor.async_accept(connection_executor(), use_nothrow);
    if (state->shutting_down) break;
    if (error) {
      state->back_off_timer.expires_after(back_off);
      co_await state->back_off_timer.async_wait(use_nothrow);
      back_off = std::min(back_off * 2, kLongestBackOff);
      continue;
    }
    back_off = kFirstBackOff;
    if (paused->load()) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // Heads and bodies leave in separate writes; without this Nagle's algorithm would hold the
    // second one until the client's delayed acknowledgement.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto executor = socket.get_executor();
    asio::co_spawn(executor, handle_client_connection(std::move(socket), context), asio::detached);
  }
  boost::system::error_code ignored;
  state->acceptor.close(ignored);
}

}  // namespace

std::expected<tcp::endpoint, ProxyServerError> start_proxy(ProxyController& controller, asio::any_io_executor runtime,
                                                           ProxyStartOptions options) {
  auto start_lock = controller.lock_start();
  if (controller.is_running()) return std::unexpected(ProxyServerError{ProxyServerErrorKind::AlreadyRunning, {}});

  auto strand = asio::make_strand(runtime);
  tcp::acceptor acceptor(strand);
  tcp::endpoint requested(asio::ip::address_v4::loopback(), options.port);
  boost::system::error_code error;
  acceptor.open(requested.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(requested, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(ProxyServerError{ProxyServerErrorKind::Bind, error.message()});
  auto local = acceptor.local_endpoint(error);
  if (error) return std::unexpected(ProxyServerError{ProxyServerErrorKind::Io, error.message()});

  auto paused = std::make_shared<std::atomic<bool>>(false);
  auto context = new_proxy_context(std::move(options.capture_sink), options.session_id, local.port(),
                                   std::move(options.https_inspection), std::move(options.rules),
                                   std::move(options.upload_holding));
  auto state = std::make_shared<AcceptLoopState>(std::move(acceptor));
  ShutdownSender shutdown([state, strand, stopped = context->stopped]() {
    stopped->trigger();
    asio::dispatch(strand, [state]() {
      state->shutting_down = true;
      boost::system::error_code ignored;
      state->acceptor.close(ignored);
      state->back_off_timer.cancel();
    });
  });
  asio::co_spawn(strand, run_accept_loop(state, paused, context, runtime, options.connection_threads), asio::detached);
  auto draining = context->draining;
  controller.store(RunningProxy{local, paused, std::move(shutdown), std::move(draining), options.session_id});
  return local;
}

}  // namespace norvanta::proxy
