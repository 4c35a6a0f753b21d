#pragma once
// The command table: command name -> argument record -> body -> JSON result. Both roads (the
// desktop channel, desktop_channel.hpp, and the browser bridge, bridge/dispatch.hpp) dispatch
// through the one table returned by `command_table()`. A command that is not registered here
// answers as unknown on both roads.
//
// HOW TO ADD A COMMAND
//   1. In your area file src/commands/<area>_commands.cpp define
//        void register_<area>_commands(CommandTable& table) { ... }
//      and add ONE line `NORVANTA_COMMAND_AREA(<area>)` to src/commands/command_areas.def.
//   2. Register each command with its name, its argument keys in reading order, and its body:
//
//        table.add("rename_session", {"id", "newName"},
//                  [](AppState& state, std::string id, std::string new_name) -> CommandOutcome {
//                    auto uuid = parse_uuid_arg(id);
//                    if (!uuid) return std::unexpected(uuid.error());
//                    ...
//                    return OrderedJson(nullptr);  // a command without result answers null
//                  });
//        table.add("list_sessions", [](AppState& state) -> CommandOutcome { ... });
//
//      The body's parameter types after `AppState&` pick the readers (arg_readers.hpp):
//      std::string, std::optional<std::string>, bool, std::uint16_t, std::uint32_t,
//      std::uint64_t, args::USize, std::optional<double>, std::vector<std::string>,
//      std::vector<std::uint8_t>, std::vector<Record>, Record, std::optional<Record> (a Record
//      needs an `args::Reader<Record>` specialisation). There must be one key per parameter.
//      A body that does not take `AppState&` as its first parameter does not use the state.
//   3. The body returns `CommandOutcome`: the result as OrderedJson built by the record's
//      templated writer (declaration order; the bridge sorts the keys itself), or a
//      CommandError (command_error.hpp). A result that carries bodies is streamed instead:
//      `CommandValue::streamed([record = std::move(record)](JsonWriter& w) { write_x(w, record); })`.
//   4. `start_proxy`, `send_composer_request`, `duplicate_session` and `get_metrics_summary` use
//      `add_async`: same shape, the body returns `AsyncCommandOutcome` (a coroutine on the runtime;
//      it must not capture anything) and takes the threads of its class itself for its store work.
//      A write that carries a user's body (a saved request, a descriptor set) uses
//      `add_prepared_write`: the body prepares the rows off the write queue (decoding, encoding)
//      and returns the short step that writes them (`PreparedWrite`), so that no write waits
//      behind its preparation.
//   5. `CommandOptions{.max_body_bytes = ...}` raises the bridge's request-body limit for one
//      command (import_har: 200 MiB and room for escapes; `kUserBodyLimit` for a user's file or body).
//      `.threads` says where the body runs (CommandThreads below; the constants kQuickWrite,
//      kHeavyRead and kLongWork). Choose it for every command: a body that writes the store is a
//      quick write (or long work, when it works on a whole session or file); a body that only
//      reads, or touches no store, stays a quick read unless it reads whole sessions (heavy read).
//      tests/commands/long_work_test.cpp lists every command that is neither a quick read nor a
//      quick write: add a heavy read or long work there too.
//   6. A key added to a command whose positional form was already in use goes last, with an
//      optional type, and `CommandOptions{.keys_added = 1}` keeps the shorter array valid.

#include "commands/arg_readers.hpp"
#include "commands/command_error.hpp"
#include "commands/command_value.hpp"
#include "core/json_text.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace norvanta::commands {

struct AppState;

using CommandOutcome = std::expected<CommandValue, CommandError>;
using AsyncCommandOutcome = boost::asio::awaitable<CommandOutcome>;

// The bridge's default request-body limit.
inline constexpr std::size_t kDefaultBodyLimit = 2'097'152;
// The limit of the commands that carry a user's file or body (descriptor uploads, the composer's
// send, import and save commands).
inline constexpr std::size_t kUserBodyLimit = 209'715'200;

// Where a command's body runs (the pools are the state's, app_state.hpp), so that no command waits
// for threads that another kind of work holds.
enum class CommandThreads {
  // The default: a body that reads a little, or touches no store, on the blocking-work threads.
  quick_read,
  // A body that writes the store, on the one ordered write queue: writes run one at a time in the
  // order they came on either road, each waiting for another program's write lock no longer than
  // the busy timeout counted from its arrival.
  quick_write,
  // A body that reads whole sessions (the Performance page's queries, analysis, reports, exports,
  // the assistant), on the heavy-read threads.
  heavy_read,
  // A body that writes a whole session or file (a copy, an import, generated data), on the
  // long-work threads.
  long_work,
  // A write that carries a large body: prepared on the write-preparation threads, then its short
  // step on the write queue, from the moment its preparation ends (add_prepared_write).
  prepared_write,
};

