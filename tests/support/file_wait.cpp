#include "support/file_wait.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace norvanta::testing {

std::string wait_for_file_text(const std::filesystem::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace norvanta::testing
