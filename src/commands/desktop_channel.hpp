#pragma once
// The desktop channel's road: the shell hands every page call to `handle_command` as one
// `CommandCall`; the handler matches the name exactly, reads the arguments by key in order, runs
// the body and answers once through the call's `ReplyChannel`.
//
// Answers: resolve with the result's JSON text (keys in declaration order); reject with the
// command error object, or with a JSON string for a refused argument ("invalid args `{}` for
// command `{}`: {}"), a missing state or a result that cannot be encoded ("JSON error: {}").
// A name that is no command is declined (false) and the shell answers "Command {} not found".

#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "core/json_text.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace norvanta::commands {

// The one-shot answer path of a call. Copies share the answer slot: the first answer counts,
// later ones are dropped.
class ReplyChannel {
 public:
  using Resolve = std::function<void(std::string json_text)>;
  using Reject = std::function<void(OrderedJson error)>;

  ReplyChannel(Resolve resolve, Reject reject);

  void resolve(std::string json_text) const;
  void reject(OrderedJson error) const;

 private:
  struct Slot {
    std::mutex mutex;  // guards the two callbacks, taken out on first use
    Resolve resolve;
    Reject reject;
  };
  std::shared_ptr<Slot> slot_;
};

// Raw bytes instead of a JSON argument object; no command accepts them.
using BytesPayload = std::vector<std::uint8_t>;

struct CommandCall {
  std::string name;
  std::variant<Json, BytesPayload> payload;
  ReplyChannel reply;
};

struct DesktopContext {
  const CommandTable* table = nullptr;
  std::shared_ptr<AppState> state;         // null until registered
  boost::asio::any_io_executor runtime;    // runs the asynchronous commands
};

// True when the name is a command (the call is answered, or will be by its task); false when it
// is not (nothing was answered).
bool handle_command(const DesktopContext& context, CommandCall call);

// The shell's own answer for a declined name: "Command {} not found".
std::string command_not_found_text(std::string_view name);

}  // namespace norvanta::commands
