#include "shell/command_channel.hpp"

#include "core/json_text.hpp"
#include "core/uuid.hpp"
#include "shell/gobject_ref.hpp"

#include <fmt/format.h>

#include <memory>

namespace norvanta::shell {
namespace {

// Posts {token, command, args} as one JSON text and unwraps the envelope the shell answers with.
// The handler and the token are captured before any page script runs, so the page cannot swap them.
constexpr const char* kUserScript = R"js((() => {
  if (window.top !== window) return;
  const handler = window.webkit.messageHandlers.%s;
  const token = '%s';
  const invoke = (command, args) =>
    handler.postMessage(JSON.stringify({ token, command: String(command), args: args === undefined ? {} : args }))
      .then((text) => {
        const answer = JSON.parse(text);
        if (answer.ok) return answer.value;
        throw answer.error;
      });
  Object.defineProperty(window, '__NORVANTA__', { value: Object.freeze({ invoke }), writable: false, configurable: false });
})();)js";

struct ReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const { webkit_script_message_reply_unref(reply); }
};

// One page call's answer slot, handed to whichever thread answers and delivered on the main context.
struct PendingReply {
  std::unique_ptr<WebKitScriptMessageReply, ReplyUnref> reply;
  GObjectRef<JSCContext> context;
};

struct Delivery {
  std::shared_ptr<PendingReply> pending;
  std::string envelope;
};

void deliver(std::shared_ptr<PendingReply> pending, std::string envelope) {
  auto delivery = std::make_unique<Delivery>(Delivery{std::move(pending), std::move(envelope)});
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* d = static_cast<Delivery*>(data);
        GObjectRef<JSCValue> value(jsc_value_new_string(d->pending->context.get(), d->envelope.c_str()));
        webkit_script_message_reply_return_value(d->pending->reply.get(), value.get());
        return G_SOURCE_REMOVE;
      },
      delivery.release(), [](gpointer data) { std::unique_ptr<Delivery>(static_cast<Delivery*>(data)); });
}

std::string resolved_envelope(std::string_view json_text) { return fmt::format(R"({{"ok":true,"value":{}}})", json_text); }

std::string rejected_envelope(const OrderedJson& error) {
  return fmt::format(R"({{"ok":false,"error":{}}})", to_json_text(error));
}

commands::ReplyChannel reply_channel(std::shared_ptr<PendingReply> pending) {
  return commands::ReplyChannel(
      [pending](std::string json_text) { deliver(pending, resolved_envelope(json_text)); },
      [pending](OrderedJson error) { deliver(pending, rejected_envelope(error)); });
}

struct PageCall {
  std::string token;
  std::string command;
  Json args;
};

// What the injected script posts; anything else did not come from it.
std::optional<PageCall> read_page_call(JSCValue* message) {
  if (!jsc_value_is_string(message)) return std::nullopt;
  const std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(message), &g_free);
  Json value = Json::parse(text.get(), nullptr, false);
  if (!value.is_object()) return std::nullopt;
  PageCall call;
  if (auto it = value.find("command"); it != value.end() && it->is_string()) call.command = it->get<std::string>();
  if (auto it = value.find("token"); it != value.end() && it->is_string()) call.token = it->get<std::string>();
  if (auto it = value.find("args"); it != value.end()) call.args = std::move(*it);
  return call;
}

}  // namespace

std::string command_not_allowed_text(std::string_view name) { return fmt::format("Command {} not allowed by ACL", name); }

CommandChannel::CommandChannel(WebKitWebView* view, std::string origin)
    : view_(view),
      manager_(retain(webkit_web_view_get_user_content_manager(view))),
      origin_(std::move(origin)),
      token_(Uuid::random_v4().to_string() + Uuid::random_v4().to_string()) {
  const std::string handler(kChannelHandlerName);
  handler_id_ = g_signal_connect(manager_.get(), ("script-message-with-reply-received::" + handler).c_str(),
                                 G_CALLBACK(&CommandChannel::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager_.get(), handler.c_str(), nullptr);

  std::unique_ptr<char, decltype(&g_free)> script_text(g_strdup_printf(kUserScript, handler.c_str(), token_.c_str()),
                                                        &g_free);
  const std::string pattern = origin_ + "/*";
  const char* const allow_list[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(script_text.get(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager_.get(), script);
  webkit_user_script_unref(script);
}

CommandChannel::~CommandChannel() {
  g_signal_handler_disconnect(manager_.get(), handler_id_);
  webkit_user_content_manager_unregister_script_message_handler(manager_.get(), std::string(kChannelHandlerName).c_str());
}

gboolean CommandChannel::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer self) {
  static_cast<CommandChannel*>(self)->dispatch(message, reply);
  return TRUE;
}

bool CommandChannel::showing_embedded_page() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr && std::string_view(uri).starts_with(origin_ + "/");
}

void CommandChannel::dispatch(JSCValue* message, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(PendingReply{
      std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>(webkit_script_message_reply_ref(reply)),
      retain(jsc_value_get_context(message))});
  const commands::ReplyChannel answer = reply_channel(pending);

  auto call = read_page_call(message);
  if (!call || call->token != token_ || !showing_embedded_page()) {
    answer.reject(OrderedJson(command_not_allowed_text(call ? call->command : "")));
    return;
  }
  const std::string name = call->command;
  if (!commands::handle_command(desktop_, {std::move(call->command), std::move(call->args), answer}))
    answer.reject(OrderedJson(commands::command_not_found_text(name)));
}

}  // namespace norvanta::shell
