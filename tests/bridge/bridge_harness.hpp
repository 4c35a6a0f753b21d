#pragma once
// The real program state behind a real browser bridge on a loopback port, reached as the page
// reaches it: POST /api/<command> with a JSON body, sent by libcurl.

#include "bridge/bridge_server.hpp"
#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "core/json_text.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/thread_pool.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace norvanta::bridge::testing {

// The answer's status and body: the JSON value, or the text when it is no JSON.
struct BridgeReply {
  unsigned status = 0;
  Json body;
};

// One POST /api/<command> with `body` as sent; a time limit only stops a hang.
inline BridgeReply post_command(std::uint16_t port, std::string_view command, std::string_view body) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/" + std::string(command);
  std::string received;
  curl_write_callback collect = [](char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  };
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 120L);
  const CURLcode code = curl_easy_perform(curl.get());
  EXPECT_EQ(code, CURLE_OK) << command << ": " << curl_easy_strerror(code);
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  BridgeReply reply{static_cast<unsigned>(status), Json::parse(received, nullptr, false)};
  if (reply.body.is_discarded()) reply.body = received;
  return reply;
}

// The state on a temporary data directory with its runtime and the bridge on a free port.
class BridgeHarness {
 public:
  explicit BridgeHarness(BridgeOptions options = {0, {}}) {
    state_ = commands::new_app_state(data_dir_.path(), pool_.get_executor()).value();
    auto port = start_browser_bridge(state_, commands::command_table(), std::move(options));
    EXPECT_TRUE(port.has_value());
    port_ = port.value_or(0);
  }
  ~BridgeHarness() {
    (void)state_->proxy_controller->stop_running_proxy();
    pool_.stop();
    pool_.join();
  }
  BridgeHarness(const BridgeHarness&) = delete;
  BridgeHarness& operator=(const BridgeHarness&) = delete;

  BridgeReply call(std::string_view command, const Json& args = Json::object()) const {
    return post_command(port_, command, args.dump());
  }
  // The body exactly as given, JSON or not.
  BridgeReply call_text(std::string_view command, std::string_view body) const { return post_command(port_, command, body); }

  commands::AppState& state() { return *state_; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& data_dir() const { return data_dir_.path(); }

 private:
  norvanta::testing::TempDir data_dir_;
  boost::asio::thread_pool pool_{3};
  std::shared_ptr<commands::AppState> state_;
  std::uint16_t port_ = 0;
};

}  // namespace norvanta::bridge::testing
