// One libcurl transfer on its own multi handle, driven from Asio.
//
// libcurl tells which sockets it wants watched (socket callback) and when it wants a timeout
// (timer callback); each readiness and each timeout is handed back with curl_multi_socket_action.
// Everything runs on one strand per transfer. Readiness is re-checked with a zero-time poll after
// each action, since the reactor reports edges and curl may leave data unread.

#include "composer/http_client.hpp"

#include "core/large_buffer.hpp"
#include "core/text.hpp"
#include "tls/upstream.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <map>

namespace norvanta::composer {

namespace asio = boost::asio;

namespace {

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_certificate_failure(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE: return true;
    default: return false;
  }
}

bool is_connect_failure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PROXY:
    case CURLE_USE_SSL_FAILED: return true;
    default: return false;
  }
}

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  using Completion = std::function<void(TransferOutcome)>;

  explicit Transfer(const asio::any_io_executor& executor) : strand_(asio::make_strand(executor)), timer_(strand_) {}

  ~Transfer() {
    // Runs with every member alive: curl may close sockets through the callbacks while cleaning up.
    if (multi_ && easy_ && added_) curl_multi_remove_handle(multi_.get(), easy_.get());
    easy_.reset();
    multi_.reset();
    for (auto& [socket, watch] : watches_) watch->descriptor.release();
  }

  // Builds the handles; "builder error" when curl refuses a setting.
  std::optional<SendFailureKind> setup(const ClientConfig& config, const PreparedRequest& request) {
    url_ = request.url;
    body_limit_ = config.body_limit;
    multi_.reset(curl_multi_init());
    easy_.reset(curl_easy_init());
    if (!multi_ || !easy_) return builder_error();
    if (first_unsendable_header(request.headers)) return builder_error();

    CURL* easy = easy_.get();
    bool ok = true;
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK; };
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<std::uint64_t>(config.timeout_ms, LONG_MAX)));
    set(CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    set(CURLOPT_FOLLOWLOCATION, config.follow_redirects ? 1L : 0L);
    set(CURLOPT_MAXREDIRS, config.follow_redirects ? 10L : 0L);
    if (config.proxy_port) {
      proxy_ = "http://127.0.0.1:" + std::to_string(*config.proxy_port);
      set(CURLOPT_PROXY, proxy_.c_str());
      set(CURLOPT_NOPROXY, "");  // loopback targets go through the listener too
    } else {
      set(CURLOPT_PROXY, "");  // no proxy at all, whatever the environment says
    }
    // No root file is read here: the handshake takes the root store of the shared set-up.
    origin_tls_ = config.origin_tls;
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    set(CURLOPT_SSL_CTX_FUNCTION, &Transfer::on_tls_context);
    set(CURLOPT_SSL_CTX_DATA, this);

    if (request.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (!request.body.empty()) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(CURLOPT_COPYPOSTFIELDS, request.body.c_str());
      if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method != "GET") {
      set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    bool has_content_type = false;
    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) {
      if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
      else ok = false;
    };
    for (const auto& header : grouped_request_headers(request.headers)) {
      has_content_type = has_content_type || header.name == "content-type";
      // "name;" is curl's way of sending a header with an empty value.
      append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    append("Expect:");
    if (!has_content_type) append("Content-Type:");  // curl's form type for POST bodies stays out
    headers_.reset(list);
    set(CURLOPT_HTTPHEADER, list);

    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_CLOSESOCKETFUNCTION, &Transfer::on_close_socket);
    set(CURLOPT_CLOSESOCKETDATA, this);
    ok = ok && curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, &Transfer::on_socket) == CURLM_OK;
    ok = ok && curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this) == CURLM_OK;
    ok = ok && curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, &Transfer::on_timer) == CURLM_OK;
    ok = ok && curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this) == CURLM_OK;
    if (!ok) return builder_error();
    return std::nullopt;
  }

  void start(Completion completion, std::shared_ptr<CancelChannel> cancel) {
    completion_ = std::move(completion);
    running_ = shared_from_this();
    asio::post(strand_, [self = shared_from_this(), cancel = std::move(cancel)] {
      self->started_ = std::chrono::steady_clock::now();
      if (cancel) {
        cancel->listen([weak = std::weak_ptr<Transfer>(self)] {
          if (auto transfer = weak.lock()) {
            asio::post(transfer->strand_, [transfer] { transfer->finish(std::unexpected(SendFailureKind{SendFailureKind::Kind::Cancelled, {}})); });
          }
        });
      }
      if (self->done_) return;
      if (curl_multi_add_handle(self->multi_.get(), self->easy_.get()) != CURLM_OK) {
        self->finish(std::unexpected(builder_error()));
        return;
      }
      self->added_ = true;
    });
  }

 private:
  struct Watch {
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or CURL_POLL_INOUT
    bool waiting_read = false;
    bool waiting_write = false;
  };

  static SendFailureKind builder_error() { return {SendFailureKind::Kind::Other, "builder error"}; }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* self_ptr, void*) {
    auto* self = static_cast<Transfer*>(self_ptr);
    if (what == CURL_POLL_REMOVE) {
      self->forget(socket);
      return 0;
    }
    auto& watch = self->watches_[socket];
    if (!watch) watch = std::make_unique<Watch>(Watch{asio::posix::stream_descriptor(self->strand_, socket)});
    watch->wanted = what;
    self->arm(socket);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    if (timeout_ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait(asio::bind_executor(self->strand_, [weak = self->weak_from_this()](boost::system::error_code ec) {
      auto transfer = weak.lock();
      if (!ec && transfer) transfer->act(CURL_SOCKET_TIMEOUT, 0);
    }));
    return 0;
  }

  static int on_close_socket(void* self_ptr, curl_socket_t socket) {
    static_cast<Transfer*>(self_ptr)->forget(socket);
    return ::close(socket);
  }

  // Called before each TLS handshake with curl's own context: it verifies with the shared store.
  static CURLcode on_tls_context(CURL*, void* context, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    auto* ssl_context = static_cast<SSL_CTX*>(context);
    X509_STORE* roots = self->origin_tls_ ? SSL_CTX_get_cert_store(self->origin_tls_->native_handle()) : nullptr;
    // Without a set-up an empty store stands in: no https origin is trusted, none unchecked.
    if (roots == nullptr) {
      X509_STORE* empty = X509_STORE_new();
      if (empty == nullptr) return CURLE_OUT_OF_MEMORY;
      SSL_CTX_set_cert_store(ssl_context, empty);
      return CURLE_OK;
    }
    SSL_CTX_set1_cert_store(ssl_context, roots);
    // curl's own store trusts a root file's intermediate or leaf as an anchor; so does this one.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ssl_context), X509_V_FLAG_PARTIAL_CHAIN);
    return CURLE_OK;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new response (interim, redirect or final) starts over.
      self->response_.headers.clear();
      self->head_complete_ = false;
      // "HTTP/1.1 404 Not Found": the code is the second word.
      unsigned status = 0;
      if (auto space = line.find(' '); space != std::string_view::npos) {
        for (char c : line.substr(space + 1, 3)) status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : 0;
      }
      self->response_.status = static_cast<std::uint16_t>(status);
    } else if (line.empty()) {
      self->head_complete_ = self->response_.status >= 200;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos && line.front() != ' ' && line.front() != '\t') {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      self->response_.headers.push_back({ascii_lower(line.substr(0, colon)), std::string(value)});
    }
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Transfer*>(self_ptr);
    const std::size_t length = size * count;
    storage::Bytes& body = self->response_.body;
    if (length > self->body_limit_ - body.size()) {
      self->too_large_ = true;
      return 0;  // curl ends the transfer with a write error
    }
    if (body.empty()) self->reserve_announced_length();
    reserve_more(body, length);
    const auto* first = reinterpret_cast<const std::uint8_t*>(data);
    body.insert(body.end(), first, first + length);
    return length;
  }

  // Room for the whole body at once when the response announces its length (within the limit),
  // so that a large body is not copied while its buffer grows.
  void reserve_announced_length() {
    curl_off_t announced = -1;
    if (curl_easy_getinfo(easy_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK) return;
    if (announced > 0 && static_cast<std::uint64_t>(announced) <= body_limit_) {
      reserve_large(response_.body, static_cast<std::size_t>(announced));
    }
  }

  void forget(curl_socket_t socket) {
    auto it = watches_.find(socket);
    if (it == watches_.end()) return;
    it->second->descriptor.release();  // cancels its waits; curl owns and closes the socket
    watches_.erase(it);
  }

  static bool ready(curl_socket_t socket, short events) {
    pollfd entry{socket, events, 0};
    return ::poll(&entry, 1, 0) > 0 && (entry.revents & (events | POLLERR | POLLHUP)) != 0;
  }

  void arm(curl_socket_t socket) {
    auto it = watches_.find(socket);
    if (it == watches_.end() || done_) return;
    Watch& watch = *it->second;
    auto wait = [&](bool& waiting, asio::posix::descriptor_base::wait_type type, int event) {
      if (waiting) return;
      waiting = true;
      watch.descriptor.async_wait(type, asio::bind_executor(strand_, [weak = weak_from_this(), socket, event,
                                                                     watch_ptr = &watch](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!self) return;
        auto found = self->watches_.find(socket);
        if (found == self->watches_.end() || found->second.get() != watch_ptr) return;
        (event == CURL_CSELECT_IN ? watch_ptr->waiting_read : watch_ptr->waiting_write) = false;
        if (ec) return;
        self->act(socket, event);
        self->arm(socket);
      }));
    };
    if (watch.wanted & CURL_POLL_IN) {
      if (!watch.waiting_read && ready(socket, POLLIN)) post_action(socket, CURL_CSELECT_IN);
      else wait(watch.waiting_read, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
    }
    if (watch.wanted & CURL_POLL_OUT) {
      if (!watch.waiting_write && ready(socket, POLLOUT)) post_action(socket, CURL_CSELECT_OUT);
      else wait(watch.waiting_write, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
    }
  }

  void post_action(curl_socket_t socket, int event) {
    asio::post(strand_, [weak = weak_from_this(), socket, event] {
      if (auto self = weak.lock()) {
        self->act(socket, event);
        self->arm(socket);
      }
    });
  }

  void act(curl_socket_t socket, int events) {
    if (done_) return;
    int running = 0;
    curl_multi_socket_action(multi_.get(), socket, events, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) {
        const CURLcode code = message->data.result;
        if (code == CURLE_OK) finish(std::move(response_));
        else finish(std::unexpected(classify(code)));
        return;
      }
    }
  }

  // The failure of a transfer, by curl's error kind.
  SendFailureKind classify(CURLcode code) const {
    using Kind = SendFailureKind::Kind;
    if (code == CURLE_OPERATION_TIMEDOUT) return {Kind::ResponseTimeout, {}};
    if (too_large_) return {Kind::Other, std::string(kResponseTooLargeText)};
    long redirects = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_COUNT, &redirects);
    std::string url = url_;
    if (char* effective = nullptr; redirects > 0 && curl_easy_getinfo(easy_.get(), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
      url = effective;
    }
    auto described = [&](std::string_view category) { return std::string(category) + " for url (" + url + ")"; };
    if (is_certificate_failure(code)) return {Kind::Certificate, described("error sending request")};
    if (is_connect_failure(code)) return {Kind::Connect, described("error sending request")};
    if (code == CURLE_TOO_MANY_REDIRECTS) return {Kind::Other, described("error following redirect")};
    if (head_complete_) return {Kind::Other, described("request or response body error")};
    return {Kind::Other, described("error sending request")};
  }

  void finish(TransferOutcome outcome) {
    if (done_) return;
    done_ = true;
    timer_.cancel();
    if (added_) {
      curl_multi_remove_handle(multi_.get(), easy_.get());  // closes the connection of an unfinished exchange
      added_ = false;
    }
    if (outcome) outcome->total_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
    if (auto completion = std::exchange(completion_, nullptr)) completion(std::move(outcome));
    // Every caller of finish holds its own reference, so this does not end the object mid-call.
    running_.reset();
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<curl_slist, SlistDeleter> headers_;
  std::string url_;
  std::string proxy_;
  tls::SharedTlsContext origin_tls_;
  std::map<curl_socket_t, std::unique_ptr<Watch>> watches_;
  RawResponse response_;
  bool head_complete_ = false;
  std::size_t body_limit_ = kResponseBodyLimit;
  bool too_large_ = false;  // the body passed body_limit_
  bool added_ = false;
  bool done_ = false;
  std::chrono::steady_clock::time_point started_;
  Completion completion_;
  std::shared_ptr<Transfer> running_;  // keeps the transfer alive from start to finish
};

template <class Token>
auto async_transfer(std::shared_ptr<Transfer> transfer, std::shared_ptr<CancelChannel> cancel, Token&& token) {
  return asio::async_initiate<Token, void(TransferOutcome)>(
      [](auto handler, std::shared_ptr<Transfer> transfer, std::shared_ptr<CancelChannel> cancel) {
        auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
        transfer->start(
            [shared_handler](TransferOutcome outcome) {
              auto executor = asio::get_associated_executor(*shared_handler);
              asio::post(executor, [shared_handler, outcome = std::move(outcome)]() mutable {
                (*shared_handler)(std::move(outcome));
              });
            },
            std::move(cancel));
      },
      token, std::move(transfer), std::move(cancel));
}

}  // namespace

