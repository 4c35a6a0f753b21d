#pragma once
// Start-up: reads the command line (--help prints the options and ends; an unknown option is a
// usage error, status 2), resolves and creates the app-data directory, builds the application
// state and starts the browser bridge. With a display it first opens the window "main" and runs until the window
// closes; without DISPLAY and WAYLAND_DISPLAY, or with --headless, it runs without a window. Both
// end on SIGINT or SIGTERM.

namespace norvanta::shell {

// Returns the process exit status; start-up failures print their text and return 101.
int run(int argc, char** argv);

}  // namespace norvanta::shell
