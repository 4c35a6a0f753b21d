#include "shell/window/command_channel.hpp"

#include "core/json_byte_arrays.hpp"

#include <fmt/format.h>

#include <sys/random.h>

#include <array>
#include <memory>
#include <optional>

namespace norvanta::shell {
namespace {

// Posts {token, command, args} as one JSON text and unwraps the envelope the shell answers with.
// `invokeText` gives a resolved answer's value as its JSON text, unparsed, for the page to read
// large bodies from it directly: the envelope of a resolved answer is always the prefix below, the
// value's text and "}". The handler and the token are captured before any page script runs, so the
// page cannot swap them.
constexpr const char* kUserScript = R"js((() => {
  if (window.top !== window) return;
  const handler = window.webkit.messageHandlers.%s;
  const token = '%s';
  const resolvedPrefix = '{"ok":true,"value":';
  const post = (command, args) =>
    handler.postMessage(JSON.stringify({ token, command: String(command), args: args === undefined ? {} : args }));
  const invoke = (command, args) =>
    post(command, args).then((text) => {
      const answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  const invokeText = (command, args) =>
    post(command, args).then((text) => {
      if (text.startsWith(resolvedPrefix)) return text.slice(resolvedPrefix.length, -1);
      throw JSON.parse(text).error;
    });
  Object.defineProperty(window, '__NORVANTA__', {
    value: Object.freeze({ invoke, invokeText }),
    writable: false,
    configurable: false,
  });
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
        // Released here, on the main thread: the last copy of `pending` may die on a worker.
        d->pending->reply.reset();
        d->pending->context.reset();
        return G_SOURCE_REMOVE;
      },
      delivery.release(), [](gpointer data) { std::unique_ptr<Delivery>(static_cast<Delivery*>(data)); });
}

// The envelope the injected script unwraps: {"ok":true,"value":…} or {"ok":false,"error":…}.
std::string envelope(bool resolved, std::string_view json_text) {
  return fmt::format(R"({{"ok":{},"{}":{}}})", resolved ? "true" : "false", resolved ? "value" : "error", json_text);
}

CommandAnswer answer_on_main_context(std::shared_ptr<PendingReply> pending) {
  return [pending](bool resolved, std::string json_text) { deliver(pending, envelope(resolved, json_text)); };
}

// 256 random bits from the system, as hex.
std::string random_token() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
  }
  std::string token;
  for (unsigned char byte : bytes) token += fmt::format("{:02x}", byte);
  return token;
}

struct PageCall {
  std::string token;
  std::string command;
  Json args;
};

// What the injected script posts; anything else did not come from it. Arguments declared as bytes
// are read as binary values, not a value per byte.
std::optional<PageCall> read_page_call(JSCValue* message, const WindowHost& host) {
  if (!jsc_value_is_string(message)) return std::nullopt;
  const std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(message), &g_free);
  Json value = parse_json_with_byte_arrays(text.get(), "args");
  if (!value.is_object()) return std::nullopt;
  PageCall call;
  if (auto it = value.find("command"); it != value.end() && it->is_string()) call.command = it->get<std::string>();
  if (auto it = value.find("token"); it != value.end() && it->is_string()) call.token = it->get<std::string>();
  if (auto it = value.find("args"); it != value.end()) call.args = std::move(*it);
  unread_byte_arrays(call.args, host.byte_keys ? host.byte_keys(call.command) : std::vector<std::string>{});
  return call;
}

}  // namespace

std::string command_not_allowed_text(std::string_view name) { return fmt::format("Command {} not allowed by ACL", name); }

CommandChannel::CommandChannel(WebKitWebView* view, std::string origin, const WindowHost& host)
    : view_(view),
      manager_(retain(webkit_web_view_get_user_content_manager(view))),
      origin_(std::move(origin)),
      token_(random_token()),
      host_(host) {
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
  const CommandAnswer answer = answer_on_main_context(std::make_shared<PendingReply>(PendingReply{
      std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>(webkit_script_message_reply_ref(reply)),
      retain(jsc_value_get_context(message))}));
  auto call = read_page_call(message, host_);
  if (!call || call->token != token_ || !showing_embedded_page()) {
    const Json refusal(command_not_allowed_text(call ? call->command : ""));
    answer(false, refusal.dump(-1, ' ', false, Json::error_handler_t::replace));
    return;
  }
  host_.dispatch(std::move(call->command), std::move(call->args), answer);
}

}  // namespace norvanta::shell
