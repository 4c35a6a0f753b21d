// One HTTP exchange from its parsed head to the relayed response, on the plain road, in a plain
// tunnel and in a decrypted tunnel.

#include "proxy/http_exchange.hpp"

#include "core/utf8.hpp"
#include "platform/socket_send_queue.hpp"

#include "proxy/body.hpp"
#include "proxy/client_presence.hpp"
#include "proxy/cookies.hpp"
#include "proxy/forwarding.hpp"
#include "proxy/origin_failure.hpp"
#include "proxy/paced_writer.hpp"
#include "proxy/request_target.hpp"
#include "proxy/upload_relay.hpp"
#include "proxy/whole_write.hpp"
#include "tls/upstream.hpp"
#include "websocket/connection.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace norvanta::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLoopText = "Proxy loop detected — request targets Norvanta's own listener.";
constexpr std::string_view kRedirectLoopText = "Proxy loop detected — a redirect rule targets Norvanta's own listener.";
constexpr std::string_view kRelayFailedText = "Failed to relay the response to the client.";
constexpr std::string_view kMockMissingText = "A mock response rule matched but its response spec was unavailable.";
constexpr std::string_view kChunkedRequestNote = "Chunked request body capture is not supported.";
constexpr std::string_view kDecryptedForwardFailedText = "Failed to forward the decrypted request upstream.";
constexpr std::string_view kDecryptedRelayFailedText = "Failed to relay the decrypted response to the client.";
constexpr std::string_view kResponseBodyCutText = "the body ended before its announced end";
constexpr std::string_view kChunkedFramingText = "the chunked framing of the body is not valid";
constexpr std::string_view kClientGoneText = "The client closed the connection before the response arrived.";
constexpr std::string_view kClientLeftUploadText = "The client closed the connection before the whole request was sent.";
constexpr std::string_view kClientLeftMidBodyText =
    "The client closed the connection before the whole response was relayed.";
constexpr std::string_view kContinueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";

void send(const ProxyContext& context, engine::CaptureEvent event) {
  context.capture_sink->record_capture_event(std::move(event));
}

template <class Stream>
asio::awaitable<void> write_status_reply(Stream& socket, std::uint16_t status, std::string_view reason) {
  auto reply = status_reply_bytes(status, reason);
  co_await asio::async_write(socket, asio::buffer(reply), use_nothrow);  // a failed reply changes nothing
}

// An http:// or https:// URL with the WebSocket scheme of the same security, ws:// or wss://.
std::string websocket_url(std::string_view url) {
  for (auto [http, ws] : {std::pair{"http://", "ws://"}, std::pair{"https://", "wss://"}}) {
    if (url.starts_with(http)) return ws + std::string(url.substr(std::string_view(http).size()));
  }
  return std::string(url);
}

