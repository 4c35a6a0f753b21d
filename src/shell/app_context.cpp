#include "shell/app_context.hpp"

namespace norvanta::shell {

AppContext build_app_context(const EmbeddedAssetTable& assets) {
  AppContext context;
  context.assets = &assets;
  return context;
}

}  // namespace norvanta::shell
