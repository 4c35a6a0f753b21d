#include "platform/windows_system_proxy.hpp"

#include "core/text.hpp"
#include "core/utf8.hpp"

#include <algorithm>
#include <cstdlib>

namespace norvanta::platform {
namespace {

constexpr std::string_view kEnable = "ProxyEnable";
constexpr std::string_view kServer = "ProxyServer";
constexpr std::string_view kOverride = "ProxyOverride";

std::string key() { return std::string(kInternetSettingsKey); }

std::vector<std::string> reg_add(std::string_view name, std::string_view type, std::string_view data) {
  return {"add", key(), "/v", std::string(name), "/t", std::string(type), "/d", std::string(data), "/f"};
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// reg prints a DWORD as "0x1"; reg add takes it in decimal.
std::string dword_decimal(std::string_view printed) {
  const std::string text(printed);
  return std::to_string(std::strtoul(text.c_str(), nullptr, 16));
}

}  // namespace

std::optional<std::string> parse_reg_query_output(std::string_view standard_output, std::string_view value_name) {
  std::string_view rest = standard_output;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    if (line.size() < value_name.size() || line.substr(0, value_name.size()) != value_name) continue;
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    std::size_t start = line.size();
    while (start > 0 && !is_space(line[start - 1])) --start;
    if (start == line.size()) return std::nullopt;
    return std::string(line.substr(start));
  }
  return std::nullopt;
}

SystemProxyError classify_reg_failure(std::string_view standard_error) {
  std::string text = utf8_lossy(standard_error);
  const std::string lower = to_unicode_lower(text);
  if (lower.find("access") != std::string::npos || lower.find("denied") != std::string::npos) {
    return {SystemProxyErrorKind::RequiresElevation, "Windows denied access to Internet Settings for this user."};
  }
  return SystemProxyError::io_failure(std::move(text));
}

WindowsProxyController::WindowsProxyController(std::shared_ptr<ProcessRunner> runner) : runner_(std::move(runner)) {}

std::expected<void, SystemProxyError> WindowsProxyController::run_reg(const std::vector<std::string>& arguments) {
  auto ran = runner_->run("reg", arguments);
  if (!ran) return std::unexpected(SystemProxyError::io_failure(ran.error()));
  if (!ran->succeeded()) return std::unexpected(classify_reg_failure(ran->standard_error));
  return {};
}

void WindowsProxyController::run_netsh(const std::vector<std::string>& arguments) {
  (void)runner_->run("netsh", arguments);  // WinHTTP follows on a best-effort basis only
}

std::optional<std::string> WindowsProxyController::query_internet_setting(std::string_view name) {
  auto ran = runner_->run("reg", {"query", key(), "/v", std::string(name)});
  if (!ran || !ran->succeeded()) return std::nullopt;
  return parse_reg_query_output(utf8_lossy(ran->standard_output), name);
}

std::expected<SavedProxySettings, SystemProxyError> WindowsProxyController::saved_settings() {
  SavedProxySettings saved;
  for (auto name : {kServer, kOverride, kEnable}) saved.emplace_back(std::string(name), query_internet_setting(name));
  return saved;
}

std::expected<void, SystemProxyError> WindowsProxyController::put_back(const SavedProxySettings& saved) {
  for (const auto& [name, value] : saved) {
    if (name != kServer && name != kOverride && name != kEnable) continue;
    std::expected<void, SystemProxyError> done;
    if (!value) done = run_reg({"delete", key(), "/v", name, "/f"});
    else if (name == kEnable) done = run_reg(reg_add(name, "REG_DWORD", dword_decimal(*value)));
    else done = run_reg(reg_add(name, "REG_SZ", *value));
    if (!done) return done;
  }
  return {};
}

std::expected<void, SystemProxyError> WindowsProxyController::apply_system_proxy(const std::string& host,
                                                                               std::uint16_t port) {
  const std::string value = host + ":" + std::to_string(port);
  auto before = saved_settings();
  const std::vector<std::vector<std::string>> steps{
      reg_add(kServer, "REG_SZ", value), reg_add(kOverride, "REG_SZ", "<local>"), reg_add(kEnable, "REG_DWORD", "1")};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (auto done = run_reg(steps[i]); !done) {
      // Put back the values the earlier steps changed (the saved list is in step order).
      (void)put_back(SavedProxySettings(before->begin(), before->begin() + static_cast<std::ptrdiff_t>(i)));
      return done;
    }
  }
  run_netsh({"winhttp", "set", "proxy", "proxy-server=" + value, "bypass-list=<local>"});
  if (system_proxy_enabled() && query_internet_setting(kServer) == value) return {};
  return std::unexpected(SystemProxyError::verification_failed(
      "reg reported success but ProxyEnable/ProxyServer did not read back as expected"));
}

std::expected<void, SystemProxyError> WindowsProxyController::clear_system_proxy() {
  if (auto done = run_reg(reg_add(kEnable, "REG_DWORD", "0")); !done) return done;
  run_netsh({"winhttp", "reset", "proxy"});
  if (query_internet_setting(kEnable) == "0x1") {
    return std::unexpected(
        SystemProxyError::verification_failed("reg reported success but ProxyEnable still reads back as enabled"));
  }
  return {};
}

std::expected<void, SystemProxyError> WindowsProxyController::restore_system_proxy(const SavedProxySettings& saved) {
  if (auto done = put_back(saved); !done) return done;
  // Saved values without ProxyEnable cannot say how the proxy was: it is switched off, never left on.
  if (std::none_of(saved.begin(), saved.end(), [](const auto& v) { return v.first == kEnable; })) {
    return clear_system_proxy();
  }
  run_netsh({"winhttp", "reset", "proxy"});
  for (const auto& [name, value] : saved) {
    if (name == kEnable && query_internet_setting(kEnable) != value) {
      return std::unexpected(
          SystemProxyError::verification_failed("reg reported success but ProxyEnable did not read back as restored"));
    }
  }
  return {};
}

bool WindowsProxyController::system_proxy_enabled() { return query_internet_setting(kEnable) == "0x1"; }

SystemProxyStatus WindowsProxyController::read_system_proxy_status() {
  return system_proxy_enabled() ? SystemProxyStatus::Enabled : SystemProxyStatus::Disabled;
}

}  // namespace norvanta::platform
