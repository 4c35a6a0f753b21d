#pragma once
// The window "main": a GTK window holding one WebKit web view that shows the embedded interface
// from the secure scheme "norvanta" (origin norvanta://app), served from the asset table only,
// with the page's command channel, the page icon as window icon, and downloads saved to the
// user's download directory. The shell adds no menu and no key binding of its own.

#include "shell/window/command_channel.hpp"
#include "shell/window/gobject_ref.hpp"
#include "shell/window_host.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <vector>

namespace norvanta::shell {

inline constexpr std::string_view kEmbeddedScheme = "norvanta";
inline constexpr std::string_view kEmbeddedOrigin = "norvanta://app";

class MainWindow {
 public:
  // Creates and shows the window; the page loads with `load_page`. The host outlives the window.
  MainWindow(const WindowHost& host, std::filesystem::path download_dir);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  void load_page();

  // Null once the user has closed the window.
  GtkWindow* window() const { return GTK_WINDOW(window_); }
  WebKitWebView* web_view() const { return view_.get(); }

 private:
  static void serve(WebKitURISchemeRequest* request, gpointer self);
  static void on_download_started(WebKitWebContext* context, WebKitDownload* download, gpointer self);
  static gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_name, gpointer self);
  static void on_download_failed(WebKitDownload* download, GError* error, gpointer self);
  static void on_download_finished(WebKitDownload* download, gpointer self);
  // Tells the page where a download went (or why it failed), so it can say so.
  void announce_download(const char* destination_uri, const char* error) const;

  const WindowHost& host_;
  std::filesystem::path download_dir_;
  GObjectRef<WebKitWebContext> web_context_;
  GtkWidget* window_ = nullptr;  // owned by GTK's toplevel list; destroyed here unless closed first
  GObjectRef<WebKitWebView> view_;
  std::unique_ptr<CommandChannel> channel_;
  std::vector<GObjectRef<WebKitDownload>> downloads_;  // started by this window, for its own end
};

}  // namespace norvanta::shell
