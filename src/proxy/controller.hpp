#pragma once
// The one proxy listener of the application: whether it runs, on which address, whether it is
// paused, and the read-only context that every connection task of a running proxy shares.
//
// `ProxyController` is one mutex around the optional `RunningProxy`; each operation holds it for
// its own duration only. Starting binds the listener and spawns the accept loop (server.hpp).

#include "core/uuid.hpp"
#include "engine/capture_event.hpp"
#include "proxy/rule_hook.hpp"
#include "proxy/spool_room.hpp"
#include "proxy/stop_signal.hpp"
#include "tls/ca.hpp"
#include "tls/certificate.hpp"
#include "tls/upstream.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace norvanta::proxy {

inline constexpr std::uint64_t kBodyCaptureLimit = storage::kBodyCaptureLimit;
// How long an origin may take none of a request body before its exchange is given up, as common
// reverse proxies' send timeout does.
inline constexpr std::chrono::steady_clock::duration kOriginStallLimit = std::chrono::seconds(60);

enum class ProxyServerErrorKind { AlreadyRunning, NotRunning, Bind, Io };

struct ProxyServerError {
  ProxyServerErrorKind kind;
  std::string text;  // Bind: the bind error's text; Io: the I/O error's text

  bool operator==(const ProxyServerError&) const = default;
};

// "the proxy is already running", "the proxy is not running",
// "could not bind the proxy listener: {}", "proxy I/O error: {}".
std::string display_proxy_server_error(const ProxyServerError& error);

// Present only when the proxy intercepts HTTPS. The exclusion patterns are a copy taken at start;
// the authority and the leaf cache are the application's own, shared.
struct HttpsInspection {
  std::vector<std::string> exclusion_patterns;
  std::shared_ptr<tls::CaManager> ca_manager;
  std::shared_ptr<tls::LeafCertificateCache> leaf_cache;
  // Verifies origins for every tunnel of this run (built once at start).
  tls::SharedTlsContext upstream_tls;
};

// Shared read-only by the accept loop and every connection task of one running proxy.
struct ProxyContext {
  std::vector<std::string> local_host_names;  // "127.0.0.1", "localhost", "::1"
  std::optional<HttpsInspection> https_inspection;
  engine::CaptureSinkHandle capture_sink;
  std::shared_ptr<RuleHook> rules;
  Uuid session_id;
  std::uint64_t body_capture_limit = kBodyCaptureLimit;
  std::uint16_t listen_port = 0;
  // Set when the program shuts down: connections finish the exchange they are in and take no
  // further request, so that every answered exchange is handed to the capture sink in time.
  std::shared_ptr<std::atomic<bool>> draining = std::make_shared<std::atomic<bool>>(false);
  // Triggered when the proxy stops: tunnels still being set up end then.
  std::shared_ptr<StopSignal> stopped = std::make_shared<StopSignal>();
  // Verifies a redirect rule's https target: the inspection's client set-up, or one built when the
  // proxy starts, so that no request reads the root certificates from disk.
  std::expected<tls::SharedTlsContext, tls::TlsError> redirect_tls;
  // The threads that write and read the files of uploads that the origin takes more slowly than
  // the client sends them (UploadSpool).
  std::shared_ptr<boost::asio::thread_pool> disk_work;
  // The disk room those files share, and where they go: the program's own, across runs.
  std::shared_ptr<SpoolRoom> spool_room;
  std::chrono::steady_clock::duration origin_stall_limit = kOriginStallLimit;
};

// Where and how much of uploads a proxy sets aside, and how long it waits on an origin that takes
// none of a request body (tests make these small).
struct UploadHolding {
  // The room the program's runs share; none: a room of the default bound in the system's
  // temporary directory, for this run alone.
  std::shared_ptr<SpoolRoom> spool_room = {};
  std::chrono::steady_clock::duration origin_stall_limit = kOriginStallLimit;
};

std::shared_ptr<const ProxyContext> new_proxy_context(engine::CaptureSinkHandle sink, Uuid session_id,
                                                      std::uint16_t listen_port,
                                                      std::optional<HttpsInspection> inspection,
                                                      std::shared_ptr<RuleHook> rules,
                                                      UploadHolding holding = {});

// "proxy:127.0.0.1:{port}"
std::string process_source_label(const ProxyContext& context);

// Sends Failed {id, message} to the context's sink.
void record_failure(const ProxyContext& context, const Uuid& traffic_event_id, std::string message);

// "*.d" matches d and every host ending in ".d"; other patterns match the equal host; both sides
// compared in lower case.
bool host_matches_exclusions(const std::vector<std::string>& patterns, std::string_view host);

