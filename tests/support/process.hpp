#pragma once
// Runs a real program (curl, openssl, chromium, certutil ...) from an argument vector, never through
// a shell, and collects what it wrote. Standard input is /dev/null.

#include <string>
#include <vector>

namespace norvanta::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when it could not be run or ended on a signal
  std::string out;
  std::string err;
};

// `argv[0]` is an absolute path.
ProcessResult run_process(const std::vector<std::string>& argv);

}  // namespace norvanta::testing