std::string_view as_text(const storage::Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

storage::Bytes as_bytes(std::string_view text) {
  const auto* first = reinterpret_cast<const std::uint8_t*>(text.data());
  return storage::Bytes(first, first + text.size());
}

// First header of this name (ASCII case ignored), or null.
const storage::Header* find_header(const std::vector<storage::Header>& headers, std::string_view name) {
  auto it = std::find_if(headers.begin(), headers.end(),
                         [&](const storage::Header& h) { return equals_ignore_case(h.name, name); });
  return it == headers.end() ? nullptr : &*it;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An HTTP/1.1 client that announced a body and waits to be told to go on before it sends it
// (an HTTP/1.0 client's expectation is ignored, as it may not be sent an interim answer).
bool waits_for_continue(const ParsedRequestHead& head) {
  if (head.version != "1.1" || head.content_length.value_or(0) == 0) return false;
  const auto* expect = find_header(head.headers, "expect");
  return expect && equals_ignore_case(trim_blanks(expect->value), "100-continue");
}

bool is_content_length(const storage::Header& header) { return equals_ignore_case(header.name, "content-length"); }

// A body replaced by a rule goes out with its own length and without transfer coding.
void frame_replaced_body(std::vector<storage::Header>& headers, std::size_t length) {
  std::erase_if(headers, [](const storage::Header& h) {
    return is_content_length(h) || equals_ignore_case(h.name, "transfer-encoding");
  });
  headers.push_back({"Content-Length", std::to_string(length)});
}

void send_rules_applied(const ProxyContext& context, const Uuid& id, std::vector<Uuid> rule_ids,
                        std::vector<std::string> effects) {
  if (rule_ids.empty()) return;
  send(context, engine::RulesApplied{id, std::move(rule_ids), std::move(effects)});
}

// Runs `step` and keeps its result in `ended`, even when whoever awaits this is told of something
// else first: a race waits for every branch to end, so the result is there once the race is over.
template <class T>
asio::awaitable<bool> keeping_result(asio::awaitable<T> step, std::optional<T>& ended) {
  ended = co_await std::move(step);
  co_return true;
}

// Why a response body that ended before its end fails the exchange: the origin reset its
// connection, closed it early, or framed the body wrongly (`error`).
template <class Body>
std::string response_body_failure(const Body& body, const boost::system::error_code& error, const RequestTarget& target) {
  if (error) return origin_invalid_response(target, kChunkedFramingText);
  if (body.end_error()) return origin_read_failure(target, body.end_error());
  return origin_invalid_response(target, kResponseBodyCutText);
}

// One exchange from its parsed head to the relayed response. On the plain road (`tunnel_` null)
// it connects to the destination for this request alone; inside a decrypted tunnel it forwards
// over the tunnel's one upstream TLS session, records the tunnel's URL and TLS details, makes no
// loop checks, never answers with a proxy error reply, and ends the tunnel after any failure.
template <class Client, class Upstream>
class HttpExchange {
 public:
  HttpExchange(BufferedStream<Client>& client, ParsedRequestHead head, Clock::time_point head_arrived,
               const ProxyContext& context, DecryptedTunnel* tunnel = nullptr,
               BufferedStream<Upstream>* tunnel_upstream = nullptr)
      : client_(client), head_(std::move(head)), context_(context), tunnel_(tunnel), tunnel_upstream_(tunnel_upstream),
        start_(head_arrived) {}
  // A plain request that came through a CONNECT tunnel to `destination`.
  HttpExchange(BufferedStream<Client>& client, ParsedRequestHead head, Clock::time_point head_arrived,
               const ProxyContext& context, const RequestTarget& destination)
      : HttpExchange(client, std::move(head), head_arrived, context) {
    plain_tunnel_destination_ = &destination;
  }

  asio::awaitable<bool> run();

 private:
  void fail(std::string_view message) { record_failure(context_, id_, std::string(message)); }
  asio::awaitable<bool> fail_with_reply(std::string_view message, std::uint16_t status, std::string_view reason) {
    fail(message);
    if (!tunnel_) co_await write_status_reply(client_.stream(), status, reason);
    co_return false;
  }
  bool request_keeps_connection() const { return !has_connection_close(head_.headers); }
  // The body as far as it left the proxy for the client is kept with the failure.
  template <class U>
  bool fail_client_left_mid_body(BodyReader<U>& body) {
    body.forget_unsent(unsent_to_client());
    send(context_, engine::ResponseBody{id_, body.take_capture(), body.decoded_size()});
    fail(kClientLeftMidBodyText);
    return false;
  }
  // What was written to the client and never left the proxy: it still waited in the proxy's own
  // send queue when the client went. Over TLS the count is of record bytes, a little more than the
  // body bytes they carry.
  std::uint64_t unsent_to_client() {
    return platform::unsent_bytes(client_.stream().lowest_layer().native_handle()).value_or(0);
  }
  std::string_view relay_failed_text() const { return tunnel_ ? kDecryptedRelayFailedText : kRelayFailedText; }
  // The tunnel's set-up time goes to the first exchange answered in it, and only there.
  std::optional<double> take_tls_ms() { return tunnel_ ? std::exchange(tunnel_->tls_ms, std::nullopt) : std::nullopt; }
  void record_request_head();
  // A client waiting to be told to go on with its body is told now; the origin's own 100 is then
  // not passed on.
  asio::awaitable<void> tell_to_go_on();
  // Reads the body before anything is forwarded (the rules see it, the capture keeps it), or its
  // first part when it is past the capture limit. False: the client left before its end.
  asio::awaitable<bool> read_body_first(BodyReader<Client>& request_body);
  RequestPhaseResult apply_request_rules(ForwardedRequest& forwarded, const BodyReader<Client>& request_body);
  asio::awaitable<bool> answer_locally(const LocalResponse& response, bool request_complete);
  // The plain road's own connection to the destination, made for this request alone.
  asio::awaitable<bool> connect_and_forward(ForwardedRequest& forwarded, BodyReader<Client>& request_body,
                                            bool request_complete);
  // A redirect to an https target reaches it over verified TLS.
  asio::awaitable<bool> forward_over_tls(tcp::socket socket, ForwardedRequest& forwarded,
                                         BodyReader<Client>& request_body, bool request_complete);
  // The upstream is the tunnel's, the plain road's own socket, or a redirect's TLS session.
  template <class U>
  asio::awaitable<bool> forward(BufferedStream<U>& upstream, ForwardedRequest& forwarded,
                                BodyReader<Client>& request_body, bool request_complete,
                                Clock::time_point request_mark);
  template <class U>
  asio::awaitable<boost::system::error_code> send_held_request(BufferedStream<U>& upstream, std::string_view head,
                                                               std::string_view body);
  // Writes the request head and body upstream, and then the rest of a streamed body as it arrives.
  // The error, and whether it was a failure to read the client's body rather than to write.
  template <class U>
  asio::awaitable<std::pair<boost::system::error_code, bool>> send_request(BufferedStream<U>& upstream,
                                                                          std::string_view head, std::string_view body,
                                                                          BodyReader<Client>& request_body,
                                                                          bool stream_rest);
  // Runs `step` unless the client leaves first (then none): an origin that is silent or stalls
  // mid-body does not keep an exchange, and its upstream connection, after the client has gone.
  template <class T>
  asio::awaitable<std::optional<T>> unless_client_leaves(asio::awaitable<T> step);
  // The same while the request body is sent: a plain client's unread bytes are then the body, and
  // it has left once they can no longer make it whole (it closed or reset its connection).
  template <class T>
  asio::awaitable<std::optional<T>> unless_client_abandons(asio::awaitable<T> step, BodyReader<Client>& request_body);
  // The origin's next response head; ClientGone when the client leaves while the origin is silent.
  template <class U>
  asio::awaitable<std::expected<std::string, HeadReadError>> read_response_head(BufferedStream<U>& upstream);
  template <class U>
  asio::awaitable<bool> relay_response(BufferedStream<U>& upstream, const ForwardedRequest& forwarded,
                                       bool request_complete);

  BufferedStream<Client>& client_;
  ParsedRequestHead head_;
  const ProxyContext& context_;
  DecryptedTunnel* tunnel_;
  BufferedStream<Upstream>* tunnel_upstream_;
  // The plain road through a CONNECT tunnel: the tunnel's scheme, host and port, whatever the
  // request names.
  const RequestTarget* plain_tunnel_destination_ = nullptr;
  Uuid id_ = Uuid::random_v4();
  Clock::time_point start_;
  RequestTarget target_;
  std::string url_;
  std::vector<storage::QueryParameter> query_;
  // In a tunnel the response phase is shown the request as received, before the request phase's edits.
  std::optional<ForwardedRequest> received_;
  // What the request phase's rules leave to the response: their ids (their delay or throttle is not
  // repeated) and the pace of the body.
  std::vector<Uuid> request_phase_rules_;
  std::optional<std::uint64_t> request_throttle_;
  storage::Timing timing_;
  bool origin_stalled_ = false;  // the origin took none of the request body for the stall limit
  bool continue_sent_ = false;   // the proxy told the client to go on with its body
};

template <class Client, class Upstream>
void HttpExchange<Client, Upstream>::record_request_head() {
  if (tunnel_) {
    target_ = RequestTarget{"https", tunnel_->host, tunnel_->port, head_.target};
    url_ = decrypted_request_url(target_);
  } else {
    target_ = build_request_url(head_);
    if (const auto* destination = plain_tunnel_destination_) {
      target_ = RequestTarget{destination->scheme, destination->host, destination->port, std::move(target_.path)};
    }
    url_ = request_url_text(target_);
  }
  // The wire keeps the target's bytes; the record keeps text that names the same bytes.
  url_ = percent_encode_invalid_utf8(url_);
  send(context_, engine::RequestStarted{id_, context_.session_id, head_.method, url_, process_source_label(context_),
                                        now_utc()});
  if (tunnel_) send(context_, engine::TlsDetails{id_, tunnel_->tls_info});
  query_ = target_query_parameters(head_.target);
  send(context_, engine::RequestDetails{id_, head_.headers, collect_request_cookies(head_.headers), query_});
}

template <class Client, class Upstream>
asio::awaitable<void> HttpExchange<Client, Upstream>::tell_to_go_on() {
  if (!waits_for_continue(head_)) co_return;
  co_await write_all(client_.stream(), kContinueAnswer);  // a client gone is seen by the body's read
  continue_sent_ = true;
}

template <class Client, class Upstream>
asio::awaitable<bool> HttpExchange<Client, Upstream>::read_body_first(BodyReader<Client>& request_body) {
  co_await tell_to_go_on();
  // A Content-Length body has no framing to get wrong: it ends whole, or early when its client
  // closes or resets the connection, keeping what came.
  (void)co_await request_body.read_held();
  send(context_, engine::RequestBody{id_, request_body.capture()});
  if (!request_body.ended_early()) co_return true;
  fail(kClientLeftUploadText);
  co_return false;
}

template <class Client, class Upstream>
RequestPhaseResult HttpExchange<Client, Upstream>::apply_request_rules(ForwardedRequest& forwarded,
                                                                       const BodyReader<Client>& request_body) {
  if (context_.rules->is_empty()) return {};
  if (request_body.held_whole()) forwarded.body = as_bytes(request_body.raw());
  if (tunnel_) received_ = forwarded;
  auto decision = context_.rules->request_phase(RequestPhaseInput{id_, url_, target_, head_, query_, tunnel_ != nullptr},
                                                forwarded);
  request_phase_rules_ = decision.matched_rule_ids;
  request_throttle_ = decision.throttle_bytes_per_sec;
  send_rules_applied(context_, id_, std::move(decision.matched_rule_ids), std::move(decision.effects));
  return decision;
}

template <class Client, class Upstream>
asio::awaitable<bool> HttpExchange<Client, Upstream>::run() {
  record_request_head();
  if (!tunnel_ && targets_own_listener(target_.host, target_.port, context_)) {
    co_return co_await fail_with_reply(kLoopText, 502, "Bad Gateway");
  }

  if (head_.framing_error) {
    // Forwarding a body whose end is in doubt would let the origin read a different request.
    auto failure = forwarding_error_to_string({ForwardingErrorKind::MalformedRequest, *head_.framing_error});
    co_return co_await fail_with_reply(failure, 400, "Bad Request");
  }
  if (head_.chunked) {
    std::string note(kChunkedRequestNote);
    send(context_, engine::RequestBody{id_, storage::Body::unavailable(std::move(note))});
    co_return co_await fail_with_reply("Chunked request bodies are not supported yet.", 501, "Not Implemented");
  }

  auto length = head_.content_length.value_or(0);
  BodyReader<Client> request_body(client_, length > 0 ? BodyFraming::ContentLength : BodyFraming::None, length,
                                  context_.body_capture_limit, context_.capture_sink->body_buffers());
  // An announced body past the capture limit is neither kept nor shown to the rules, so the head
  // alone decides what becomes of it: forwarded, the head goes on at once and the body after it as
  // it comes. Any other body is read first.
  const bool past_capture_limit = length > context_.body_capture_limit;
  if (!past_capture_limit && !co_await read_body_first(request_body)) co_return false;
  ForwardedRequest forwarded{head_.method, target_, head_.headers, std::nullopt};
  auto decision = apply_request_rules(forwarded, request_body);
  const bool streamed_whole = past_capture_limit && decision.action == RequestPhaseResult::Action::Forward;
  if (past_capture_limit && !streamed_whole && !co_await read_body_first(request_body)) co_return false;
  if (streamed_whole) {
    send(context_, engine::RequestBody{id_, storage::Body::unavailable(capture_limit_reason(context_.body_capture_limit))});
    co_await tell_to_go_on();
  }
  if (decision.delay_ms && !co_await pause_while_client_stays(client_.stream(), saturating_milliseconds(*decision.delay_ms))) {
    // Nobody is left to answer: the connection is given up at once, not after the delay.
    fail(kClientGoneText);
    take_tls_ms();
    co_return false;
  }
  const bool request_complete = request_body.complete();
  switch (decision.action) {
    case RequestPhaseResult::Action::Answer:
      if (decision.local_response) co_return co_await answer_locally(*decision.local_response, request_complete);
      [[fallthrough]];
    case RequestPhaseResult::Action::MockMissing:
      fail(kMockMissingText);
      if (tunnel_) {
        // Nothing can answer this request inside the tunnel; ending the tunnel tells the client.
        take_tls_ms();
        co_return false;
      }
      co_await write_status_reply(client_.stream(), 502, "Bad Gateway");
      co_return request_keeps_connection() && request_complete;
    case RequestPhaseResult::Action::Forward: break;
  }

  if constexpr (std::is_same_v<Upstream, tcp::socket>) {
    co_return co_await connect_and_forward(forwarded, request_body, request_complete);
  } else {
    forwarded.target = target_;  // the tunnel has one destination, whatever a rule asked for
    co_return co_await forward(*tunnel_upstream_, forwarded, request_body, request_complete, Clock::now());
  }
}

template <class Client, class Upstream>
asio::awaitable<bool> HttpExchange<Client, Upstream>::connect_and_forward(ForwardedRequest& forwarded,
                                                                          BodyReader<Client>& request_body,
                                                                          bool request_complete) {
  if (targets_own_listener(forwarded.target.host, forwarded.target.port, context_)) {
    co_return co_await fail_with_reply(kRedirectLoopText, 502, "Bad Gateway");
  }
  auto connect_mark = Clock::now();
  auto connected = co_await connect_upstream(forwarded.target.host, forwarded.target.port, context_);
  if (!connected) {
    std::string failure(forwarded.target == target_ ? kLoopText : kRedirectLoopText);
    if (!connected.error().is_loop()) failure = forwarding_error_to_string(*connected.error().error);
    co_return co_await fail_with_reply(failure, 502, "Bad Gateway");
  }
  if (forwarded.target.scheme == "https") {
    timing_.connect_ms = elapsed_ms(connect_mark, Clock::now());
    co_return co_await forward_over_tls(std::move(*connected), forwarded, request_body, request_complete);
  }
  auto request_mark = Clock::now();
  timing_.connect_ms = elapsed_ms(connect_mark, request_mark);
  BufferedStream<tcp::socket> upstream(std::move(*connected));
  co_return co_await forward(upstream, forwarded, request_body, request_complete, request_mark);
}

template <class Client, class Upstream>
asio::awaitable<bool> HttpExchange<Client, Upstream>::forward_over_tls(tcp::socket socket, ForwardedRequest& forwarded,
                                                                       BodyReader<Client>& request_body,
                                                                       bool request_complete) {
  auto tls_mark = Clock::now();
  const auto& tls_context = context_.redirect_tls;
  if (!tls_context) {
    auto failure = forwarding_error_to_string({ForwardingErrorKind::ForwardFailed, tls::display_tls_error(tls_context.error())});
    co_return co_await fail_with_reply(failure, 502, "Bad Gateway");
  }
  tls::UpstreamTlsStream session(std::move(socket), **tls_context);
  auto prepared = tls::prepare_upstream_session(session.native_handle(), forwarded.target.host);
  boost::system::error_code handshake_error;
  if (prepared) std::tie(handshake_error) = co_await session.async_handshake(asio::ssl::stream_base::client, use_nothrow);
  if (!prepared || handshake_error) {
    auto reason = prepared ? "upstream TLS validation failed: " + handshake_error.message() : prepared.error();
    auto failure = forwarding_error_to_string({ForwardingErrorKind::ForwardFailed, reason});
    co_return co_await fail_with_reply(failure, 502, "Bad Gateway");
  }
  auto request_mark = Clock::now();
  timing_.tls_ms = elapsed_ms(tls_mark, request_mark);
  BufferedStream<tls::UpstreamTlsStream&> upstream(session);
  co_return co_await forward(upstream, forwarded, request_body, request_complete, request_mark);
}

template <class Client, class Upstream>
template <class U>
asio::awaitable<bool> HttpExchange<Client, Upstream>::forward(BufferedStream<U>& upstream,
                                                              ForwardedRequest& forwarded,
                                                              BodyReader<Client>& request_body,
                                                              bool request_complete, Clock::time_point request_mark) {
  std::string_view body_out = request_body.raw();  // whole, or the first part of a streamed body
  bool body_replaced = forwarded.body && as_text(*forwarded.body) != body_out;
  if (body_replaced) {
    body_out = as_text(*forwarded.body);
    frame_replaced_body(forwarded.headers, body_out.size());
  }
  auto request_head = upstream_request_head(forwarded.method, forwarded.target.path, head_.version, head_,
                                            forwarded.headers);
  // An origin that does not read the body would hold the exchange, and both its connections,
  // for as long as it likes after the client has gone.
  const bool stream_rest = !request_body.held_whole() && !body_replaced;
  auto sent = co_await unless_client_abandons(send_request(upstream, request_head, body_out, request_body, stream_rest),
                                              request_body);
  // A streamed body its client left within the capture limit is kept as far as it came.
  auto record_left_body = [&] {
    if (stream_rest) send(context_, engine::RequestBody{id_, request_body.take_capture()});
  };
  if (!sent && stream_rest) co_await request_body.read_left_behind();
  if (!sent || request_body.ended_early()) {
    record_left_body();
    fail(request_body.complete() && !request_body.ended_early() ? kClientGoneText : kClientLeftUploadText);
    co_return false;
  }
  auto [write_error, client_read_failed] = *sent;
  if (client_read_failed) {
    record_left_body();
    fail(kClientLeftUploadText);
    co_return false;
  }
  if (origin_stalled_) co_return co_await fail_with_reply(origin_stalled_upload(forwarded.target, context_.origin_stall_limit), 504,
                                                           "Gateway Timeout");
  if (write_error) {
    if (tunnel_) {
      fail(kDecryptedForwardFailedText);
      co_return false;
    }
    auto failure = forwarding_error_to_string({ForwardingErrorKind::ForwardFailed, write_error.message()});
    co_return co_await fail_with_reply(failure, 502, "Bad Gateway");
  }
  timing_.request_ms = elapsed_ms(request_mark, Clock::now());
  co_return co_await relay_response(upstream, forwarded, request_complete);
}

template <class Client, class Upstream>
asio::awaitable<bool> HttpExchange<Client, Upstream>::answer_locally(const LocalResponse& response,
                                                                     bool request_complete) {
  const bool keeps_connection = request_keeps_connection() && request_complete && !context_.draining->load();
  auto headers = response.headers;
  if (!keeps_connection && request_keeps_connection()) mark_connection_close(headers);
  auto bytes = response_bytes(response.status, response.reason, headers, as_text(response.body));
  co_await write_all(client_.stream(), bytes);  // the exchange is recorded even when the client is gone
  send(context_, engine::ResponseStarted{id_, response.status, response.reason, response.headers});
  auto body = response.body.empty() ? storage::Body::empty() : storage::Body::loaded(response.body);
  send(context_, engine::ResponseBody{id_, std::move(body)});
  storage::Timing timing;
  timing.total_ms = elapsed_ms(start_, Clock::now());
  take_tls_ms();  // answered without the origin: no later exchange of the tunnel reports it either
  send(context_, engine::Completed{id_, timing});
  co_return keeps_connection;
}

// A request held whole goes in one write; an origin that takes none of it for the stall limit ends
// the exchange as it does for a streamed body, instead of holding it until the client leaves.
template <class Client, class Upstream>
template <class U>
asio::awaitable<boost::system::error_code> HttpExchange<Client, Upstream>::send_held_request(BufferedStream<U>& upstream,
                                                                                            std::string_view head,
                                                                                            std::string_view body) {
  using namespace asio::experimental::awaitable_operators;
  OriginProgress progress(upstream.stream().lowest_layer().native_handle());
  progress.writing();
  auto written = co_await (write_all(upstream.stream(), head, body, MarksOriginProgress{progress}) ||
                           upload_relay_detail::until_origin_stalls(progress, context_.origin_stall_limit));
  if (written.index() == 0) co_return std::get<0>(written);
  origin_stalled_ = std::get<1>(written).end.origin_stalled;
  co_return std::get<1>(written).end.error;
}

template <class Client, class Upstream>
template <class U>
asio::awaitable<std::pair<boost::system::error_code, bool>> HttpExchange<Client, Upstream>::send_request(
    BufferedStream<U>& upstream, std::string_view head, std::string_view body, BodyReader<Client>& request_body,
    bool stream_rest) {
  if (!stream_rest) co_return std::pair{co_await send_held_request(upstream, head, body), false};
  std::string held = request_body.take_raw();
  if constexpr (std::is_same_v<Client, tcp::socket> && std::is_same_v<U, tcp::socket>) {
    auto spliced = co_await splice_upload(request_body, upstream.stream(), head, held);
    if (!spliced.unsent) co_return std::pair{spliced.error, spliced.error && !spliced.write_failed};
    head = {};
    held = std::move(*spliced.unsent);
  }
  // The client is read on while the origin writes: an origin that takes nothing must not keep a
  // client that has left unseen behind the bytes it still had to send.
  UploadSpool spool(co_await asio::this_coro::executor, context_.disk_work->get_executor(), context_.spool_room->directory(),
                    context_.spool_room);
  auto write = [&upstream](std::string_view first, std::string_view second, MarksOriginProgress marks) {
    return write_all(upstream.stream(), first, second, marks);
  };
  OriginProgress progress(upstream.stream().lowest_layer().native_handle());
  auto end = co_await relay_upload(request_body, spool, head, std::move(held), write, progress,
                                   context_.origin_stall_limit);
  origin_stalled_ = end.origin_stalled;
  co_return std::pair{end.error, end.error && end.client_side};
}

template <class Client, class Upstream>
template <class T>
asio::awaitable<std::optional<T>> HttpExchange<Client, Upstream>::unless_client_leaves(asio::awaitable<T> step) {
  using namespace asio::experimental::awaitable_operators;
  using ClientStream = std::remove_reference_t<Client>;
  constexpr auto kUnread = kSealsEachBuffer<ClientStream> ? UnreadBytes::Ignored : UnreadBytes::MeanPresent;
  auto raced = co_await (std::move(step) || until_client_leaves(client_.stream().lowest_layer(), kUnread));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(raced));
}

template <class Client, class Upstream>
template <class T>
asio::awaitable<std::optional<T>> HttpExchange<Client, Upstream>::unless_client_abandons(asio::awaitable<T> step,
                                                                                         BodyReader<Client>& request_body) {
  using namespace asio::experimental::awaitable_operators;
  using ClientStream = std::remove_reference_t<Client>;
  if constexpr (kSealsEachBuffer<ClientStream>) {
    co_return co_await unless_client_leaves(std::move(step));
  } else {
    // What the client still owes beyond what the proxy has already taken from its socket.
    auto owed = [&] {
      const auto buffered = client_.buffered_size();
      return request_body.left() > buffered ? request_body.left() - buffered : 0;
    };
    auto raced = co_await (std::move(step) || until_client_abandons_body(client_.stream().lowest_layer(), owed));
    if (raced.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(raced));
  }
}

template <class Client, class Upstream>
template <class U>
asio::awaitable<std::expected<std::string, HeadReadError>> HttpExchange<Client, Upstream>::read_response_head(
    BufferedStream<U>& upstream) {
  auto head = co_await unless_client_leaves(upstream.read_head());
  if (!head) co_return std::unexpected(HeadReadError{HeadReadFailure::ClientGone, {}});
  co_return std::move(*head);
}

template <class Client, class Upstream>
template <class U>
asio::awaitable<bool> HttpExchange<Client, Upstream>::relay_response(BufferedStream<U>& upstream,
                                                                     const ForwardedRequest& forwarded,
                                                                     bool request_complete) {
  using namespace asio::experimental::awaitable_operators;
  auto waiting_mark = Clock::now();
  std::string head_bytes;
  ParsedResponseHead response;
  while (true) {
    auto head = co_await read_response_head(upstream);
    if (!head && head.error().failure == HeadReadFailure::ClientGone) {
      fail(kClientGoneText);
      co_return false;
    }
    if (!head) co_return co_await fail_with_reply(response_head_failure(head.error(), forwarded.target), 502, "Bad Gateway");
    auto parsed = parse_response_head(*head);
    if (!parsed) {
      auto failure = forwarding_error_to_string(parsed.error());
      co_return co_await fail_with_reply(failure, 502, "Bad Gateway");
    }
    if (parsed->framing_error) {
      co_return co_await fail_with_reply(origin_invalid_response(forwarded.target, *parsed->framing_error), 502,
                                         "Bad Gateway");
    }
    // A head with bare LF line ends goes out rebuilt, so the client reads the headers recorded.
    if (parsed->bare_line_feeds) *head = response_bytes(parsed->status, parsed->reason, parsed->headers, {});
    if (parsed->status < 100 || parsed->status >= 200 || parsed->status == 101) {
      head_bytes = std::move(*head);
      response = std::move(*parsed);
      break;
    }
    // An interim response (100 Continue, 103 Early Hints) goes to the client as it came, but for a
    // 100 after the proxy's own: the client hears one.
    if (parsed->status == 100 && continue_sent_) continue;
    if (co_await write_all(client_.stream(), *head)) {
      fail(relay_failed_text());
      co_return false;
    }
  }
  timing_.waiting_ms = elapsed_ms(waiting_mark, Clock::now());
  send(context_, engine::ResponseStarted{id_, response.status, response.reason, response.headers});
  const bool websocket = is_websocket_upgrade_headers(head_.headers) && response.status == 101 &&
                         is_websocket_upgrade_headers(response.headers);
  // A handshake is recorded as one on every road, a decrypted tunnel's wss:// too, so that the
  // protocol filter finds it and its record leads to the connection's messages.
  if (websocket) send(context_, engine::WebSocketUpgrade{id_});
  auto response_mark = Clock::now();

  auto framing = response_framing(head_.method, response.status, response.chunked, response.content_length);
  BodyReader<U> body(upstream, framing, response.content_length.value_or(0), context_.body_capture_limit,
                     context_.capture_sink->body_buffers());
  // Rules see the whole body before anything is relayed, and a pace set in the request phase
  // holds for all of it; otherwise the body passes as it arrives and the capture keeps a copy.
  const bool rules_active = !context_.rules->is_empty();
  // Without rules only the bytes that came with the head are taken, so that they leave with it.
  auto body_error = co_await body.read_buffered();
  if (!body_error && (rules_active || request_throttle_) && !body.complete()) {
    auto held = co_await unless_client_leaves(body.read_held());
    if (!held) {
      body.keep_written(0);  // nothing of it reached the client
      co_return fail_client_left_mid_body(body);
    }
    body_error = *held;
  }
  if (body_error) {
    fail(response_body_failure(body, body_error, forwarded.target));
    co_return false;
  }

  RelayedResponse relayed{response.headers, std::nullopt};
  // A transfer coding frames the body, so a Content-Length beside it must not reach the client.
  if (response.has_transfer_encoding) std::erase_if(relayed.headers, is_content_length);
  if (body.held_whole()) timing_.response_ms = elapsed_ms(response_mark, Clock::now());
  ResponsePhaseResult decision;
  if (rules_active) {
    if (body.held_whole()) relayed.body = as_bytes(body.decoded());
    const auto& shown = received_ ? *received_ : forwarded;
    decision = context_.rules->response_phase(
        ResponsePhaseInput{id_, url_, shown, query_, response.status, &head_.headers, request_phase_rules_}, relayed);
    send_rules_applied(context_, id_, std::move(decision.matched_rule_ids), std::move(decision.effects));
  }
  if (decision.delay_ms && !co_await pause_while_client_stays(client_.stream(), saturating_milliseconds(*decision.delay_ms))) {
    fail(kClientGoneText);
    co_return false;
  }
  auto throttle = decision.throttle_bytes_per_sec;
  if (request_throttle_) throttle = std::min(*request_throttle_, throttle.value_or(*request_throttle_));

  // The head goes out byte for byte unless a rule changed the headers or the body.
  bool body_replaced = relayed.body && body.held_whole() && as_text(*relayed.body) != body.decoded();
  if (body_replaced) frame_replaced_body(relayed.headers, relayed.body->size());
  // A client that did not ask for the close is told of it, or it would send its next request on a
  // connection about to close; one that asked gets the head as it came.
  const bool keeps_connection = request_keeps_connection() && !has_connection_close(response.headers) &&
                                request_complete && framing != BodyFraming::UntilClose && !context_.draining->load();
  if (!keeps_connection && request_keeps_connection() && !websocket) mark_connection_close(relayed.headers);
  std::string rebuilt_head;
  std::string_view head_out = head_bytes;
  if (relayed.headers != response.headers) {
    rebuilt_head = response_bytes(response.status, response.reason, relayed.headers, {});
    head_out = rebuilt_head;
  }
  std::string_view body_out = body_replaced ? as_text(*relayed.body) : std::string_view(body.raw());

  // One pace for the whole body: what was held and what is streamed after it.
  std::optional<PacedWriter<std::remove_reference_t<Client>>> paced;
  if (throttle) paced.emplace(client_.stream(), *throttle);
  boost::system::error_code write_error;
  std::size_t body_written = 0;
  if (paced) {
    write_error = co_await write_all(client_.stream(), head_out);
    if (!write_error) std::tie(write_error, body_written) = co_await paced->write(body_out);
  } else {
    auto [error, written] = co_await write_counted(client_.stream(), head_out, body_out);
    write_error = error;
    body_written = written - std::min(written, head_out.size());
  }
  // A client that left holds what left the proxy for it, never more: the record keeps that much of
  // what was held (a body a rule replaced is recorded as the origin sent it).
  if (write_error && !body_replaced) {
    body.keep_written(body_written);
    body.forget_unsent(unsent_to_client());
  }
  const bool body_recorded = body.held_whole() || write_error;
  if (body_recorded) send(context_, engine::ResponseBody{id_, body.capture(), body.decoded_size()});
  if (!body_recorded) {
    // Named first: g++ 12 destroys an awaitable chosen by ?: inside co_await twice.
    auto rest = paced ? body.stream_rest(*paced) : body.stream_rest(client_.stream());
    std::optional<std::pair<boost::system::error_code, bool>> streamed;
    auto kept = keeping_result(std::move(rest), streamed);
    auto raced = co_await unless_client_leaves(std::move(kept));
    const bool stayed = raced.has_value();
    // A client that closes as soon as the last byte reaches it can be seen leaving before the relay
    // returns; a body relayed whole is no failure of the client's.
    if (!stayed && (!streamed || streamed->first)) co_return fail_client_left_mid_body(body);
    auto [read_error, write_failed] = *streamed;
    if (read_error && !write_failed) {
      send(context_, engine::ResponseBody{id_, body.take_capture(), body.decoded_size()});
      fail(response_body_failure(body, read_error, forwarded.target));
      co_return false;
    }
    write_error = read_error;
    timing_.response_ms = elapsed_ms(response_mark, Clock::now());
  }
  // A client that stopped taking the body keeps, as the response's size, what was relayed to it.
  if (!body_recorded && write_error) body.forget_unsent(unsent_to_client());
  if (!body_recorded) send(context_, engine::ResponseBody{id_, body.take_capture(), body.decoded_size()});
  if (write_error) {
    fail(relay_failed_text());
    co_return false;
  }
  if (body.ended_early()) {
    // What arrived is kept (its body was recorded above) and was relayed; it is still a failure.
    fail(response_body_failure(body, {}, forwarded.target));
    co_return false;
  }
  if (auto tunnel_tls_ms = take_tls_ms()) timing_.tls_ms = tunnel_tls_ms;
  timing_.total_ms = elapsed_ms(start_, Clock::now());
  send(context_, engine::Completed{id_, timing_});

  if (websocket) {
    auto client_bytes = client_.take_buffered();
    auto upstream_bytes = upstream.take_buffered();
    // Named first: g++ 12 mishandles a temporary aggregate passed by value inside co_await.
    // The request's URL with the WebSocket scheme on every road: ws:// in plain, wss:// decrypted.
    auto ws_url = websocket_url(url_);
    auto ws_scheme = ws_url.substr(0, ws_url.find(':'));
    websocket::RelayRecord record{id_, std::move(ws_url), forwarded.target.host, forwarded.target.port,
                                  std::move(ws_scheme), response.headers};
    auto sink = context_.capture_sink;
    co_await websocket::run_websocket_relay(client_.stream(), client_bytes, upstream.stream(), upstream_bytes,
                                            std::move(record), std::move(sink), context_.body_capture_limit);
    co_return false;
  }
  co_return keeps_connection && !body.ended_early();
}

}  // namespace

