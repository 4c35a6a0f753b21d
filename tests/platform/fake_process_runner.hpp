#pragma once
// A process runner that starts nothing: it records every command line and answers through a
// handler the test supplies, so the Windows back ends' argument lists and output handling can be
// checked on any machine.

#include "platform/process.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace norvanta::platform::testing {

struct CommandLine {
  std::string program;
  std::vector<std::string> arguments;
  bool operator==(const CommandLine&) const = default;
};

class FakeProcessRunner final : public ProcessRunner {
 public:
  using Handler = std::function<std::expected<ProcessOutput, std::string>(const CommandLine&)>;

  explicit FakeProcessRunner(Handler handler) : handler_(std::move(handler)) {}

  std::expected<ProcessOutput, std::string> run(const std::string& program,
                                                const std::vector<std::string>& arguments) override {
    CommandLine line{program, arguments};
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(line);
    }
    return handler_(line);
  }
  std::expected<void, std::string> start_detached(const std::string& program,
                                                  const std::vector<std::string>& arguments) override {
    auto ran = run(program, arguments);
    if (!ran) return std::unexpected(ran.error());
    return {};
  }

  std::vector<CommandLine> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void forget_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  Handler handler_;
  mutable std::mutex mutex_;
  std::vector<CommandLine> calls_;  // guarded by mutex_
};

inline ProcessOutput exited(int code, std::string out = {}, std::string err = {}) {
  return ProcessOutput{code, std::move(out), std::move(err)};
}

}  // namespace norvanta::platform::testing
