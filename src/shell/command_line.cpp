#include "shell/command_line.hpp"

#include <fmt/format.h>

namespace norvanta::shell {

std::string_view help_text() {
  return R"(Usage: norvanta [--headless] [--help]

Norvanta Desktop: a local HTTP/HTTPS debugging proxy with its interface in a window, or in a
browser through the bridge at http://127.0.0.1:<bridge port>.

Options:
  --headless    run without a window; the interface is reached through the browser bridge
  -h, --help    print this help and exit

Environment variables:
  NORVANTA_DATA_DIR       folder of the database, the certificate authority and the other files
                          (default: $XDG_DATA_HOME/com.norvanta.desktop, or
                          $HOME/.local/share/com.norvanta.desktop)
  XDG_DATA_HOME, HOME     where the default data folder lies
  NORVANTA_BRIDGE_PORT    port of the browser bridge on 127.0.0.1 (default: 47811)
  NORVANTA_RESOURCE_DIR   folder whose dist/ holds the interface served by the bridge
                          (default: ../ui beside the executable)
  NORVANTA_EXTRA_CA_FILE  PEM file of extra root certificates trusted for upstream servers
  NORVANTA_BROWSER_ROOT   folder searched first for the browsers that Home can open
  DISPLAY, WAYLAND_DISPLAY  without either the program runs headless
)";
}

CommandLine parse_command_line(int argc, char** argv) {
  StartOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg == "--headless") options.headless = true;
    else if (arg == "--help" || arg == "-h") return ShowHelp{};
    else return UsageError{fmt::format("norvanta: unknown option '{}'", arg)};
  }
  return options;
}

}  // namespace norvanta::shell