struct CommandOptions {
  std::size_t max_body_bytes = kDefaultBodyLimit;
  // How many of the last keys were added after the positional form was fixed: an array may end
  // before them. Each must be optional.
  std::size_t keys_added = 0;
  CommandThreads threads = CommandThreads::quick_read;
  // For a prepared write that changes a record an earlier one may change (an update of a saved
  // request): its step goes on the write queue after those of the prepared writes that came before
  // it, whenever its own preparation ends, so that the last save wins. Without it a prepared write
  // (which makes a new record) goes on as soon as it is ready.
  bool keeps_arrival_order = false;
};

// The options of each class of command, with the default body limit.
inline constexpr CommandOptions kQuickWrite{.threads = CommandThreads::quick_write};
inline constexpr CommandOptions kHeavyRead{.threads = CommandThreads::heavy_read};
inline constexpr CommandOptions kLongWork{.threads = CommandThreads::long_work};

// What a write that carries a large body leaves for the write queue once prepared: a short step
// that writes what was prepared and gives the answer (its text is written off the queue).
using WriteStep = std::move_only_function<CommandOutcome()>;
// The step, or the refusal found while preparing (nothing is written then).
using PreparedWrite = std::expected<WriteStep, CommandError>;

// One call with its arguments read and bound to the body; exactly one of the three is set.
struct Invocation {
  std::move_only_function<CommandOutcome()> run;
  std::move_only_function<AsyncCommandOutcome()> run_async;
  std::move_only_function<PreparedWrite()> prepare;
};

struct CommandEntry {
  std::string name;
  std::vector<std::string> keys;  // argument keys in reading order
  std::vector<std::string> byte_keys;  // the keys whose argument is bytes (std::vector<std::uint8_t>)
  JsonShape args_shape;  // the argument record's shape: each key with the shape of its argument
  bool asynchronous = false;
  bool uses_state = true;
  bool keeps_arrival_order = false;  // see CommandOptions
  std::size_t max_body_bytes = kDefaultBodyLimit;
  CommandThreads threads = CommandThreads::quick_read;  // see CommandOptions
  // Bridge road: decodes the argument record "Args" (object or array form); the error is the
  // decoder's text. `state` is null only for commands that do not use it.
  std::function<std::expected<Invocation, std::string>(AppState* state, const Json& args)> bind_record;
  // Desktop road: reads each key in order; the error is the whole rejection text
  // "invalid args `{key}` for command `{name}`: {reason}".
  std::function<std::expected<Invocation, std::string>(AppState* state, const Json& args)> bind_keys;
};

