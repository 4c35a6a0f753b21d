#include "shell/app.hpp"

namespace norvanta::shell {

int run(int, char**) { return 0; }

}  // namespace norvanta::shell
