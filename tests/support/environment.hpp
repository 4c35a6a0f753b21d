#pragma once
// An environment variable set (or removed) for one scope; the earlier value comes back at the end.
// Tests that change the environment run on the test's own thread, before any thread that reads it.

#include <optional>
#include <string>

namespace norvanta::testing {

class ScopedEnvironment {
 public:
  // `value` empty: the variable is removed for the scope.
  ScopedEnvironment(std::string name, const std::optional<std::string>& value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> earlier_;
};

}  // namespace norvanta::testing
