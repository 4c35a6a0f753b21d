#pragma once
// Running system tools: always by absolute path (or, for the Windows back ends, by the program name
// the system's search resolves), always with an argument vector, never through a shell.
//
// `ProcessRunner` is the seam the platform back ends run their tools through; the system runner
// is the real one, and tests of the argument lists and output classification substitute a fake.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace norvanta::platform {

struct ProcessOutput {
  int exit_code = 0;  // a child ended by a signal counts as 128 + the signal number
  std::string standard_output;
  std::string standard_error;

  bool succeeded() const { return exit_code == 0; }
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs `program` with `arguments` (argv[1..]) and waits for it, collecting both outputs.
  // The error is the system's text when the process cannot be created, or, for a tool that hangs,
  // a text naming it once it has been stopped at the runner's time limit.
  virtual std::expected<ProcessOutput, std::string> run(const std::string& program,
                                                        const std::vector<std::string>& arguments) = 0;
  // Starts `program` with `arguments` and does not wait: the child runs in a session of its own
  // with its standard streams on /dev/null and is reaped when it ends.
  virtual std::expected<void, std::string> start_detached(const std::string& program,
                                                          const std::vector<std::string>& arguments) = 0;
};

// How long a tool run by `run` may take before it is stopped: a hung certutil would otherwise hold
// the command that ran it, and its thread, for good.
inline constexpr std::chrono::milliseconds kToolTimeLimit{10'000};

// The real runner (posix_spawn; the program is never looked up in PATH). A tool still running at
// `time_limit` is killed with everything it started (its own process group).
std::shared_ptr<ProcessRunner> system_process_runner(std::chrono::milliseconds time_limit = kToolTimeLimit);

}  // namespace norvanta::platform