std::vector<storage::Header> grouped_request_headers(const std::vector<storage::Header>& headers) {
  std::vector<storage::Header> out;
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> values;
  for (const auto& header : headers) {
    std::string name = ascii_lower(header.name);
    auto [it, inserted] = values.try_emplace(name);
    if (inserted) order.push_back(name);
    it->second.push_back(header.value);
  }
  for (const auto& name : order) {
    for (auto& value : values[name]) out.push_back({name, std::move(value)});
  }
  return out;
}

std::vector<storage::Header> collect_header_pairs(const std::vector<storage::Header>& received) {
  std::vector<storage::Header> grouped = grouped_request_headers(received);
  for (auto& header : grouped) {
    for (unsigned char c : header.value) {
      if (c != '\t' && (c < 0x20 || c > 0x7E)) {
        header.value.clear();
        break;
      }
    }
  }
  return grouped;
}

asio::awaitable<TransferOutcome> perform_http_request(ClientConfig config, PreparedRequest request,
                                                     std::shared_ptr<CancelChannel> cancel) {
  if (config.timeout_ms == 0) co_return std::unexpected(SendFailureKind{SendFailureKind::Kind::ResponseTimeout, {}});
  auto transfer = std::make_shared<Transfer>(co_await asio::this_coro::executor);
  if (auto refused = transfer->setup(config, request)) co_return std::unexpected(std::move(*refused));
  co_return co_await async_transfer(std::move(transfer), std::move(cancel), asio::use_awaitable);
}

}  // namespace norvanta::composer
