// The installed-browser commands: which of Chrome and Edge are present, and opening one on an
// absolute http or https URL (passed on unchanged as the browser's only argument).

#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "commands/platform_readers.hpp"

namespace norvanta::commands {

void register_browser_commands(CommandTable& table) {
  table.add("get_installed_browsers", [](AppState& state) -> CommandOutcome {
    return platform::installed_browsers_json<OrderedJson>(state.platform.browsers->detect_installed_browsers());
  });

  table.add("open_browser", {"browser", "url"},
            [](AppState& state, platform::Browser browser, BrowserUrlArg url) -> CommandOutcome {
              auto launched = state.platform.browsers->launch_browser(browser, url.text);
              if (!launched) {
                return std::unexpected(CommandError{platform::browser_launch_error_message(launched.error()),
                                                    platform::debug_browser_launch_error(launched.error())});
              }
              return OrderedJson(nullptr);
            });
}

}  // namespace norvanta::commands
