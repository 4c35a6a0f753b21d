#include "bridge/bridge_server.hpp"

#include "bridge/chunked_answer.hpp"
#include "bridge/dispatch.hpp"
#include "bridge/json_body.hpp"
#include "commands/blocking_work.hpp"
#include "core/hex.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <array>
#include <cstdio>

namespace norvanta::bridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr auto kIdleTimeout = std::chrono::seconds(60);
constexpr auto kDrainTimeout = std::chrono::seconds(5);
constexpr std::size_t kAnswerChunkBytes = 256 * 1024;

using Response = http::response<http::string_body>;

struct Server {
  std::shared_ptr<commands::AppState> state;
  const commands::CommandTable* table;
  FrontendPaths frontend;
  std::uint16_t port;
  std::chrono::milliseconds body_stall_timeout;
  BodyDeadline body_deadline;
  std::chrono::milliseconds answer_write_timeout;
};

void write_stderr_line(const std::string& line) {
  const std::string whole = line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

// The operating system's message with its error number, as the bind failure names it.
std::string os_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return fmt::format("{} (os error {})", ec.message(), ec.value());
  return ec.message();
}

Response reply(unsigned status, std::string_view content_type, std::string body) {
  Response response{static_cast<http::status>(status), 11};
  if (!content_type.empty()) response.set(http::field::content_type, content_type);
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

Response json_reply(unsigned status, const Json& body) { return reply(status, "application/json", to_json_text(body)); }

// S1: the Host names this server on a loopback name; an Origin, when sent, is that same origin.
std::optional<std::string> refusal_of_foreign_request(const http::request_header<>& header, std::uint16_t port) {
  // Two of either leave open which one names the request, so neither can vouch for it.
  if (header.count(http::field::host) > 1) return std::string("more than one Host header");
  if (header.count(http::field::origin) > 1) return std::string("more than one Origin header");
  const std::string_view host = header[http::field::host];
  const std::string port_text = std::to_string(port);
  if (!equals_ignore_ascii_case(host, "127.0.0.1:" + port_text) && !equals_ignore_ascii_case(host, "localhost:" + port_text))
    return fmt::format("host not allowed: {}", host);
  if (auto origin = header.find(http::field::origin); origin != header.end()) {
    if (!equals_ignore_ascii_case(origin->value(), "http://" + std::string(host)))
      return fmt::format("origin not allowed: {}", std::string_view(origin->value()));
  }
  return std::nullopt;
}

bool is_json_content_type(std::string_view value) {
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  const std::size_t slash = value.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = value.substr(0, slash);
  const std::string_view subtype = value.substr(slash + 1);
  if (!equals_ignore_ascii_case(type, "application") || subtype.empty()) return false;
  if (equals_ignore_ascii_case(subtype, "json")) return true;
  return subtype.size() > 5 && equals_ignore_ascii_case(subtype.substr(subtype.size() - 5), "+json");
}

// The command segment of "/api/<segment>" (exactly one non-empty segment), or none.
std::optional<std::string_view> api_segment(std::string_view path) {
  constexpr std::string_view kPrefix = "/api/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  const std::string_view segment = path.substr(kPrefix.size());
  if (segment.empty() || segment.find('/') != std::string_view::npos) return std::nullopt;
  return segment;
}

// How an answer sent in chunks while it was written ended, if it was sent so.
enum class ChunkedEnd { NotChunked, Complete, CutShort };

// A reply and whether the request was read to its end (so the connection can serve another). An
// answer already sent in chunks has no reply left to write.
struct Handled {
  Response response;
  bool request_consumed = true;
  ChunkedEnd chunked = ChunkedEnd::NotChunked;
};

// What every request that is not /api/<command> gets: the built interface, GET (and HEAD) only.
Response static_reply(const Server& server, http::verb method, std::string_view path, std::string_view accept_encoding) {
  if (method != http::verb::get && method != http::verb::head) return reply(405, "", "");
  StaticReply file = serve_static_file(server.frontend, path, accepts_brotli_encoding(accept_encoding));
  Response response = reply(file.status, file.content_type, std::move(file.body));
  if (!file.content_encoding.empty()) response.set(http::field::content_encoding, file.content_encoding);
  if (file.status == 200) response.set(http::field::vary, "Accept-Encoding");
  if (method == http::verb::head) {
    const auto length = response.body().size();
    response.body().clear();
    response.content_length(length);
  }
  return response;
}

// The rejections that come before the body is read, or none.
std::optional<Response> api_refusal(http::verb method, const std::string& command, std::string_view content_type) {
  if (method != http::verb::post) return reply(405, "", "");
  if (!is_valid_utf8(command)) return reply(400, kPlainText, "Invalid URL: Invalid UTF-8 in `command`");
  if (!is_json_content_type(content_type))
    return reply(415, kPlainText, "Expected request with `Content-Type: application/json`");
  return std::nullopt;
}

Response length_limit_reply() {
  return reply(413, kPlainText, "Failed to buffer the request body: length limit exceeded");
}

// Errors that mean the request's body framing is unusable (a bad chunk, a duplicate or invalid
// Content-Length, Content-Length beside a transfer coding), answered rather than dropped.
bool is_body_framing_error(const boost::system::error_code& error) {
  return error == http::error::bad_content_length || error == http::error::multiple_content_length ||
         error == http::error::bad_transfer_encoding || error == http::error::bad_chunk ||
         error == http::error::bad_chunk_extension;
}

Response body_framing_reply(const boost::system::error_code& error) {
  return reply(400, kPlainText, "Failed to buffer the request body: " + error.message());
}

// How reading a body ended: read whole, refused by its framing or size, past its total deadline,
// or the client went away or stalled.
struct BodyRead {
  boost::system::error_code error;
  bool past_deadline = false;
  std::optional<std::string> refusal;  // an argument refused before the body's end
};

// The first size at which a body that is still arriving is looked at for a refused argument; each
// look comes at eight times the size of the one before, so all of them read less than a seventh
// of the body again.
constexpr std::size_t kFirstLookAtBody = 1024 * 1024;

// Reads the body in pieces; each piece must arrive within the stall timeout, so a client that
// stops sending cannot hold the connection, and the whole body within `deadline`, so neither can
// one that trickles it. The connection runs on a strand, where the deadline's timer and the read
// take turns: the timer only cancels the read, so that the socket stays open for the 408. With
// the arguments' `shape`, a large body is looked at as it grows, and reading stops as soon as
// what has arrived holds an argument its reader refuses.
asio::awaitable<BodyRead> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                    http::request_parser<http::string_body>& parser,
                                    std::chrono::milliseconds stall_timeout,
                                    std::chrono::steady_clock::time_point deadline, const JsonShape* shape) {
  struct Watch {
    bool reading = true;
    bool fired = false;
  };
  auto watch = std::make_shared<Watch>();
  asio::steady_timer timer(stream.get_executor(), deadline);
  timer.async_wait([watch, &stream](const boost::system::error_code& error) {
    if (error || !watch->reading) return;
    watch->fired = true;
    boost::system::error_code ignored;
    stream.socket().cancel(ignored);
  });
  BodyRead outcome;
  std::size_t next_look = kFirstLookAtBody;
  while (!parser.is_done()) {
    stream.expires_after(stall_timeout);
    auto [error, bytes] = co_await http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)bytes;
    if (watch->fired) outcome.past_deadline = true;
    if (error || outcome.past_deadline) {
      outcome.error = error;
      break;
    }
    const std::string& arrived = parser.get().body();
    if (shape != nullptr && !parser.is_done() && arrived.size() >= next_look) {
      next_look = arrived.size() * 8;
      outcome.refusal = refusal_in_prefix(arrived, *shape);
      if (outcome.refusal) break;
    }
  }
  watch->reading = false;
  timer.cancel();
  stream.expires_never();
  co_return outcome;
}