// The user's HTTPS exclusion patterns, kept exactly as given, in memory only. A proxy takes a copy
// when it starts.
class HttpsExclusionList {
 public:
  std::vector<std::string> copy() const {
    std::lock_guard lock(mutex_);
    return patterns_;
  }
  void replace(std::vector<std::string> patterns) {
    std::lock_guard lock(mutex_);
    patterns_ = std::move(patterns);
  }

 private:
  mutable std::mutex mutex_;  // guards patterns_
  std::vector<std::string> patterns_;
};

struct ProxyStopped {};
struct ProxyRunning {
  boost::asio::ip::tcp::endpoint address;
};
struct ProxyPaused {
  boost::asio::ip::tcp::endpoint address;
};
struct ProxyErrorStatus {
  std::string message;
};
using ProxyStatus = std::variant<ProxyStopped, ProxyRunning, ProxyPaused, ProxyErrorStatus>;

// "127.0.0.1:8080"
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// {"state":"STOPPED"} / {"state":"RUNNING","address":...} / {"state":"PAUSED","address":...} /
// {"state":"ERROR","message":...}, "state" first in declaration order.
template <class J>
J proxy_status_json(const ProxyStatus& status) {
  J out = J::object();
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, ProxyStopped>) {
          out["state"] = "STOPPED";
        } else if constexpr (std::is_same_v<S, ProxyRunning>) {
          out["state"] = "RUNNING";
          out["address"] = endpoint_text(s.address);
        } else if constexpr (std::is_same_v<S, ProxyPaused>) {
          out["state"] = "PAUSED";
          out["address"] = endpoint_text(s.address);
        } else {
          out["state"] = "ERROR";
          out["message"] = s.message;
        }
      },
      status);
  return out;
}

// Ends an accept loop when signalled or dropped (a one-shot signal; later sends do nothing).
class ShutdownSender {
 public:
  ShutdownSender() = default;
  explicit ShutdownSender(std::function<void()> signal) : signal_(std::move(signal)) {}
  ShutdownSender(ShutdownSender&& other) noexcept : signal_(std::exchange(other.signal_, nullptr)) {}
  ShutdownSender& operator=(ShutdownSender&& other) noexcept {
    if (this != &other) {
      send();
      signal_ = std::exchange(other.signal_, nullptr);
    }
    return *this;
  }
  ShutdownSender(const ShutdownSender&) = delete;
  ShutdownSender& operator=(const ShutdownSender&) = delete;
  ~ShutdownSender() { send(); }

  void send() {
    if (auto signal = std::exchange(signal_, nullptr)) signal();
  }

 private:
  std::function<void()> signal_;
};

struct RunningProxy {
  boost::asio::ip::tcp::endpoint listen_address;
  std::shared_ptr<std::atomic<bool>> paused;  // also held by the accept loop, which reads it unlocked
  ShutdownSender shutdown;
  std::shared_ptr<std::atomic<bool>> draining;  // the context's flag, read by every connection
  Uuid session_id;  // the session it records into
};

class ProxyController {
 public:
  std::expected<void, ProxyServerError> stop_running_proxy();
  // Stops as above and tells open connections to take no further request (program shutdown).
  std::expected<void, ProxyServerError> stop_and_drain_running_proxy();
  std::expected<void, ProxyServerError> pause_running_proxy();
  std::expected<void, ProxyServerError> resume_running_proxy();
  ProxyStatus running_proxy_status() const;
  std::optional<boost::asio::ip::tcp::endpoint> running_proxy_address() const;

  // Used by start_proxy: holding the start lock keeps two starts from both binding.
  std::unique_lock<std::mutex> lock_start() { return std::unique_lock(start_mutex_); }
  // Held by the start_proxy command across its check that the session exists and the start, and
  // by session deletion across its check of `recording_session` and the delete, so that no proxy
  // starts recording into a session being deleted.
  std::unique_lock<std::mutex> lock_sessions() { return std::unique_lock(sessions_mutex_); }
  // The session the running (or paused) proxy records into; none while stopped.
  std::optional<Uuid> recording_session() const;
  bool is_running() const;
  // Stores a new running proxy; one found in the slot is dropped, which ends its accept loop.
  void store(RunningProxy proxy);

 private:
  std::mutex sessions_mutex_;  // see lock_sessions; taken before start_mutex_
  std::mutex start_mutex_;  // held by start_proxy from its running check to its store; taken before mutex_
  mutable std::mutex mutex_;  // guards running_
  std::optional<RunningProxy> running_;
};

}  // namespace norvanta::proxy