namespace detail {

template <class F>
struct BodyTraits : BodyTraits<decltype(&F::operator())> {};
template <class R, class C, class... A>
struct BodyTraits<R (C::*)(A...) const> : BodyTraits<R (*)(A...)> {};
template <class R, class C, class... A>
struct BodyTraits<R (C::*)(A...)> : BodyTraits<R (*)(A...)> {};
template <class R, class... A>
struct BodyTraits<R (*)(A...)> {
  using Result = R;
  using Params = std::tuple<A...>;
};

template <class Tuple>
struct SplitState;
template <class First, class... Rest>
struct SplitState<std::tuple<First, Rest...>> {
  static constexpr bool uses_state = std::is_same_v<First, AppState&>;
  using Args = std::conditional_t<uses_state, std::tuple<std::decay_t<Rest>...>,
                                  std::tuple<std::decay_t<First>, std::decay_t<Rest>...>>;
};
template <>
struct SplitState<std::tuple<>> {
  static constexpr bool uses_state = false;
  using Args = std::tuple<>;
};

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
// "command {command} missing required key {key}"
std::string missing_key_text(std::string_view command, std::string_view key);

template <class T>
args::ReadResult<T> read_key(const Json& object, std::string_view command, std::string_view key) {
  const Json* value = nullptr;
  if (object.is_object()) {
    auto it = object.find(key);
    if (it != object.end()) value = &*it;
  }
  if (value == nullptr) {
    if constexpr (args::is_optional_v<T>) return T{};
    else return std::unexpected(missing_key_text(command, key));
  }
  return args::Reader<T>::read(*value);
}

template <class... Ts, std::size_t... I>
std::expected<std::tuple<Ts...>, std::string> read_keys(const Json& object, std::string_view command,
                                                        const std::vector<std::string>& keys,
                                                        std::index_sequence<I...>) {
  std::tuple<std::optional<Ts>...> slots;
  std::string refusal;
  auto read_one = [&]<std::size_t J, class T>(std::optional<T>& slot) {
    if (!refusal.empty()) return;
    auto read = read_key<T>(object, command, keys[J]);
    if (read) slot.emplace(std::move(*read));
    else refusal = invalid_args_text(keys[J], command, read.error());
  };
  (void)read_one;
  (read_one.template operator()<I>(std::get<I>(slots)), ...);
  if (!refusal.empty()) return std::unexpected(std::move(refusal));
  return std::tuple<Ts...>(std::move(*std::get<I>(slots))...);
}

template <class... Ts, std::size_t... I>
args::ReadResult<std::tuple<Ts...>> decode_args(const Json& value, const std::vector<std::string>& keys,
                                                std::size_t positional_count, std::index_sequence<I...>) {
  return args::decode_fields<Ts...>(value, "Args", {std::string_view(keys[I])...}, positional_count);
}

template <class T>
inline constexpr bool is_bytes_v = std::is_same_v<T, std::vector<std::uint8_t>> ||
                                   std::is_same_v<T, std::optional<std::vector<std::uint8_t>>>;

// The keys whose argument is bytes, in reading order.
template <class... Ts, std::size_t... I>
std::vector<std::string> byte_keys_of(const std::vector<std::string>& keys, std::tuple<Ts...>*, std::index_sequence<I...>) {
  std::vector<std::string> out;
  ((is_bytes_v<Ts> ? out.push_back(keys[I]) : void()), ...);
  return out;
}

template <class... Ts, std::size_t... I>
JsonShape args_shape_of(const std::vector<std::string>& keys, std::tuple<Ts...>*, std::index_sequence<I...>) {
  return args::struct_shape<Ts...>({std::string_view(keys[I])...});
}

template <class ArgsTuple>
struct Binder;
template <class... Ts>
struct Binder<std::tuple<Ts...>> {
  static auto record(const Json& value, const std::vector<std::string>& keys, std::size_t positional_count) {
    return decode_args<Ts...>(value, keys, positional_count, std::index_sequence_for<Ts...>{});
  }
  // True when the last `count` arguments are all optional.
  static bool last_are_optional(std::size_t count) {
    constexpr std::array<bool, sizeof...(Ts)> optional{args::is_optional_v<Ts>...};
    return std::all_of(optional.end() - static_cast<std::ptrdiff_t>(count), optional.end(), [](bool o) { return o; });
  }
  static auto by_keys(const Json& value, std::string_view command, const std::vector<std::string>& keys) {
    return read_keys<Ts...>(value, command, keys, std::index_sequence_for<Ts...>{});
  }
};

}  // namespace detail

// How a body gives its outcome: at once, as a coroutine, or as a prepared write's step.
enum class BodyKind { plain, asynchronous, prepared_write };

class CommandTable {
 public:
  // A command without arguments: the request body is never looked at.
  template <class Body>
  void add(std::string_view name, Body body, CommandOptions options = {}) {
    add_entry<BodyKind::plain>(name, {}, std::move(body), options);
  }
  // A command with arguments, read in the order of `keys` (one per body parameter).
  template <std::size_t N, class Body>
  void add(std::string_view name, const std::string_view (&keys)[N], Body body, CommandOptions options = {}) {
    add_entry<BodyKind::plain>(name, std::vector<std::string>(std::begin(keys), std::end(keys)), std::move(body),
                               options);
  }
  template <class Body>
  void add_async(std::string_view name, Body body, CommandOptions options = {}) {
    add_entry<BodyKind::asynchronous>(name, {}, std::move(body), options);
  }
  template <std::size_t N, class Body>
  void add_async(std::string_view name, const std::string_view (&keys)[N], Body body, CommandOptions options = {}) {
    add_entry<BodyKind::asynchronous>(name, std::vector<std::string>(std::begin(keys), std::end(keys)), std::move(body),
                                      options);
  }
  // A write that carries a large body: `body` returns its PreparedWrite; the class is set here.
  template <std::size_t N, class Body>
  void add_prepared_write(std::string_view name, const std::string_view (&keys)[N], Body body, CommandOptions options) {
    options.threads = CommandThreads::prepared_write;
    add_entry<BodyKind::prepared_write>(name, std::vector<std::string>(std::begin(keys), std::end(keys)),
                                        std::move(body), options);
  }

