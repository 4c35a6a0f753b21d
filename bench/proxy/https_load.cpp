// HTTPS load client for bench/proxy_bench.sh: N keep-alive TLS connections, each sending one
// small GET after the other for a fixed time, either straight to the origin or through an HTTP
// proxy (one CONNECT tunnel per connection, opened once and reused). It exists because curl
// --parallel tops out well below what the origin serves directly, so it measured itself rather
// than the proxy. Prints one line with the field names proxy_bench.sh reads from wrk:
//   requests=.. duration_us=.. p50_us=.. p99_us=.. errors=.. connects=..
//
// Usage: https_load --target HOST:PORT --path /small --cafile FILE [--proxy HOST:PORT]
//                   [--connections 32] [--threads 2] [--duration 5]
// Every response must be 200 with a Content-Length body; anything else counts as an error and the
// connection is opened again.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

namespace {

struct Options {
  std::string target_host;
  std::string target_port;
  std::string path = "/small";
  std::string cafile;
  std::optional<std::pair<std::string, std::string>> proxy;
  int connections = 32;
  int threads = 2;
  double duration_s = 5;
};

struct Totals {
  std::mutex mutex;  // guards everything below
  std::vector<std::uint32_t> latencies_us;
  std::uint64_t errors = 0;
  std::uint64_t connects = 0;
};

[[noreturn]] void usage(const char* message) {
  std::fprintf(stderr, "https_load: %s\n", message);
  std::exit(2);
}

std::pair<std::string, std::string> split_host_port(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) usage("expected HOST:PORT");
  return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (i + 1 >= argc) usage("every option takes a value");
    std::string_view value = argv[++i];
    if (name == "--target") std::tie(options.target_host, options.target_port) = split_host_port(value);
    else if (name == "--path") options.path = value;
    else if (name == "--cafile") options.cafile = value;
    else if (name == "--proxy") options.proxy = split_host_port(value);
    else if (name == "--connections") options.connections = std::atoi(std::string(value).c_str());
    else if (name == "--threads") options.threads = std::atoi(std::string(value).c_str());
    else if (name == "--duration") options.duration_s = std::atof(std::string(value).c_str());
    else usage("unknown option");
  }
  if (options.target_host.empty() || options.cafile.empty()) usage("--target and --cafile are required");
  if (options.connections < 1 || options.threads < 1 || options.duration_s <= 0) usage("bad count or duration");
  return options;
}

// The Content-Length of a response head, or none.
std::optional<std::size_t> content_length(std::string_view head) {
  constexpr std::string_view kName = "\r\ncontent-length:";
  for (std::size_t at = 0; at + kName.size() <= head.size(); ++at) {
    bool same = true;
    for (std::size_t k = 0; k < kName.size() && same; ++k) {
      same = std::tolower(static_cast<unsigned char>(head[at + k])) == kName[k];
    }
    if (!same) continue;
    auto value = head.substr(at + kName.size());
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    std::size_t length = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error != std::errc()) return std::nullopt;
    return length;
  }
  return std::nullopt;
}

class Client {
 public:
  Client(asio::io_context& io, asio::ssl::context& tls, const Options& options, Clock::time_point stop, Totals& totals)
      : io_(io), tls_(tls), options_(options), stop_(stop), totals_(totals) {
    request_ = "GET " + options.path + " HTTP/1.1\r\nHost: " + options.target_host + ":" + options.target_port +
               "\r\nUser-Agent: https_load\r\nAccept: */*\r\n\r\n";
    latencies_.reserve(1 << 16);
  }

  asio::awaitable<void> run() {
    while (Clock::now() < stop_) {
      auto stream = co_await open();
      if (!stream) {
        ++errors_;
        continue;
      }
      ++connects_;
      co_await exchange_until_stop(*stream);
    }
    std::lock_guard lock(totals_.mutex);
    totals_.latencies_us.insert(totals_.latencies_us.end(), latencies_.begin(), latencies_.end());
    totals_.errors += errors_;
    totals_.connects += connects_;
  }

 private:
  using TlsStream = asio::ssl::stream<tcp::socket>;

