#include "commands/desktop_channel.hpp"

#include "commands/blocking_work.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fmt/format.h>

namespace norvanta::commands {
namespace {

namespace asio = boost::asio;

std::string state_missing_text(std::string_view command) {
  return fmt::format(
      "state not managed for field `state` on command `{}`: the application state has not been registered with the shell",
      command);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

// A command's answer, written where its body ran.
using Reply = std::expected<std::string, OrderedJson>;

Reply reply_of(CommandOutcome outcome) {
  auto text = outcome ? outcome->text(KeyOrder::Declared) : std::unexpected(std::move(outcome.error()));
  if (text) return std::move(*text);
  return std::unexpected(command_error_json<OrderedJson>(text.error()));
}

void deliver(const ReplyChannel& reply, Reply answer) {
  if (answer) reply.resolve(std::move(*answer));
  else reply.reject(std::move(answer.error()));
}

void answer_with(const ReplyChannel& reply, CommandOutcome outcome) { deliver(reply, reply_of(std::move(outcome))); }

// Steps 1 and 2 of every command: the state, then the arguments by key. Gives the bound call, or
// answers the refusal itself and gives none.
std::optional<Invocation> prepare(const DesktopContext& context, const CommandEntry& entry, const CommandCall& call) {
  if (entry.uses_state && !context.state) {
    call.reply.reject(OrderedJson(state_missing_text(entry.name)));
    return std::nullopt;
  }
  static const Json kNoArguments;  // null: every key absent
  const Json* arguments = std::get_if<Json>(&call.payload);
  if (arguments == nullptr) {
    if (!entry.keys.empty()) {
      const std::string& key = entry.keys.front();
      call.reply.reject(OrderedJson(detail::invalid_args_text(key, entry.name, bytes_payload_text(entry.name, key))));
      return std::nullopt;
    }
    arguments = &kNoArguments;
  }
  auto bound = entry.bind_keys(context.state.get(), *arguments);
  if (!bound) {
    call.reply.reject(OrderedJson(std::move(bound.error())));
    return std::nullopt;
  }
  return std::move(*bound);
}

}  // namespace

ReplyChannel::ReplyChannel(Resolve resolve, Reject reject) : slot_(std::make_shared<Slot>()) {
  slot_->resolve = std::move(resolve);
  slot_->reject = std::move(reject);
}

void ReplyChannel::resolve(std::string json_text) const {
  Resolve deliver;
  {
    std::lock_guard lock(slot_->mutex);
    deliver = std::exchange(slot_->resolve, nullptr);
    slot_->reject = nullptr;
  }
  if (deliver) deliver(std::move(json_text));
}

void ReplyChannel::reject(OrderedJson error) const {
  Reject deliver;
  {
    std::lock_guard lock(slot_->mutex);
    deliver = std::exchange(slot_->reject, nullptr);
    slot_->resolve = nullptr;
  }
  if (deliver) deliver(std::move(error));
}

bool handle_command(const DesktopContext& context, CommandCall call) {
  const CommandEntry* entry = context.table->find(call.name);
  if (entry == nullptr) return false;
  if (!entry->asynchronous) {
    auto invocation = prepare(context, *entry, call);
    if (!invocation) return true;
    if (!context.state) {
      answer_with(call.reply, invocation->run());  // a body without the state touches no store
      return true;
    }
    // A body may work on the store for seconds (a Duplicate, an import), and the caller is the
    // window's main thread: it runs on the threads of its class, as on the bridge, handed over here
    // so that writes keep the order in which the window made them. A write's answer is written off
    // the write queue.
    AppState* state = context.state.get();  // joins its threads before it goes
    if (entry->threads == CommandThreads::prepared_write) {
      std::optional<ArrivalLine::Place> place;
      if (entry->keeps_arrival_order) place.emplace(state->prepared_writes_line->take());
      post_prepared_write(*state, std::move(invocation->prepare), std::move(place),
                          [reply = call.reply](CommandOutcome outcome) { answer_with(reply, std::move(outcome)); });
      return true;
    }
    if (entry->threads == CommandThreads::quick_write) {
      post_as(*state, entry->threads, [state, run = std::move(invocation->run), reply = call.reply]() mutable {
        asio::post(*state->blocking_work,
                   [reply, outcome = run()]() mutable { answer_with(reply, std::move(outcome)); });
      });
      return true;
    }
    post_as(*state, entry->threads,
            [run = std::move(invocation->run), reply = call.reply]() mutable { answer_with(reply, run()); });
    return true;
  }
  // The task reads its own arguments and answers when its work ends; nothing waits for it.
  asio::co_spawn(
      context.runtime,
      [context, entry, call = std::move(call)]() -> asio::awaitable<void> {
        auto invocation = prepare(context, *entry, call);
        if (!invocation) co_return;
        CommandOutcome outcome = co_await invocation->run_async();
        answer_with(call.reply, std::move(outcome));
      },
      asio::detached);
  return true;
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace norvanta::commands
