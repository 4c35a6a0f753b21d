// The composer commands: sending and cancelling, history and its limit, saved requests,
// environments, snippets, and the curl, raw HTTP and recorded-event imports. Every storage failure
// answers "Unable to load traffic history." with the storage error's text.

#include "commands/app_state.hpp"
#include "commands/blocking_work.hpp"
#include "commands/command_table.hpp"
#include "composer/execution.hpp"
#include "composer/imports.hpp"
#include "composer/in_flight.hpp"
#include "composer/snippets.hpp"
#include "composer/storage.hpp"
#include "core/debug_text.hpp"
#include "storage/settings.hpp"
#include "storage/traffic_loader.hpp"

namespace norvanta::commands {

namespace args {

template <>
struct Reader<composer::ComposerRequest> {
  static ReadResult<composer::ComposerRequest> read(const Json& value) { return composer::deserialize_composer_request(value); }
  static JsonShape shape() { return composer::composer_request_shape(); }
};
template <>
struct Reader<composer::Environment> {
  static ReadResult<composer::Environment> read(const Json& value) { return composer::deserialize_environment(value); }
  static JsonShape shape() { return composer::environment_shape(); }
};
template <>
struct Reader<composer::SavedRequest> {
  static ReadResult<composer::SavedRequest> read(const Json& value) { return composer::deserialize_saved_request(value); }
  static JsonShape shape() { return composer::saved_request_shape(); }
};

}  // namespace args

namespace {

// Requests and imports carry a user's body, which may be far larger than other arguments.
constexpr CommandOptions kUserBody{.max_body_bytes = kUserBodyLimit};

CommandError preparation_error(const composer::ComposerError& error) {
  return {composer::composer_error_message(error), composer::composer_error_debug(error)};
}

CommandOutcome null_or_storage_error(const storage::StorageResult<void>& result) {
  if (!result) return std::unexpected(traffic_history_error(result.error()));
  return OrderedJson(nullptr);
}

// The rows are written one at a time, so a list of requests that carry large bodies never holds a
// second copy of them all.
template <class T, class ToJson>
CommandOutcome list_or_storage_error(storage::StorageResult<std::vector<T>> result, ToJson item_json) {
  if (!result) return std::unexpected(traffic_history_error(result.error()));
  return CommandValue::streamed([items = std::move(*result), item_json](JsonWriter& writer) {
    writer.array(items, [&](JsonWriter& w, const T& item) { w.tree(item_json(item)); });
  });
}

CommandResult<std::uint64_t> history_limit(AppState& state) {
  auto limit = storage::load_composer_history_limit(state.db);
  if (!limit) return std::unexpected(traffic_history_error(limit.error()));
  return *limit;
}

CommandOutcome import_result(std::expected<composer::ComposerRequest, std::string> parsed) {
  if (!parsed) return std::unexpected(CommandError{parsed.error(), parsed.error()});
  return composer::composer_request_json<OrderedJson>(*parsed);
}

// The execution id the caller chose, or a fresh one; the send is registered under it before
// anything else happens, so a cancel can find it.
CommandError execution_id_taken(const Uuid& id, std::string_view why) {
  return CommandError{"That request is already running or was already sent.",
                      "execution id " + id.to_string() + " " + std::string(why)};
}

CommandResult<composer::SendRegistration> register_send(AppState& state, const std::optional<std::string>& chosen) {
  Uuid id = Uuid::random_v4();
  if (chosen) {
    auto parsed = parse_uuid_arg(*chosen);
    if (!parsed) return std::unexpected(parsed.error());
    id = *parsed;
  }
  auto registration = state.in_flight_executions->register_send(id);
  if (!registration) return std::unexpected(execution_id_taken(id, "was taken by an earlier send of this run"));
  return std::move(*registration);
}

// A caller-chosen id that a recorded send already has, from this run or an earlier one: its
// history row is keyed by the id, so a second send under it would lose its own row.
boost::asio::awaitable<CommandResult<void>> refuse_recorded_id(AppState& state, const Uuid& id) {
  auto recorded = co_await run_blocking(state, [&] { return composer::composer_history_has(state.db, id); });
  if (!recorded) co_return std::unexpected(traffic_history_error(recorded.error()));
  if (*recorded) co_return std::unexpected(execution_id_taken(id, "is the id of a recorded send"));
  co_return CommandResult<void>{};
}

void register_history_commands(CommandTable& table) {
  table.add("list_composer_history", [](AppState& state) -> CommandOutcome {
    auto limit = history_limit(state);
    if (!limit) return std::unexpected(limit.error());
    return list_or_storage_error(composer::list_composer_history_rows(state.db, *limit),
                                 composer::history_entry_json<OrderedJson>);
  });
  table.add("clear_composer_history", [](AppState& state) -> CommandOutcome {
    return null_or_storage_error(composer::clear_composer_history_rows(state.db));
  }, kQuickWrite);
  table.add("delete_composer_history_entry", {"id"}, [](AppState& state, std::string id) -> CommandOutcome {
    auto uuid = parse_uuid_arg(id);
    if (!uuid) return std::unexpected(uuid.error());
    return null_or_storage_error(composer::delete_composer_history_row(state.db, *uuid));
  }, kQuickWrite);
  table.add("get_composer_history_limit", [](AppState& state) -> CommandOutcome {
    auto limit = history_limit(state);
    if (!limit) return std::unexpected(limit.error());
    return OrderedJson(*limit);
  });
  table.add("set_composer_history_limit", {"limit"}, [](AppState& state, std::uint64_t limit) -> CommandOutcome {
    return null_or_storage_error(storage::set_setting(state.db, storage::kComposerHistoryLimitKey, std::to_string(limit)));
  }, kQuickWrite);
}

void register_saved_request_commands(CommandTable& table) {
  table.add("list_saved_composer_requests", [](AppState& state) -> CommandOutcome {
    return list_or_storage_error(composer::list_saved_request_rows(state.db), composer::saved_request_json<OrderedJson>);
  });
  // The rows are encoded off the write queue; the answer carrying the saved request is written
  // after it. A new saved request's id is made here, so no earlier write can change it: it goes on
  // the queue as soon as it is ready. An update keeps its place among the updates, so that the
  // last one wins.
  table.add_prepared_write("save_composer_request", {"name", "description", "tags", "request"},
                           [](AppState& state, std::string name, std::optional<std::string> description,
                              args::EntryList<std::string> tags, composer::ComposerRequest request) -> PreparedWrite {
                             auto row = std::make_shared<composer::SavedRequestRow>(composer::new_saved_request_row(
                                 std::move(name), std::move(description), std::move(tags), std::move(request)));
                             return [&state, row]() -> CommandOutcome {
                               if (auto saved = composer::insert_saved_request_row(state.db, *row); !saved) {
                                 return std::unexpected(traffic_history_error(saved.error()));
                               }
                               return CommandValue::streamed([row](JsonWriter& writer) {
                                 writer.tree(composer::saved_request_json<OrderedJson>(row->saved));
                               });
                             };
                           },
                           kUserBody);
  table.add_prepared_write("update_saved_composer_request", {"saved"},
                           [](AppState& state, composer::SavedRequest saved) -> PreparedWrite {
                             auto row = std::make_shared<composer::SavedRequestRow>(
                                 composer::saved_request_row(std::move(saved)));
                             return [&state, row]() -> CommandOutcome {
                               return null_or_storage_error(composer::update_saved_request_row(state.db, *row));
                             };
                           },
                           CommandOptions{.max_body_bytes = kUserBodyLimit, .keeps_arrival_order = true});
  table.add("delete_saved_composer_request", {"id"}, [](AppState& state, std::string id) -> CommandOutcome {
    auto uuid = parse_uuid_arg(id);
    if (!uuid) return std::unexpected(uuid.error());
    return null_or_storage_error(composer::delete_saved_request_row(state.db, *uuid));
  }, kQuickWrite);
}

void register_environment_commands(CommandTable& table) {
  table.add("list_composer_environments", [](AppState& state) -> CommandOutcome {
    return list_or_storage_error(composer::list_environment_rows(state.db), composer::environment_json<OrderedJson>);
  });
  table.add("save_composer_environment", {"environment"},
            [](AppState& state, composer::Environment environment) -> CommandOutcome {
              return null_or_storage_error(composer::upsert_environment_row(state.db, environment));
            }, kQuickWrite);
  table.add("delete_composer_environment", {"id"}, [](AppState& state, std::string id) -> CommandOutcome {
    auto uuid = parse_uuid_arg(id);
    if (!uuid) return std::unexpected(uuid.error());
    return null_or_storage_error(composer::delete_environment_row(state.db, *uuid));
  }, kQuickWrite);
}

void register_conversion_commands(CommandTable& table) {
  table.add("duplicate_composer_request", {"request"}, [](composer::ComposerRequest request) -> CommandOutcome {
    return composer::composer_request_json<OrderedJson>(composer::duplicate_request_with_new_id(request));
  });
  table.add("export_composer_request_snippets", {"request", "environment"},
            [](composer::ComposerRequest request, std::optional<composer::Environment> environment) -> CommandOutcome {
              auto prepared = composer::build_composer_request(request, environment ? &*environment : nullptr);
              if (!prepared) return std::unexpected(preparation_error(prepared.error()));
              // The snippets are pasted into shells and scripts: a method or header that could not
              // be sent could not be printed safely either.
              if (!composer::is_http_token(prepared->method)) {
                return std::unexpected(CommandError{"The method " + debug_quoted(prepared->method) + " cannot be exported.",
                                                    "method is not an HTTP token: " + debug_quoted(prepared->method)});
              }
              if (auto unsafe = composer::first_unsendable_header(prepared->headers)) {
                return std::unexpected(CommandError{"The header " + debug_quoted(*unsafe) + " cannot be exported.",
                                                    "header name or value is not valid HTTP: " + debug_quoted(*unsafe)});
              }
              return composer::code_snippets_json<OrderedJson>(composer::code_snippets(*prepared));
            });
  table.add("import_curl_command", {"command"},
            [](std::string command) -> CommandOutcome { return import_result(composer::parse_curl_command(command)); },
            kUserBody);
  table.add("import_raw_http_request", {"raw"},
            [](std::string raw) -> CommandOutcome { return import_result(composer::parse_raw_http_request(raw)); },
            kUserBody);
  table.add("open_traffic_event_in_composer", {"id"}, [](AppState& state, std::string id) -> CommandOutcome {
    auto uuid = parse_uuid_arg(id);
    if (!uuid) return std::unexpected(uuid.error());
    auto event = storage::load_traffic_event(state.db, *uuid);
    if (!event) return std::unexpected(traffic_history_error(event.error()));
    return composer::composer_request_json<OrderedJson>(composer::composer_request_from_recorded(event->request));
  });
}

void register_send_commands(CommandTable& table) {
  // executionId came after the positional form of two elements.
  table.add_async("send_composer_request", {"request", "environment", "executionId"},
                  [](AppState& state, composer::ComposerRequest request, std::optional<composer::Environment> environment,
                     std::optional<std::string> execution_id) -> AsyncCommandOutcome {
                    auto registration = register_send(state, execution_id);
                    if (!registration) co_return std::unexpected(registration.error());
                    if (execution_id) {
                      auto fresh = co_await refuse_recorded_id(state, registration->id());
                      if (!fresh) co_return std::unexpected(fresh.error());
                    }
                    // Read once, before the client is built: a listener stopped later does not
                    // change the route of a send that has started.
                    std::optional<std::uint16_t> proxy_port;
                    if (auto address = state.proxy_controller->running_proxy_address()) proxy_port = address->port();
                    auto result = co_await composer::send_composer_request(state.db, std::move(*registration),
                                                                           std::move(request), std::move(environment),
                                                                           proxy_port, state.composer_tls,
                                                                           state.quick_writes->get_executor());
                    if (!result) co_return std::unexpected(preparation_error(result.error()));
                    co_return CommandValue::streamed([sent = std::move(*result)](JsonWriter& writer) {
                      composer::write_execution_result(writer, sent);
                    });
                  },
                  CommandOptions{.max_body_bytes = kUserBodyLimit, .keys_added = 1, .threads = CommandThreads::quick_write});
  table.add("cancel_composer_send", {"executionId"}, [](AppState& state, std::string execution_id) -> CommandOutcome {
    auto id = parse_uuid_arg(execution_id);
    if (!id) return std::unexpected(id.error());
    if (!state.in_flight_executions->cancel(*id)) {
      return std::unexpected(
          CommandError{"That request has already finished.", "no cancel token registered for " + id->to_string()});
    }
    return OrderedJson(nullptr);
  });
}

}  // namespace

void register_composer_commands(CommandTable& table) {
  register_history_commands(table);
  register_saved_request_commands(table);
  register_environment_commands(table);
  register_conversion_commands(table);
  register_send_commands(table);
}

}  // namespace norvanta::commands
