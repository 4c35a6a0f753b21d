#pragma once
// The page's road to the commands inside the window: a user script, injected at document start
// into the top frame of the embedded page only, defines `window.__NORVANTA__.invoke(name, args)`
// over the script message handler "norvanta". The promise resolves with the command's JSON result
// and rejects with the command error object, or with the text of an argument error or of
// "Command {} not found". `invokeAnswer(name, args)` resolves with a Response whose body is the
// result's JSON text instead, for the page to read large bodies from its bytes.
//
// A long answer does not travel in one reply: WebKit takes well over a second to carry a string of
// tens of megabytes to the page, and a small part of that for the same text as replies of half a
// megabyte asked for at once. So its reply names where it is kept (`KeptAnswers`) and in how many
// pieces, and the injected script takes the pieces through the same handler.
//
// Only the embedded page may call or take a piece: a message must carry the token that only the
// injected script knows, and the web view must be showing the embedded origin. Anything else
// (another frame, a foreign page) is refused with "Command {} not allowed by ACL" and runs nothing.
// The shell has no commands of its own.
//
// Answers reach the page on the GTK main context: synchronous commands answer there directly,
// the runtime's tasks (`start_proxy`, `send_composer_request`) hand their answers back to it.

#include "shell/window/gobject_ref.hpp"
#include "shell/window/kept_answers.hpp"
#include "shell/window_host.hpp"

#include <webkit2/webkit2.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace norvanta::shell {

inline constexpr std::string_view kChannelHandlerName = "norvanta";

// "Command {} not allowed by ACL"
std::string command_not_allowed_text(std::string_view name);

class CommandChannel {
 public:
  // `origin` is the embedded page's origin ("norvanta://app"); the view and the host must outlive
  // the channel.
  CommandChannel(WebKitWebView* view, std::string origin, const WindowHost& host);
  ~CommandChannel();
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;

 private:
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                             gpointer self);
  void dispatch(JSCValue* message, WebKitScriptMessageReply* reply);
  void answer_piece(const std::pair<std::string, std::size_t>& piece, WebKitScriptMessageReply* reply,
                    JSCContext* context);
  bool showing_embedded_page() const;

  WebKitWebView* view_;
  GObjectRef<WebKitUserContentManager> manager_;  // the view's
  std::string origin_;
  std::string token_;  // known to the injected script only
  std::shared_ptr<KeptAnswers> kept_;  // answers on their way to the page hold it weakly
  gulong handler_id_ = 0;
  const WindowHost& host_;
};

}  // namespace norvanta::shell
