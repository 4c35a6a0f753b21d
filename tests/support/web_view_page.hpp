#pragma once
// Driving the window's web view from a test or a benchmark in the same process: running the main
// context until a condition holds, and running script in the page. Header-only, for the programs
// that link the window's code (and so WebKitGTK).

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace norvanta::testing {

// Runs the main context until `done` holds or the deadline passes; a timer wakes it regularly so
// that conditions outside GLib (files) are seen too.
inline bool spin_until(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(20)) {
  const guint ticker = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool reached = done();
  while (!reached && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    reached = done();
  }
  g_source_remove(ticker);
  return reached;
}

// The value of an async function body run in the page, as text ("error: …" when it threw); none
// when no answer came within `timeout`.
inline std::optional<std::string> page_value(WebKitWebView* view, const std::string& body,
                                             std::chrono::seconds timeout = std::chrono::seconds(20)) {
  std::optional<std::string> text;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        auto& out = *static_cast<std::optional<std::string>*>(data);
        if (value == nullptr) {
          out = std::string("error: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
          return;
        }
        char* chars = jsc_value_to_string(value);
        out = chars;
        g_free(chars);
        g_object_unref(value);
      },
      &text);
  spin_until([&] { return text.has_value(); }, timeout);
  return text;
}

}  // namespace norvanta::testing
