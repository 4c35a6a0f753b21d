// The traffic commands: the filtered listing, one whole event, its bodies, the user's tags, notes
// and bookmarks, the bookmarked list, the metrics summary, and the development test data with its
// switch. Every storage failure answers "Unable to load traffic history." with the storage error's
// text; an id that is not a UUID answers "That request or session could not be found.".

#include "commands/app_state.hpp"
#include "commands/blocking_work.hpp"
#include "commands/command_table.hpp"
#include "commands/traffic_readers.hpp"
#include "core/text.hpp"
#include "engine/dev_traffic.hpp"
#include "storage/settings.hpp"
#include "storage/traffic_json.hpp"
#include "storage/traffic_loader.hpp"
#include "storage/traffic_persistence.hpp"
#include "storage/traffic_query.hpp"
#include "storage/traffic_search.hpp"
#include "storage/traffic_figures.hpp"
#include "storage/traffic_stats.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace norvanta::commands {

// The "args" record of list_traffic_events, snake_case keys.
struct TrafficQueryArgs {
  std::optional<std::string> session_id;
  std::string filter_text;
  std::string sort_field;
  std::string sort_direction;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  std::optional<std::string> body_search_text;
};

namespace args {

// The search text was added after the positional form of six elements was fixed.
template <>
struct Reader<TrafficQueryArgs> {
  using Struct = StructOf<TrafficQueryArgs, std::tuple<std::optional<std::string>, std::string, std::string, std::string,
                                                       std::uint64_t, std::uint64_t, std::optional<std::string>>>;
  static constexpr Struct::Keys kKeys{"session_id", "filter_text", "sort_field", "sort_direction",
                                      "offset",     "limit",       "body_search_text"};
  static ReadResult<TrafficQueryArgs> read(const Json& value) {
    return Struct::read(value, "TrafficQueryArgs", kKeys, kKeys.size() - 1);
  }
  static JsonShape shape() { return Struct::shape(kKeys); }
};

}  // namespace args

namespace {

constexpr std::uint32_t kMaxDevExchanges = 50000;

storage::TrafficSortField sort_field_of(std::string_view text) {
  using storage::TrafficSortField;
  if (text == "method") return TrafficSortField::Method;
  if (text == "status") return TrafficSortField::Status;
  if (text == "size") return TrafficSortField::Size;
  if (text == "duration") return TrafficSortField::Duration;
  if (text == "host") return TrafficSortField::Host;
  return TrafficSortField::Timestamp;
}

template <class T, class ToJson>
CommandOutcome json_result(storage::StorageResult<T> result, ToJson&& to_json) {
  if (!result) return std::unexpected(traffic_history_error(result.error()));
  return to_json(*result);
}

// The record streamed into the answer's text by `write` (records that carry bodies).
template <class T>
CommandOutcome streamed_result(storage::StorageResult<T> result, void (*write)(JsonWriter&, const T&)) {
  if (!result) return std::unexpected(traffic_history_error(result.error()));
  return CommandValue::streamed([record = std::move(*result), write](JsonWriter& writer) { write(writer, record); });
}

CommandOutcome null_result(const storage::StorageResult<void>& done) {
  if (!done) return std::unexpected(traffic_history_error(done.error()));
  return OrderedJson(nullptr);
}

CommandOutcome list_traffic_events(AppState& state, TrafficQueryArgs args) {
  auto session = parse_optional_uuid_arg(args.session_id);
  if (!session) return std::unexpected(session.error());
  storage::TrafficFilter filter = storage::parse_traffic_search(args.filter_text);
  if (args.body_search_text && !args.body_search_text->empty()) filter.body_text = std::move(args.body_search_text);
  const bool descending = !equals_ignore_ascii_case(args.sort_direction, "asc");
  return streamed_result(storage::query_traffic_events(state.db, *session, filter, sort_field_of(args.sort_field),
                                                       descending, args.offset, args.limit),
                         storage::write_traffic_page);
}

// A full disk, or a session deleted meanwhile: the writer refused some exchanges, and its latest
// report, when it made one during the run, says why.
CommandError dev_data_not_stored(std::uint64_t lost, std::uint64_t sent, const engine::CaptureFailures& failures,
                                 std::uint64_t failures_before) {
  std::string detail = fmt::format("{} of {} were not stored", lost, count_text(sent, "exchange", "exchanges"));
  if (failures.count > failures_before && failures.last_error) detail += "; the last failure: " + *failures.last_error;
  return {"The development test data could not be stored.", std::move(detail)};
}

// Completes once the figures' next piece of background work after `jobs_seen` has ended: only the
// calling coroutine waits, resumed on its own executor.
boost::asio::awaitable<void> figures_job_end(storage::TrafficFigures& figures, std::uint64_t jobs_seen) {
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&figures, jobs_seen](auto handler) {
        auto executor = boost::asio::get_associated_executor(handler);
        figures.when_job_ends(jobs_seen, [handler = std::move(handler), executor]() mutable {
          boost::asio::post(executor, std::move(handler));
        });
      },
      boost::asio::use_awaitable);
}

