#include "shell/window/main_window.hpp"

#include "shell/window/downloads.hpp"

#include <libsoup/soup.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>

namespace norvanta::shell {
namespace {

void report(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// The page icon as the window's icon; a window without one is still usable.
void set_window_icon(GtkWindow* window, const std::vector<std::uint8_t>& png) {
  if (png.empty()) return;
  GObjectRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return;
  const bool decoded = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr) &&
                       gdk_pixbuf_loader_close(loader.get(), nullptr);
  if (GdkPixbuf* icon = decoded ? gdk_pixbuf_loader_get_pixbuf(loader.get()) : nullptr) gtk_window_set_icon(window, icon);
}

GObjectRef<WebKitWebContext> embedded_page_context(gpointer serve_data, WebKitURISchemeRequestCallback serve) {
  GObjectRef<WebKitWebContext> context(webkit_web_context_new());
  const std::string scheme(kEmbeddedScheme);
  // Secure, so that the page is a secure context (random UUIDs, the clipboard).
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(context.get(), scheme.c_str(), serve, serve_data, nullptr);
  return context;
}

GObjectRef<WebKitSettings> web_view_settings(const WindowSettings& window) {
  GObjectRef<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), window.developer_tools);
  webkit_settings_set_enable_javascript(settings.get(), TRUE);
  // The web view binds no zoom keys of its own; with keyboard zoom off the shell adds none either.
  return settings;
}

}  // namespace

MainWindow::MainWindow(const WindowHost& host, std::filesystem::path download_dir)
    : host_(host),
      download_dir_(std::move(download_dir)),
      web_context_(embedded_page_context(this, &MainWindow::serve)) {
  g_signal_connect(web_context_.get(), "download-started", G_CALLBACK(&MainWindow::on_download_started), this);

  const WindowSettings& settings = host_.window;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  gtk_window_set_title(GTK_WINDOW(window_), std::string(settings.title).c_str());
  gtk_window_set_role(GTK_WINDOW(window_), std::string(settings.label).c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), settings.width, settings.height);
  GdkGeometry minimum{};
  minimum.min_width = settings.min_width;
  minimum.min_height = settings.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &minimum, GDK_HINT_MIN_SIZE);
  set_window_icon(GTK_WINDOW(window_), host_.icon_png);

  const auto view_settings = web_view_settings(settings);
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_.get(), "settings", view_settings.get(), nullptr));
  view_ = retain(view);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view));
  channel_ = std::make_unique<CommandChannel>(view, std::string(kEmbeddedOrigin), host_);

  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

MainWindow::~MainWindow() {
  channel_.reset();
  if (window_ != nullptr) gtk_widget_destroy(window_);
  g_signal_handlers_disconnect_by_data(web_context_.get(), this);
  // A download may still end after the window: it must not call back into a window that is gone.
  for (const auto& download : downloads_) g_signal_handlers_disconnect_by_data(download.get(), this);
}

void MainWindow::load_page() { webkit_web_view_load_uri(view_.get(), (std::string(kEmbeddedOrigin) + "/").c_str()); }

void MainWindow::serve(WebKitURISchemeRequest* request, gpointer self) {
  const MainWindow& window = *static_cast<MainWindow*>(self);
  auto file = window.host_.serve(webkit_uri_scheme_request_get_path(request));
  if (!file) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = file->body.size();
  GBytes* bytes = g_bytes_new(file->body.data(), size);
  GObjectRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GObjectRef<WebKitURISchemeResponse> reply(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(reply.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(reply.get(), file->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (file->content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy", file->content_security_policy->c_str());
  webkit_uri_scheme_response_set_http_headers(reply.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, reply.get());
}

void MainWindow::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
  static_cast<MainWindow*>(self)->downloads_.push_back(retain(download));
  webkit_download_set_allow_overwrite(download, FALSE);
  g_signal_connect(download, "decide-destination", G_CALLBACK(&MainWindow::on_decide_destination), self);
  g_signal_connect(download, "failed", G_CALLBACK(&MainWindow::on_download_failed), self);
  g_signal_connect(download, "finished", G_CALLBACK(&MainWindow::on_download_finished), self);
}

gboolean MainWindow::on_decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer self) {
  const MainWindow& window = *static_cast<MainWindow*>(self);
  std::error_code ec;
  std::filesystem::create_directories(window.download_dir_, ec);
  const auto destination = free_download_path(window.download_dir_, safe_download_name(suggested_name ? suggested_name : ""));
  std::unique_ptr<char, decltype(&g_free)> uri(g_filename_to_uri(destination.c_str(), nullptr, nullptr), &g_free);
  if (!uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_destination(download, uri.get());
  return TRUE;
}

// A failed download also ends with "finished"; the mark keeps it from being announced as saved.
constexpr const char* kFailedMark = "norvanta-download-failed";

void MainWindow::on_download_failed(WebKitDownload* download, GError* error, gpointer self) {
  const char* destination = webkit_download_get_destination(download);
  report(fmt::format("Norvanta: download to {} failed: {}\n", destination ? destination : "(no destination)",
                     error ? error->message : "unknown error"));
  g_object_set_data(G_OBJECT(download), kFailedMark, GINT_TO_POINTER(1));
  static_cast<MainWindow*>(self)->announce_download(destination, error ? error->message : "unknown error");
}

void MainWindow::on_download_finished(WebKitDownload* download, gpointer self) {
  if (g_object_get_data(G_OBJECT(download), kFailedMark) != nullptr) return;
  static_cast<MainWindow*>(self)->announce_download(webkit_download_get_destination(download), nullptr);
}

void MainWindow::announce_download(const char* destination_uri, const char* error) const {
  if (!view_) return;
  std::string path;
  if (destination_uri != nullptr) {
    std::unique_ptr<char, decltype(&g_free)> file(g_filename_from_uri(destination_uri, nullptr, nullptr), &g_free);
    if (file) path = file.get();
  }
  nlohmann::json detail = {{"path", path}, {"error", error ? nlohmann::json(error) : nlohmann::json(nullptr)}};
  const std::string script = fmt::format("window.dispatchEvent(new CustomEvent('norvanta:download', {{ detail: {} }}));",
                                         detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  webkit_web_view_evaluate_javascript(view_.get(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace norvanta::shell