Response body_deadline_reply() {
  Response response = json_reply(408, commands::command_error_json<Json>(
                                          {"The request took too long to arrive.", "request body deadline exceeded"}));
  response.keep_alive(false);
  return response;
}

// A command's answer given in pieces, sent as they come: each piece is made on one of the state's
// threads for answer pieces, and the wait for the reader holds only this connection. A reader that leaves or takes
// nothing within the write deadline ends the export, whose source is dropped with the answer.
asio::awaitable<Handled> send_in_pieces(const Server& server, beast::tcp_stream& stream, commands::PieceSource source,
                                        bool keep_alive, bool may_chunk) {
  ChunkedAnswer chunked(stream, keep_alive, may_chunk, kAnswerChunkBytes, server.answer_write_timeout);
  while (true) {
    commands::NextPiece piece = co_await commands::run_on(*server.state->answer_pieces, [&source] { return source(); });
    if (!piece) {
      // Once the head and part of the text are out the answer cannot turn into an error: the
      // connection ends without the last chunk, so the client sees the answer cut short.
      if (chunked.started()) co_return Handled{Response{}, true, ChunkedEnd::CutShort};
      co_return Handled{json_reply(400, command_error_response(piece.error()).body), true};
    }
    if (!*piece) break;
    const boost::system::error_code sent = co_await chunked.append(**piece);
    if (sent) co_return Handled{Response{}, true, ChunkedEnd::CutShort};
  }
  if (!chunked.started()) co_return Handled{reply(200, "application/json", chunked.take_unsent()), true};
  const boost::system::error_code finished = co_await chunked.finish();
  co_return Handled{Response{}, true, finished ? ChunkedEnd::CutShort : ChunkedEnd::Complete};
}

