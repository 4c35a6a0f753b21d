#pragma once
// The executable's side of the window: the host it gives the window module (the page's files
// from the embedded table, the page's commands through `handle_command`), and the loading of the
// module, which is stored inside the executable, from memory.

#include "commands/desktop_channel.hpp"
#include "shell/app_context.hpp"
#include "shell/window_host.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace norvanta::shell {

// A declined name is answered "Command {} not found".
WindowHost make_window_host(const AppContext& context, commands::DesktopContext desktop);

// The window module's image, compiled into the executable.
std::span<const std::uint8_t> window_module_image();

// Loads the module and runs its entry with the host: the exit status, kNoDisplay, or why the
// module could not be loaded.
std::expected<int, std::string> run_window(const WindowHost& host);

}  // namespace norvanta::shell
