// The window module's entry: the GTK event loop around the window "main".

#include "shell/window/downloads.hpp"
#include "shell/window/main_window.hpp"

#include <glib-unix.h>

#include <pthread.h>
#include <signal.h>

namespace {

gboolean quit_main_loop(gpointer) {
  if (gtk_main_level() > 0) gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

void unblock_termination_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

extern "C" int norvanta_window_main(const norvanta::shell::WindowHost* host) {
  using namespace norvanta::shell;
  if (!gtk_init_check(nullptr, nullptr)) return kNoDisplay;
  // A signal that arrived while the caller held it back is handled once the loop runs.
  g_unix_signal_add(SIGINT, &quit_main_loop, nullptr);
  g_unix_signal_add(SIGTERM, &quit_main_loop, nullptr);
  unblock_termination_signals();

  MainWindow window(*host, download_directory());
  // Closing the window ends the program.
  g_signal_connect(window.window(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { quit_main_loop(nullptr); }),
                   nullptr);
  window.load_page();
  gtk_main();
  return 0;
}