// Arguments of this size or more are parsed off the runtime's threads: 150 MiB of JSON takes the
// better part of a second, which would hold up the other connections of the bridge, the composer
// and the proxy's accept loop on the thread that parses it.
constexpr std::size_t kParseOffRuntimeBytes = 1024 * 1024;

// POST /api/<command>: the body is read only once the command's own limit is known.
asio::awaitable<Handled> handle_api(std::shared_ptr<Server> server, beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                    http::request_parser<http::empty_body>& head, std::string command) {
  const commands::CommandEntry* entry = server->table->find(command);
  const std::size_t limit = entry != nullptr ? entry->max_body_bytes : commands::kDefaultBodyLimit;
  const auto declared = head.content_length();
  if (declared && *declared > limit) co_return Handled{length_limit_reply(), false};

  // A client that waits for leave to send a large body (curl does past 1 MiB) would otherwise wait
  // a whole second for nothing.
  if (equals_ignore_ascii_case(head.get()[http::field::expect], "100-continue")) {
    http::response<http::empty_body> go_on{http::status::continue_, 11};
    stream.expires_after(server->body_stall_timeout);
    co_await http::async_write(stream, go_on, asio::use_awaitable);
  }
  http::request_parser<http::string_body> full(std::move(head));
  full.body_limit(limit);
  // Commands without arguments (and unknown ones) never look at their arguments: the body's
  // syntax is checked and nothing is built.
  const JsonShape* shape = entry != nullptr && !entry->keys.empty() ? &entry->args_shape : nullptr;
  const auto read = co_await read_body(stream, buffer, full, server->body_stall_timeout,
                                       std::chrono::steady_clock::now() + server->body_deadline.for_limit(limit), shape);
  if (read.past_deadline) co_return Handled{body_deadline_reply(), false};
  // The rest of the body stays unread, so the connection ends after the answer.
  if (read.refusal) co_return Handled{json_reply(400, invalid_args_response(*read.refusal).body), false};
  if (read.error == http::error::body_limit) co_return Handled{length_limit_reply(), false};
  if (is_body_framing_error(read.error)) co_return Handled{body_framing_reply(read.error), false};
  if (read.error) throw boost::system::system_error(read.error);  // the client went away or stalled mid-body

  const auto parse = [&body = full.get().body(), shape]() -> std::expected<Json, JsonBodyFault> {
    if (shape != nullptr) return parse_json_body(body, shape);
    if (auto checked = check_json_body(body); !checked) return std::unexpected(std::move(checked.error()));
    return Json(nullptr);
  };
  std::expected<Json, JsonBodyFault> args = Json(nullptr);
  if (full.get().body().size() >= kParseOffRuntimeBytes) {
    args = co_await commands::run_on(*server->state->write_preparation, parse);
  } else {
    args = parse();
  }
  if (!args && args.error().kind == JsonBodyFault::Kind::Argument)
    co_return Handled{json_reply(400, invalid_args_response(args.error().text).body), true};
  if (!args) {
    co_return Handled{json_reply(400, commands::command_error_json<Json>(
                                          {"Invalid request.", "Failed to parse the request body as JSON: " + args.error().text})),
                      true};
  }
  full.get().body() = std::string();  // the arguments hold what they need of it
  const bool keep_alive = full.get().keep_alive();
  const bool may_chunk = full.get().version() >= 11;
  auto answer = co_await dispatch_answer(*server->table, server->state, std::move(command), std::move(*args));
  if (!answer) {
    const unsigned status = answer.error().status;
    co_return Handled{json_reply(status >= 100 && status <= 999 ? status : 400, answer.error().body), true};
  }
  if (auto* text = std::get_if<std::string>(&*answer)) co_return Handled{reply(200, "application/json", std::move(*text)), true};
  // A result written in pieces (a whole HAR document) goes out as it is written; HTTP/1.0 has
  // no chunks, so there it is gathered whole.
  co_return co_await send_in_pieces(*server, stream, std::get<commands::PieceSource>(std::move(*answer)), keep_alive,
                                    may_chunk);
}

