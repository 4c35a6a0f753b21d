#pragma once
// What the executable hands the window module, and the module's entry point.
//
// The window (GTK + WebKitGTK) lives in a module of its own, stored inside the executable and
// loaded only when a window opens, so that a headless start never loads the toolkit. The module
// reaches the application only through this host: it asks it for the page's files and hands it
// every command call of the embedded page.

#include "core/json_text.hpp"
#include "shell/app_context.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta::shell {

struct PageFile {
  std::string content_type;
  std::optional<std::string> content_security_policy;
  std::vector<std::uint8_t> body;
};

// The one answer of a command call: resolved with the result's JSON text, or rejected with the
// JSON text of the rejection value. May be called from any thread.
using CommandAnswer = std::function<void(bool resolved, std::string json_text)>;

struct WindowHost {
  WindowSettings window;
  std::vector<std::uint8_t> icon_png;  // the page icon; empty: no window icon
  // The file of one page request by its URI path; none when there is none.
  std::function<std::optional<PageFile>(std::string_view path)> serve;
  // Runs one command of the embedded page; answers exactly once, also for an unknown name.
  std::function<void(std::string name, Json args, CommandAnswer answer)> dispatch;
  // The argument keys of a command that are bytes, which the page call's reading keeps as binary
  // values rather than a value per byte; empty for an unknown name.
  std::function<std::vector<std::string>(std::string_view name)> byte_keys;
};

// Status of the module's entry when no display can be opened; the program then runs headless.
inline constexpr int kNoDisplay = -1;

}  // namespace norvanta::shell

extern "C" {
// Opens the window and runs its event loop until the window closes or SIGINT/SIGTERM arrives
// (the caller blocks both signals; the entry takes them over). Returns the exit status, or
// kNoDisplay.
int norvanta_window_main(const norvanta::shell::WindowHost* host);
using NorvantaWindowMain = int (*)(const norvanta::shell::WindowHost*);
}