// The summary from the kept figures, answered at once; only figures not counted yet (at start, new
// thresholds, a session first asked for) are waited for, without holding a thread.
AsyncCommandOutcome metrics_summary(AppState& state, std::optional<std::string> session_id) {
  auto session = parse_optional_uuid_arg(session_id);
  if (!session) co_return std::unexpected(session.error());
  using Answer = std::expected<storage::TrafficFigures::Answer, CommandError>;
  while (true) {
    Answer answer = co_await run_on(*state.blocking_work, [&]() -> Answer {
      auto thresholds = storage::load_metric_thresholds(state.db);
      if (!thresholds) return std::unexpected(traffic_history_error(thresholds.error()));
      return state.traffic_figures->summary(*session, *thresholds);
    });
    if (!answer) co_return std::unexpected(answer.error());
    if (answer->summary) {
      co_return json_result(std::move(*answer->summary), storage::metrics_summary_json<OrderedJson>);
    }
    co_await figures_job_end(*state.traffic_figures, answer->jobs_seen);
  }
}

CommandOutcome generate_dev_test_data(AppState& state, std::string session_id, std::uint32_t count) {
  auto enabled = storage::get_bool_setting(state.db, storage::kDevTestDataEnabledKey);
  if (!enabled) return std::unexpected(traffic_history_error(enabled.error()));
  if (!*enabled) {
    return std::unexpected(CommandError{"Development test data is disabled.",
                                        "Enable it in Settings → Storage before generating synthetic traffic."});
  }
  auto session = parse_uuid_arg(session_id);
  if (!session) return std::unexpected(session.error());
  // A well-formed id of a session that does not exist is refused rather than producing a stream
  // of failed saves that only standard error would show.
  auto exists = storage::session_exists(state.db, *session);
  if (!exists) return std::unexpected(traffic_history_error(exists.error()));
  if (!*exists) return std::unexpected(traffic_history_error(storage::StorageError::not_found()));
  // Stopped with the program: what was handed over is stored, the rest is not made.
  const auto failures_before = state.session_manager->capture_failures().count;
  const auto sent = engine::generate_dev_traffic(*state.session_manager, *session, std::min(count, kMaxDevExchanges),
                                                 state.stopping.stop_early());
  auto stored = storage::count_stored_traffic_events(state.db, sent);
  if (!stored) return std::unexpected(traffic_history_error(stored.error()));
  if (*stored < sent.size()) {
    return std::unexpected(dev_data_not_stored(sent.size() - *stored, sent.size(),
                                               state.session_manager->capture_failures(), failures_before));
  }
  return OrderedJson(nullptr);
}

}  // namespace

void register_traffic_commands(CommandTable& table) {
  table.add("list_traffic_events", {"args"}, list_traffic_events);

  table.add("get_traffic_event", {"id"}, [](AppState& state, std::string id) -> CommandOutcome {
    auto uuid = parse_uuid_arg(id);
    if (!uuid) return std::unexpected(uuid.error());
    return streamed_result(storage::load_traffic_event(state.db, *uuid), storage::write_traffic_event);
  });

  table.add("load_traffic_body", {"id", "part"}, [](AppState& state, std::string id, std::string part) -> CommandOutcome {
    auto uuid = parse_uuid_arg(id);
    if (!uuid) return std::unexpected(uuid.error());
    return streamed_result(storage::load_shown_body(state.db, *uuid, equals_ignore_ascii_case(part, "response")),
                           storage::write_shown_body);
  });

  table.add("list_bookmarked_traffic", {"sessionId"},
            [](AppState& state, std::optional<std::string> session_id) -> CommandOutcome {
              auto session = parse_optional_uuid_arg(session_id);
              if (!session) return std::unexpected(session.error());
              return streamed_result(storage::list_bookmarked_events(state.db, *session),
                                     storage::write_traffic_events);
            });

  table.add("set_traffic_tags", {"id", "tags"},
            [](AppState& state, std::string id, args::EntryList<storage::Tag> tags) -> CommandOutcome {
              auto uuid = parse_uuid_arg(id);
              if (!uuid) return std::unexpected(uuid.error());
              return null_result(storage::replace_event_tags(state.db, *uuid, tags));
            }, kQuickWrite);

  table.add("set_traffic_notes", {"id", "notes"},
            [](AppState& state, std::string id, std::optional<std::string> notes) -> CommandOutcome {
              auto uuid = parse_uuid_arg(id);
              if (!uuid) return std::unexpected(uuid.error());
              return null_result(storage::update_event_notes(state.db, *uuid, notes));
            }, kQuickWrite);

  table.add("set_traffic_bookmarked", {"id", "bookmarked"},
            [](AppState& state, std::string id, bool bookmarked) -> CommandOutcome {
              auto uuid = parse_uuid_arg(id);
              if (!uuid) return std::unexpected(uuid.error());
              return null_result(storage::update_event_bookmarked(state.db, *uuid, bookmarked));
            }, kQuickWrite);

  table.add_async("get_metrics_summary", {"sessionId"},
                  [](AppState& state, std::optional<std::string> session_id) -> AsyncCommandOutcome {
                    return metrics_summary(state, std::move(session_id));
                  });

  table.add("is_dev_test_data_enabled", [](AppState& state) -> CommandOutcome {
    return json_result(storage::get_bool_setting(state.db, storage::kDevTestDataEnabledKey),
                       [](bool enabled) { return OrderedJson(enabled); });
  });

  table.add("set_dev_test_data_enabled", {"enabled"}, [](AppState& state, bool enabled) -> CommandOutcome {
    return null_result(storage::set_bool_setting(state.db, storage::kDevTestDataEnabledKey, enabled));
  }, kQuickWrite);

  table.add("generate_dev_test_data", {"sessionId", "count"}, generate_dev_test_data, kLongWork);
}

}  // namespace norvanta::commands