  // The entry of exactly this name (byte for byte), or null.
  const CommandEntry* find(std::string_view name) const;
  std::vector<std::string> names() const;
  std::size_t size() const { return entries_.size(); }

 private:
  void insert(CommandEntry entry);  // a name registered twice is a programming error: aborts

  template <BodyKind Kind, class Body>
  void add_entry(std::string_view name, std::vector<std::string> keys, Body body, CommandOptions options);

  std::map<std::string, CommandEntry, std::less<>> entries_;
};

template <BodyKind Kind, class Body>
void CommandTable::add_entry(std::string_view name, std::vector<std::string> keys, Body body,
                             CommandOptions options) {
  using Traits = detail::BodyTraits<Body>;
  using Split = detail::SplitState<typename Traits::Params>;
  using ArgsTuple = typename Split::Args;
  using Bind = detail::Binder<ArgsTuple>;
  using Expected = std::conditional_t<Kind == BodyKind::asynchronous, AsyncCommandOutcome,
                                      std::conditional_t<Kind == BodyKind::prepared_write, PreparedWrite, CommandOutcome>>;
  static_assert(std::is_same_v<typename Traits::Result, Expected>,
                "a command body returns CommandOutcome (add), AsyncCommandOutcome (add_async) or PreparedWrite "
                "(add_prepared_write)");
  if (keys.size() != std::tuple_size_v<ArgsTuple>) std::abort();  // one key per argument
  if (options.keys_added > keys.size() || !Bind::last_are_optional(options.keys_added)) std::abort();
  const std::size_t positional_count = keys.size() - options.keys_added;

  auto shared_body = std::make_shared<Body>(std::move(body));
  auto make_invocation = [shared_body](AppState* state, ArgsTuple&& values) {
    Invocation invocation;
    auto call = [shared_body, state, values = std::move(values)]() mutable {
      if constexpr (Split::uses_state) {
        return std::apply([&](auto&&... v) { return (*shared_body)(*state, std::move(v)...); }, std::move(values));
      } else {
        (void)state;
        return std::apply([&](auto&&... v) { return (*shared_body)(std::move(v)...); }, std::move(values));
      }
    };
    if constexpr (Kind == BodyKind::asynchronous) invocation.run_async = std::move(call);
    else if constexpr (Kind == BodyKind::prepared_write) invocation.prepare = std::move(call);
    else invocation.run = std::move(call);
    return invocation;
  };

  CommandEntry entry;
  entry.name = std::string(name);
  entry.keys = keys;
  entry.byte_keys = detail::byte_keys_of(keys, static_cast<ArgsTuple*>(nullptr),
                                         std::make_index_sequence<std::tuple_size_v<ArgsTuple>>{});
  entry.args_shape = detail::args_shape_of(keys, static_cast<ArgsTuple*>(nullptr),
                                   std::make_index_sequence<std::tuple_size_v<ArgsTuple>>{});
  entry.asynchronous = Kind == BodyKind::asynchronous;
  entry.uses_state = Split::uses_state;
  entry.keeps_arrival_order = options.keeps_arrival_order;
  entry.max_body_bytes = options.max_body_bytes;
  entry.threads = options.threads;
  entry.bind_record = [keys, positional_count, make_invocation](AppState* state,
                                                                const Json& value) -> std::expected<Invocation, std::string> {
    if constexpr (std::tuple_size_v<ArgsTuple> == 0) {
      (void)value;
      return make_invocation(state, ArgsTuple{});
    } else {
      auto decoded = Bind::record(value, keys, positional_count);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      return make_invocation(state, std::move(*decoded));
    }
  };
  entry.bind_keys = [keys, make_invocation, command = entry.name](AppState* state, const Json& value)
      -> std::expected<Invocation, std::string> {
    auto read = Bind::by_keys(value, command, keys);
    if (!read) return std::unexpected(std::move(read.error()));
    return make_invocation(state, std::move(*read));
  };
  insert(std::move(entry));
}

// The one table of every registered command, built on first use from the area files listed in
// command_areas.def.
const CommandTable& command_table();

}  // namespace norvanta::commands
