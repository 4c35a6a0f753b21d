#pragma once
// Start-up: resolves and creates the app-data directory, builds the application state, starts the
// browser bridge and runs until the window closes or, headless, until SIGINT or SIGTERM.

namespace norvanta::shell {

// Returns the process exit status; start-up failures print their text and return 101.
int run(int argc, char** argv);

}  // namespace norvanta::shell
