#include "support/environment.hpp"

#include <cstdlib>

namespace norvanta::testing {

namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) ::setenv(name.c_str(), value->c_str(), 1);
  else ::unsetenv(name.c_str());
}

}  // namespace

ScopedEnvironment::ScopedEnvironment(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* earlier = std::getenv(name_.c_str())) earlier_ = earlier;
  put(name_, value);
}

ScopedEnvironment::~ScopedEnvironment() { put(name_, earlier_); }

}  // namespace norvanta::testing
