#include "shell/window/command_channel.hpp"

#include "core/json_byte_arrays.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace norvanta::shell {
namespace {

// Posts {token, command, args} as one JSON text and unwraps the envelope the shell answers with.
// A long answer's envelope names the id it is kept under and its number of pieces instead (its
// first key is "kept"); the script then asks for all pieces at once, {token, kept, piece}, and
// joins them to the value's (or rejection's) JSON text. `invokeAnswer` gives a resolved answer's
// value as the body of a Response, its JSON text unparsed (piece by piece as they arrive), for the
// page to read large bodies from its bytes directly: the envelope of a resolved answer is the head
// below, the value's text and "}". The handler, the token and the classes used are captured
// before any page script runs, so the page cannot swap them.
constexpr const char* kUserScript = R"js((() => {
  if (window.top !== window) return;
  const handler = window.webkit.messageHandlers.%s;
  const token = '%s';
  const { Response, ReadableStream, TextEncoder } = window;
  const all = Promise.all.bind(Promise);
  const resolvedHead = '{"ok":true,"value":';
  const post = (message) => handler.postMessage(JSON.stringify({ token, ...message }));
  const call = (command, args) => post({ command: String(command), args: args === undefined ? {} : args });
  const pieces = (command, kept) =>
    Array.from({ length: kept.pieces }, (_, piece) => {
      const text = post({ kept: kept.kept, piece }).catch(() => {
        throw `The answer of ${command} could not be read in the window.`;
      });
      text.catch(() => {});
      return text;
    });
  const joined = async (texts) => JSON.parse((await all(texts)).join(''));
  const invoke = async (command, args) => {
    const answer = JSON.parse(await call(command, args));
    if ('kept' in answer) {
      const value = await joined(pieces(command, answer));
      if (answer.ok) return value;
      throw value;
    }
    if (answer.ok) return answer.value;
    throw answer.error;
  };
  const invokeAnswer = async (command, args) => {
    const reply = await call(command, args);
    if (reply.startsWith(resolvedHead)) return new Response(reply.slice(resolvedHead.length, -1));
    const answer = JSON.parse(reply);
    if (!('kept' in answer)) throw answer.error;
    const texts = pieces(command, answer);
    if (!answer.ok) throw await joined(texts);
    const encoder = new TextEncoder();
    let next = 0;
    return new Response(
      new ReadableStream({
        async pull(controller) {
          if (next === texts.length) controller.close();
          else controller.enqueue(encoder.encode(await texts[next++]));
        },
      }),
    );
  };
  Object.defineProperty(window, '__NORVANTA__', {
    value: Object.freeze({ invoke, invokeAnswer }),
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
  std::weak_ptr<KeptAnswers> kept;  // the channel's, gone with it
};

// An answer on its way to the main context: its envelope, or for a long one the pieces of its text.
struct Delivery {
  std::shared_ptr<PendingReply> pending;
  bool resolved;
  std::string envelope;
  std::vector<std::string> pieces;
};

// The envelope the injected script unwraps: {"ok":true,"value":…} or {"ok":false,"error":…}.
std::string envelope(bool resolved, std::string_view json_text) {
  return fmt::format(R"({{"ok":{},"{}":{}}})", resolved ? "true" : "false", resolved ? "value" : "error", json_text);
}

// The reply to the page: the envelope, or where a long answer is kept and in how many pieces.
std::string reply_text(Delivery& d) {
  if (d.pieces.empty()) return std::move(d.envelope);
  const std::size_t count = d.pieces.size();
  if (const auto kept = d.pending->kept.lock())
    return fmt::format(R"({{"kept":"{}","pieces":{},"ok":{}}})", kept->keep(std::move(d.pieces)), count, d.resolved);
  std::string whole;  // the channel is gone: no piece could be taken
  for (const std::string& piece : d.pieces) whole += piece;
  return envelope(d.resolved, whole);
}

void reply_with_text(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
  GObjectRef<JSCValue> value(jsc_value_new_string(context, text.c_str()));
  webkit_script_message_reply_return_value(reply, value.get());
}

void deliver(std::unique_ptr<Delivery> delivery) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& d = *static_cast<Delivery*>(data);
        reply_with_text(d.pending->reply.get(), d.pending->context.get(), reply_text(d));
        // Released here, on the main thread: the last copy of `pending` may die on a worker.
        d.pending->reply.reset();
        d.pending->context.reset();
        return G_SOURCE_REMOVE;
      },
      delivery.release(), [](gpointer data) { std::unique_ptr<Delivery>(static_cast<Delivery*>(data)); });
}

CommandAnswer answer_on_main_context(std::shared_ptr<PendingReply> pending) {
  return [pending](bool resolved, std::string json_text) {
    auto delivery = std::make_unique<Delivery>(Delivery{pending, resolved, {}, {}});
    if (json_text.size() >= kAnswerPieceSize)
      delivery->pieces = cut_into_pieces(json_text, kAnswerPieceSize);
    else
      delivery->envelope = envelope(resolved, json_text);
    deliver(std::move(delivery));
  };
}

struct PageCall {
  std::string token;
  std::string command;
  Json args;
  std::optional<std::pair<std::string, std::size_t>> piece;  // the kept answer's id and the piece's index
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
  const auto kept = value.find("kept");
  const auto piece = value.find("piece");
  if (kept != value.end() && kept->is_string() && piece != value.end() && piece->is_number_unsigned())
    call.piece.emplace(kept->get<std::string>(), piece->get<std::size_t>());
  unread_byte_arrays(call.args, host.byte_keys ? host.byte_keys(call.command) : std::vector<std::string>{});
  return call;
}

}  // namespace

std::string command_not_allowed_text(std::string_view name) { return fmt::format("Command {} not allowed by ACL", name); }

CommandChannel::CommandChannel(WebKitWebView* view, std::string origin, const WindowHost& host)
    : view_(view),
      manager_(retain(webkit_web_view_get_user_content_manager(view))),
      origin_(std::move(origin)),
      token_(random_hex_token()),
      kept_(std::make_shared<KeptAnswers>()),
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
  auto call = read_page_call(message, host_);
  const bool allowed = call && call->token == token_ && showing_embedded_page();
  if (allowed && call->piece) {
    answer_piece(*call->piece, reply, jsc_value_get_context(message));
    return;
  }
  const CommandAnswer answer = answer_on_main_context(std::make_shared<PendingReply>(PendingReply{
      std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>(webkit_script_message_reply_ref(reply)),
      retain(jsc_value_get_context(message)), kept_}));
  if (!allowed) {
    const Json refusal(command_not_allowed_text(call ? call->command : ""));
    answer(false, refusal.dump(-1, ' ', false, Json::error_handler_t::replace));
    return;
  }
  host_.dispatch(std::move(call->command), std::move(call->args), answer);
}

void CommandChannel::answer_piece(const std::pair<std::string, std::size_t>& piece, WebKitScriptMessageReply* reply,
                                  JSCContext* context) {
  if (auto text = kept_->take(piece.first, piece.second))
    reply_with_text(reply, context, *text);
  else
    webkit_script_message_reply_return_error_message(reply, "no such piece of a kept answer");
}

}  // namespace norvanta::shell
