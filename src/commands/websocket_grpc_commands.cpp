// The WebSocket and gRPC record commands: stored WebSocket connections, their messages, metrics
// and the performance summary; stored gRPC calls, their messages and the search; and the uploaded
// gRPC descriptor sources. Every body converts its identifiers first ("That request or session
// could not be found."), clamps its page size, and calls one store operation; a store failure
// answers "Unable to {action}." with the store error's text.

#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "grpc/descriptor_store.hpp"
#include "grpc/grpc_storage.hpp"
#include "storage/traffic_columns.hpp"
#include "storage/websocket_metrics.hpp"
#include "storage/websocket_storage.hpp"

namespace norvanta::commands {
namespace {

// The store's result as JSON, or "Unable to {action}." with the storage error's text.
template <class T, class ToJson>
CommandOutcome stored(std::string_view action, storage::StorageResult<T> result, ToJson&& to_json) {
  if (!result) return std::unexpected(unable_to_error(action, result.error()));
  return to_json(*result);
}

// The store's result streamed into the answer's text by `write` (records that carry bodies).
template <class T, class Write>
CommandOutcome stored_streamed(std::string_view action, storage::StorageResult<T> result, Write write) {
  if (!result) return std::unexpected(unable_to_error(action, result.error()));
  return CommandValue::streamed([record = std::move(*result), write](JsonWriter& writer) { write(writer, record); });
}

// A writer of a list of records, each written by `write_item(JsonWriter&, const T&)`.
template <class T>
auto streamed_list_of(void (*write_item)(JsonWriter&, const T&)) {
  return [write_item](JsonWriter& writer, const std::vector<T>& items) { writer.array(items, write_item); };
}

template <class T, class ToJson>
auto list_of(ToJson to_json) {
  return [to_json](const std::vector<T>& items) { return storage::json_detail::list_json<OrderedJson>(items, to_json); };
}

// "Unable to {action}." with the descriptor store error's display text.
CommandError descriptor_error(std::string_view action, const grpc::DescriptorStoreError& error) {
  return {"Unable to " + std::string(action) + ".", error.display()};
}

CommandOutcome search_grpc_sessions(AppState& state, std::optional<std::string> service,
                                    std::optional<std::string> method, std::optional<std::string> status,
                                    std::uint32_t limit) {
  std::optional<grpc::GrpcStatusCode> code;
  if (status) {
    code = grpc::parse_grpc_status_name(*status);
    if (!code) return std::unexpected(CommandError{"That status code isn't recognized.", "unknown gRPC status name: " + *status});
  }
  return stored("search gRPC sessions",
                grpc::search_grpc_session_rows(state.db, service, method, code, storage::clamp_list_limit(limit)),
                list_of<grpc::GrpcSession>(grpc::grpc_session_json<OrderedJson>));
}

// The descriptor set is read off the write queue (it may be as large as a user's file); only its
// row is written there.
PreparedWrite add_grpc_descriptor(AppState& state, std::string name, std::string kind, std::vector<std::uint8_t> raw_bytes) {
  auto made = grpc::new_grpc_descriptor_source(std::move(name), kind, std::move(raw_bytes));
  if (!made) return std::unexpected(descriptor_error("add that descriptor", made.error()));
  auto source = std::make_shared<grpc::GrpcDescriptorSource>(std::move(*made));
  return [&state, source]() -> CommandOutcome {
    if (auto saved = grpc::insert_grpc_descriptor_source(state.db, *source); !saved) {
      return std::unexpected(descriptor_error("save that descriptor", saved.error()));
    }
    return CommandValue::streamed([source](JsonWriter& writer) { grpc::write_grpc_descriptor_source(writer, *source); });
  };
}

// The newest connections, or with a handshake's traffic event id only that handshake's connection,
// however many newer ones the session holds.
CommandOutcome list_ws_connections(AppState& state, std::optional<std::string> session_id, std::uint32_t limit,
                                   std::optional<std::string> traffic_event_id) {
  auto session = parse_optional_uuid_arg(session_id);
  if (!session) return std::unexpected(session.error());
  auto handshake = parse_optional_uuid_arg(traffic_event_id);
  if (!handshake) return std::unexpected(handshake.error());
  auto rows = *handshake ? storage::list_ws_connection_rows(state.db, *session, **handshake, limit)
                         : storage::list_ws_connection_rows(state.db, *session, limit);
  return stored("load WebSocket connections", std::move(rows),
                list_of<storage::WsConnection>(storage::ws_connection_json<OrderedJson>));
}

void register_websocket_commands(CommandTable& table) {
  // trafficEventId came after the positional form of two elements.
  table.add("list_ws_connections", {"sessionId", "limit", "trafficEventId"}, list_ws_connections, {.keys_added = 1});

  table.add("get_ws_connection", {"id"}, [](AppState& state, std::string id) -> CommandOutcome {
    auto uuid = parse_uuid_arg(id);
    if (!uuid) return std::unexpected(uuid.error());
    return stored("load that WebSocket connection", storage::load_ws_connection(state.db, *uuid),
                  storage::ws_connection_json<OrderedJson>);
  });

  table.add("list_ws_messages", {"connectionId", "limit", "offset"},
            [](AppState& state, std::string connection_id, std::uint32_t limit, std::uint32_t offset) -> CommandOutcome {
              auto uuid = parse_uuid_arg(connection_id);
              if (!uuid) return std::unexpected(uuid.error());
              return stored_streamed("load WebSocket messages",
                                     storage::list_ws_message_rows(state.db, *uuid, storage::clamp_list_limit(limit), offset),
                                     streamed_list_of(storage::write_ws_message));
            });

  table.add("load_ws_message_body", {"messageId"}, [](AppState& state, std::string message_id) -> CommandOutcome {
    auto uuid = parse_uuid_arg(message_id);
    if (!uuid) return std::unexpected(uuid.error());
    return stored_streamed("load that message body", storage::load_ws_message_body_row(state.db, *uuid),
                           storage::write_body);
  });

  table.add("get_ws_connection_metrics", {"connectionId"}, [](AppState& state, std::string connection_id) -> CommandOutcome {
    auto uuid = parse_uuid_arg(connection_id);
    if (!uuid) return std::unexpected(uuid.error());
    return stored("load connection metrics", storage::compute_ws_connection_metrics(state.db, *uuid),
                  storage::ws_connection_metrics_json<OrderedJson>);
  });

  table.add("get_websocket_performance_summary", {"sessionId"},
            [](AppState& state, std::optional<std::string> session_id) -> CommandOutcome {
              auto session = parse_optional_uuid_arg(session_id);
              if (!session) return std::unexpected(session.error());
              return stored("load WebSocket performance summary",
                            storage::compute_ws_performance_summary(state.db, *session),
                            storage::ws_performance_summary_json<OrderedJson>);
            }, kHeavyRead);
}

void register_grpc_record_commands(CommandTable& table) {
  table.add("list_grpc_sessions", {"sessionId", "limit"},
            [](AppState& state, std::optional<std::string> session_id, std::uint32_t limit) -> CommandOutcome {
              auto session = parse_optional_uuid_arg(session_id);
              if (!session) return std::unexpected(session.error());
              return stored("load gRPC sessions",
                            grpc::list_grpc_session_rows(state.db, *session, storage::clamp_list_limit(limit)),
                            list_of<grpc::GrpcSession>(grpc::grpc_session_json<OrderedJson>));
            });

  table.add("get_grpc_session", {"id"}, [](AppState& state, std::string id) -> CommandOutcome {
    auto uuid = parse_uuid_arg(id);
    if (!uuid) return std::unexpected(uuid.error());
    return stored("load that gRPC session", grpc::load_grpc_session(state.db, *uuid),
                  grpc::grpc_session_json<OrderedJson>);
  });

  table.add("list_grpc_messages", {"grpcSessionId", "limit", "offset"},
            [](AppState& state, std::string call_id, std::uint32_t limit, std::uint32_t offset) -> CommandOutcome {
              auto uuid = parse_uuid_arg(call_id);
              if (!uuid) return std::unexpected(uuid.error());
              return stored_streamed("load gRPC messages",
                                     grpc::list_grpc_message_rows(state.db, *uuid, storage::clamp_list_limit(limit), offset),
                                     streamed_list_of(grpc::write_grpc_message));
            });

  table.add("load_grpc_message_body", {"messageId"}, [](AppState& state, std::string message_id) -> CommandOutcome {
    auto uuid = parse_uuid_arg(message_id);
    if (!uuid) return std::unexpected(uuid.error());
    return stored_streamed("load that message body", grpc::load_grpc_message_body_row(state.db, *uuid),
                           storage::write_body);
  });

  table.add("search_grpc_sessions", {"service", "method", "status", "limit"}, search_grpc_sessions);
}

void register_descriptor_commands(CommandTable& table) {
  table.add_prepared_write("add_grpc_descriptor", {"name", "kind", "rawBytes"}, add_grpc_descriptor,
                           CommandOptions{.max_body_bytes = kUserBodyLimit});

  table.add("list_grpc_descriptors", [](AppState& state) -> CommandOutcome {
    auto sources = grpc::list_grpc_descriptor_sources(state.db);
    if (!sources) return std::unexpected(descriptor_error("load descriptors", sources.error()));
    return CommandValue::streamed([sources = std::move(*sources)](JsonWriter& writer) {
      writer.array(sources, grpc::write_grpc_descriptor_source);
    });
  });

  table.add("delete_grpc_descriptor", {"id"}, [](AppState& state, std::string id) -> CommandOutcome {
    auto uuid = parse_uuid_arg(id);
    if (!uuid) return std::unexpected(uuid.error());
    if (auto deleted = grpc::delete_grpc_descriptor_source(state.db, *uuid); !deleted) {
      return std::unexpected(descriptor_error("delete that descriptor", deleted.error()));
    }
    return OrderedJson(nullptr);
  }, kQuickWrite);
}

}  // namespace

void register_websocket_grpc_commands(CommandTable& table) {
  register_websocket_commands(table);
  register_grpc_record_commands(table);
  register_descriptor_commands(table);
}

}  // namespace norvanta::commands
