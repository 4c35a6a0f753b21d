#pragma once
// The application's version: one text for the window's context, the diagnostics and the creator
// of exported HAR files.

#include <string_view>

namespace norvanta {

inline constexpr std::string_view kAppVersion = "1.0.0";

}  // namespace norvanta