asio::awaitable<Handled> handle_request(std::shared_ptr<Server> server, beast::tcp_stream& stream,
                                        beast::flat_buffer& buffer, http::request_parser<http::empty_body>& head) {
  const auto& header = head.get();
  const bool has_body = head.content_length().has_value() || head.chunked();
  if (auto refusal = refusal_of_foreign_request(header, server->port)) {
    co_return Handled{json_reply(403, commands::command_error_json<Json>({"This request is not allowed.", *refusal})),
                      !has_body};
  }
  const std::string target(header.target());
  const std::string path = target.substr(0, target.find('?'));
  const auto segment = api_segment(path);
  if (!segment)
    co_return Handled{static_reply(*server, header.method(), path, header[http::field::accept_encoding]), !has_body};
  std::string command = percent_decode(*segment);
  if (auto refusal = api_refusal(header.method(), command, header[http::field::content_type]))
    co_return Handled{std::move(*refusal), !has_body};
  Handled handled = co_await handle_api(server, stream, buffer, head, std::move(command));
  co_return handled;
}

// After answering a request whose body was not read: stop sending, then read and discard what the
// client is still sending for a little while, so that closing does not reset the connection
// before the client has read the answer.
asio::awaitable<void> drain_unread_body(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kDrainTimeout);
  std::array<char, 64 * 1024> sink;
  while (true) {
    auto [error, bytes] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    (void)bytes;
    if (error) co_return;
  }
}

// One connection: requests in turn until the client closes, an error occurs or a reply ends it.
asio::awaitable<void> serve_connection(std::shared_ptr<Server> server, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  while (true) {
    http::request_parser<http::empty_body> head;
    head.header_limit(64 * 1024);
    head.body_limit(boost::none);  // each command's own limit is applied once its name is known
    stream.expires_after(kIdleTimeout);
    auto [read_error, read_bytes] = co_await http::async_read_header(stream, buffer, head, asio::as_tuple(asio::use_awaitable));
    (void)read_bytes;
    if (is_body_framing_error(read_error)) {
      // The body cannot be skipped reliably, so the connection ends after the answer.
      Response response = body_framing_reply(read_error);
      response.keep_alive(false);
      stream.expires_after(kIdleTimeout);
      co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
      co_await drain_unread_body(stream);
      break;
    }
    if (read_error) break;
    stream.expires_never();
    const bool wants_keep_alive = head.get().keep_alive();

    Handled handled = co_await handle_request(server, stream, buffer, head);
    if (handled.chunked == ChunkedEnd::CutShort) break;
    if (handled.chunked == ChunkedEnd::Complete) {
      if (wants_keep_alive) continue;
      break;
    }
    // A request whose body was left unread cannot be followed on this connection.
    const bool keep_alive = handled.request_consumed && wants_keep_alive;
    handled.response.keep_alive(keep_alive);
    stream.expires_after(kIdleTimeout);
    auto [write_error, written] = co_await http::async_write(stream, handled.response, asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (write_error) break;
    if (!keep_alive) {
      if (!handled.request_consumed) co_await drain_unread_body(stream);
      break;
    }
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Server> server, tcp::acceptor acceptor) {
  asio::steady_timer backoff(acceptor.get_executor());
  while (true) {
    // Each connection on a strand of its own, where its timers and socket operations take turns.
    auto strand = asio::make_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: wait a little rather than spin, then keep serving.
      backoff.expires_after(std::chrono::milliseconds(100));
      co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    asio::co_spawn(strand, serve_connection(server, std::move(socket)), [](std::exception_ptr) {});
  }
}

}  // namespace

std::expected<std::uint16_t, std::string> start_browser_bridge(std::shared_ptr<commands::AppState> state,
                                                               const commands::CommandTable& table,
                                                               BridgeOptions options) {
  auto executor = state->runtime;
  tcp::acceptor acceptor(executor);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    const std::string text = os_error_text(ec);
    write_stderr_line(fmt::format("Norvanta: browser bridge could not bind 127.0.0.1:{}: {}", options.port, text));
    return std::unexpected(text);
  }
  const std::uint16_t port = acceptor.local_endpoint().port();
  auto server = std::make_shared<Server>(
      Server{std::move(state), &table, std::move(options.frontend), port, options.body_stall_timeout, options.body_deadline,
             options.answer_write_timeout});
  asio::co_spawn(executor, accept_loop(server, std::move(acceptor)), [](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      write_stderr_line(fmt::format("Norvanta: browser bridge server stopped: {}", error.what()));
    }
  });
  return port;
}

}  // namespace norvanta::bridge
