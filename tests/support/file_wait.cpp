#include "support/file_wait.hpp"

#include "support/eventually.hpp"

#include <fstream>
#include <sstream>

namespace norvanta::testing {

std::string wait_for_file_text(const std::filesystem::path& path) {
  eventually([&] { return std::filesystem::exists(path); });
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace norvanta::testing
