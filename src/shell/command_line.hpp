#pragma once
// The program's command line: the options it takes, the help text that lists them and the
// environment variables it reads, and the verdict on what a start should do.

#include <string>
#include <string_view>
#include <variant>

namespace norvanta::shell {

// Exit status of a start with an option the program does not know.
inline constexpr int kUsageErrorStatus = 2;

struct StartOptions {
  bool headless = false;
};
struct ShowHelp {};
struct UsageError {
  std::string message;  // names the option that was not understood
};
using CommandLine = std::variant<StartOptions, ShowHelp, UsageError>;

CommandLine parse_command_line(int argc, char** argv);

// The options and the environment variables, for `--help` and after a usage error.
std::string_view help_text();

}  // namespace norvanta::shell