  asio::awaitable<std::unique_ptr<TlsStream>> open() {
    tcp::resolver resolver(io_);
    const auto& [host, port] = options_.proxy ? *options_.proxy : std::pair{options_.target_host, options_.target_port};
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(host, port, use_nothrow);
    if (resolve_error) co_return nullptr;
    auto stream = std::make_unique<TlsStream>(io_, tls_);
    auto [connect_error, endpoint] = co_await asio::async_connect(stream->next_layer(), endpoints, use_nothrow);
    if (connect_error) co_return nullptr;
    stream->next_layer().set_option(tcp::no_delay(true));
    if (options_.proxy) {
      auto connect = "CONNECT " + options_.target_host + ":" + options_.target_port + " HTTP/1.1\r\nHost: " +
                     options_.target_host + ":" + options_.target_port + "\r\n\r\n";
      auto [write_error, written] = co_await asio::async_write(stream->next_layer(), asio::buffer(connect), use_nothrow);
      if (write_error) co_return nullptr;
      std::string reply;
      auto [read_error, n] =
          co_await asio::async_read_until(stream->next_layer(), asio::dynamic_buffer(reply), "\r\n\r\n", use_nothrow);
      if (read_error || reply.size() != n || reply.find(" 200 ") == std::string::npos) co_return nullptr;
    }
    boost::system::error_code not_an_address;
    asio::ip::make_address(options_.target_host, not_an_address);
    if (not_an_address) SSL_set_tlsext_host_name(stream->native_handle(), options_.target_host.c_str());
    auto [handshake_error] = co_await stream->async_handshake(asio::ssl::stream_base::client, use_nothrow);
    if (handshake_error) co_return nullptr;
    co_return stream;
  }

  asio::awaitable<void> exchange_until_stop(TlsStream& stream) {
    std::string buffer;
    while (Clock::now() < stop_) {
      auto start = Clock::now();
      auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(request_), use_nothrow);
      if (write_error) break;
      auto [read_error, head_size] =
          co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n\r\n", use_nothrow);
      if (read_error) break;
      std::string_view head(buffer.data(), head_size);
      auto length = content_length(head);
      if (!head.starts_with("HTTP/1.1 200 ") || !length) break;
      const auto wanted = head_size + *length;
      if (buffer.size() < wanted) {
        auto [body_error, got] = co_await asio::async_read(stream, asio::dynamic_buffer(buffer),
                                                           asio::transfer_exactly(wanted - buffer.size()), use_nothrow);
        if (body_error) break;
      }
      buffer.erase(0, wanted);
      latencies_.push_back(static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
      continue;
    }
    if (Clock::now() < stop_) ++errors_;
  }

  asio::io_context& io_;
  asio::ssl::context& tls_;
  const Options& options_;
  Clock::time_point stop_;
  Totals& totals_;
  std::string request_;
  std::vector<std::uint32_t> latencies_;
  std::uint64_t errors_ = 0;
  std::uint64_t connects_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_verify_mode(asio::ssl::verify_peer);
  boost::system::error_code error;
  tls.load_verify_file(options.cafile, error);
  if (error) usage("cannot load --cafile");

  Totals totals;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (int t = 0; t < options.threads; ++t) loops.push_back(std::make_unique<asio::io_context>(1));
  const auto start = Clock::now();
  const auto stop = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.duration_s));
  std::vector<std::unique_ptr<Client>> clients;
  for (int c = 0; c < options.connections; ++c) {
    auto& io = *loops[static_cast<std::size_t>(c % options.threads)];
    clients.push_back(std::make_unique<Client>(io, tls, options, stop, totals));
    asio::co_spawn(io, clients.back()->run(), asio::detached);
  }
  std::vector<std::thread> threads;
  for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });
  for (auto& thread : threads) thread.join();
  const auto elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();

  auto& latencies = totals.latencies_us;
  std::sort(latencies.begin(), latencies.end());
  auto percentile = [&](double p) -> std::uint32_t {
    if (latencies.empty()) return 0;
    return latencies[static_cast<std::size_t>(static_cast<double>(latencies.size() - 1) * p)];
  };
  std::printf("requests=%zu duration_us=%lld p50_us=%u p99_us=%u errors=%llu connects=%llu\n", latencies.size(),
              static_cast<long long>(elapsed_us), percentile(0.50), percentile(0.99),
              static_cast<unsigned long long>(totals.errors), static_cast<unsigned long long>(totals.connects));
  return 0;
}