bool is_websocket_upgrade_headers(const std::vector<storage::Header>& headers) {
  const auto* connection = find_header(headers, "connection");
  const auto* upgrade = find_header(headers, "upgrade");
  if (!connection || !upgrade || !equals_ignore_case(trim_blanks(upgrade->value), "websocket")) return false;
  std::string_view tokens = connection->value;
  while (true) {
    auto comma = tokens.find(',');
    if (equals_ignore_case(trim_blanks(tokens.substr(0, comma)), "upgrade")) return true;
    if (comma == std::string_view::npos) return false;
    tokens.remove_prefix(comma + 1);
  }
}

asio::awaitable<bool> handle_http_request(ClientConnection& client, ParsedRequestHead head, Clock::time_point head_arrived,
                                          const ProxyContext& context) {
  HttpExchange<tcp::socket, tcp::socket> exchange(client, std::move(head), head_arrived, context);
  co_return co_await exchange.run();
}

asio::awaitable<bool> handle_tunnelled_http_request(ClientConnection& client, ParsedRequestHead head,
                                                    Clock::time_point head_arrived, const RequestTarget& destination,
                                                    const ProxyContext& context) {
  HttpExchange<tcp::socket, tcp::socket> exchange(client, std::move(head), head_arrived, context, destination);
  co_return co_await exchange.run();
}

asio::awaitable<bool> handle_decrypted_request(DecryptedClient& client, DecryptedUpstream& upstream,
                                               ParsedRequestHead head, Clock::time_point head_arrived,
                                               DecryptedTunnel& tunnel, const ProxyContext& context) {
  HttpExchange<tls::ClientTlsStream&, tls::UpstreamTlsStream&> exchange(client, std::move(head), head_arrived, context,
                                                                        &tunnel, &upstream);
  co_return co_await exchange.run();
}

}  // namespace norvanta::proxy
