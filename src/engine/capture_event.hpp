#pragma once
// What the proxy (and the development test data) tells the traffic store while it handles an
// exchange, and the sink that receives it.
//
// One HTTP exchange is a run of events carrying the same traffic event id: RequestStarted, then
// any of RequestDetails, RequestBody, TlsDetails, ResponseStarted, ResponseBody, RulesApplied,
// WebSocketUpgrade, and finally Completed or Failed. The WebSocket kinds describe a relayed
// connection after its handshake exchange has completed. Events own their data and are moved in.

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "storage/traffic_model.hpp"
#include "storage/websocket_model.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace norvanta::engine {

struct RequestStarted {
  Uuid id;
  Uuid session_id;
  std::string method;
  std::string url;  // absolute URL; scheme, host and port are derived from it
  std::string process_source;  // "proxy:127.0.0.1:{port}" for proxied traffic
  Timestamp timestamp{};
};

struct RequestDetails {
  Uuid id;
  std::vector<storage::Header> headers;
  std::vector<storage::Cookie> cookies;
  std::vector<storage::QueryParameter> query_params;
};

struct RequestBody {
  Uuid id;
  storage::Body body;
};

// TLS details of an intercepted tunnel; stored with the next ResponseStarted of the exchange.
struct TlsDetails {
  Uuid id;
  storage::TlsInfo tls;
};

struct ResponseStarted {
  Uuid id;
  std::uint16_t status_code = 0;
  std::string status_text;
  std::vector<storage::Header> headers;
};

struct ResponseBody {
  Uuid id;
  storage::Body body;
  // The body bytes relayed (framing removed), when known: a body over the capture limit is not
  // kept, but its size still counts in sizes, filters and statistics. Absent: the body's own size.
  std::optional<std::uint64_t> relayed_bytes = std::nullopt;
};

struct Completed {
  Uuid id;
  storage::Timing timing;
};

struct Failed {
  Uuid id;
  std::string message;
};

// Rules that matched, in engine order (repeats possible), and one effect text per applied effect.
struct RulesApplied {
  Uuid id;
  std::vector<Uuid> rule_ids;
  std::vector<std::string> effects;
};

// Marks the exchange as a WebSocket handshake.
struct WebSocketUpgrade {
  Uuid id;
};

struct WebSocketOpened {
  Uuid connection_id;
  Uuid traffic_event_id;  // the handshake's exchange; must already be stored
  std::string url;
  std::string host;
  std::uint16_t port = 0;
  std::string scheme;
  std::optional<std::string> protocol;  // negotiated subprotocol
  Timestamp opened_at{};
};

struct WebSocketMessage {
  Uuid connection_id;
  storage::WsMessage message;
};

struct WebSocketClosed {
  Uuid connection_id;
  std::optional<std::uint16_t> code;
  std::optional<std::string> reason;
  storage::WsCloseInitiator initiator = storage::WsCloseInitiator::Unknown;
  Timestamp closed_at{};
};

struct WebSocketFailed {
  Uuid connection_id;
  std::string error;
  Timestamp failed_at{};
};

using CaptureEvent =
    std::variant<RequestStarted, RequestDetails, RequestBody, TlsDetails, ResponseStarted, ResponseBody,
                 Completed, Failed, RulesApplied, WebSocketUpgrade, WebSocketOpened, WebSocketMessage,
                 WebSocketClosed, WebSocketFailed>;

class BodyBufferPool;

// Receives capture events on the sender's thread; it may store them later, in the order they
// came. It never fails towards the caller: storage failures are written to standard error or
// dropped. Safe to call from any number of threads at once; events of one exchange must be sent
// in order from one sender.
class CaptureSink {
 public:
  virtual ~CaptureSink() = default;
  virtual void record_capture_event(CaptureEvent event) = 0;
  // Returns once everything received before the call is stored (or its failure reported), for
  // callers that read back what they captured. A sink that stores as it receives has nothing
  // to wait for.
  virtual void flush() {}
  // Completes once the sink can take another exchange without its queue growing past its bound.
  // A sender awaits it before it starts an exchange (or relays a message), so a sink that falls
  // behind holds its senders back without blocking their threads. A sink that stores as it
  // receives is always ready.
  virtual boost::asio::awaitable<void> wait_for_room() { co_return; }
  // Where a sender takes the buffer for a large body it hands over in a RequestBody or
  // ResponseBody, and gives back one it did not hand over: a sink that stores bodies later hands
  // them back there once stored. None: the sender allocates its own.
  virtual BodyBufferPool* body_buffers() { return nullptr; }
};

using CaptureSinkHandle = std::shared_ptr<CaptureSink>;

}  // namespace norvanta::engine
