#pragma once
// The operating-system back ends of the running platform, chosen once at start-up: the system
// proxy, the user trust store and the installed browsers, with the platform's name for
// diagnostics ("linux", "windows").
//
// Test seam: NORVANTA_BROWSER_ROOT, read here at start-up only, is put in front of the Linux
// browsers' absolute install paths, so that tests can plant fake browsers without touching /usr or
// /opt. Nothing a command receives can change it.

#include "platform/browsers.hpp"
#include "platform/system_proxy.hpp"
#include "platform/trust_store.hpp"

#include <memory>
#include <string>

namespace norvanta::platform {

struct PlatformServices {
  std::string os_name;
  std::shared_ptr<SystemProxyController> system_proxy;
  std::shared_ptr<UserTrustStore> trust_store;
  std::shared_ptr<BrowserLocator> browsers;
};

// The back ends of the system this process runs on; HOME and the test seam are read now.
PlatformServices running_platform_services();

}  // namespace norvanta::platform
