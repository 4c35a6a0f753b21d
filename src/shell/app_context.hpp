#pragma once
// The fixed description the desktop shell starts with: who the application is, its one window
// and that window's web-view settings, the page's content security policy and the embedded
// interface. Built once at start-up, read-only afterwards.

#include "core/version.hpp"
#include "shell/embedded_assets.hpp"

#include <string_view>

namespace norvanta::shell {

struct AppIdentity {
  std::string_view product_name = "Norvanta";
  std::string_view version = kAppVersion;
  std::string_view identifier = "com.norvanta.desktop";
};

// The window "main": sizes are logical pixels of the inner area; no maximum size, placed by the
// system, resizable and decorated, shown and focused when created.
struct WindowSettings {
  std::string_view label = "main";
  std::string_view title = "Norvanta";
  int width = 1280;
  int height = 800;
  int min_width = 960;
  int min_height = 600;
  bool developer_tools = false;
  bool keyboard_zoom = false;
};

struct SecuritySettings {
  // The script-src directive with the bundle's hash source is added per page by the resolver.
  // Captured images are previewed from data: URLs, hence img-src.
  std::string_view content_security_policy = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
};

struct AppContext {
  AppIdentity identity;
  WindowSettings window;
  SecuritySettings security;
  const EmbeddedAssetTable* assets = nullptr;  // the table of the build, for the life of the process
};

AppContext build_app_context(const EmbeddedAssetTable& assets);

}  // namespace norvanta::shell
