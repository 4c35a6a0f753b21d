#include "journey/journey_storage.hpp"
#include "journey/journey_summary.hpp"
#include "journey/reconstruction.hpp"
#include "analysis/analytics_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

namespace norvanta::journey {
namespace {

using analysis::testing::AnalyticsDatabase;

class JourneyTest : public ::testing::Test {
 protected:
  Journey create(const std::string& name = "checkout") {
    auto journey = insert_journey(store.db, name);
    EXPECT_TRUE(journey);
    return *journey;
  }
  Journey load(const Uuid& id) {
    auto journey = load_journey(store.db, id);
    EXPECT_TRUE(journey) << journey.error().display();
    return journey.value_or(Journey{});
  }
  Uuid add(const Journey& j, std::optional<std::string> label = std::nullopt, Uuid event = Uuid::random_v4()) {
    auto step = append_journey_step(store.db, j.id, event, label);
    EXPECT_TRUE(step) << step.error().display();
    return step ? step->id : Uuid{};
  }
  // Waits until the clock has moved past `t`, so that a touch shows.
  static void pass(Timestamp t) {
    while (now_utc() <= t) std::this_thread::yield();
  }
  static std::map<Uuid, std::int32_t> positions(const Journey& j) {
    std::map<Uuid, std::int32_t> out;
    for (const auto& s : j.steps) out[s.id] = s.position;
    return out;
  }

  AnalyticsDatabase store;
};

TEST_F(JourneyTest, CreatedEmptyWithEqualTimesAndListedOldestFirst) {
  const Journey first = create("");
  EXPECT_EQ(first.name, "");
  EXPECT_TRUE(first.steps.empty());
  EXPECT_EQ(first.created_at, first.updated_at);
  EXPECT_EQ(to_json_text(journey_json<OrderedJson>(first)).find(R"("steps":[])") != std::string::npos, true);
  pass(first.created_at);
  const Journey second = create("checkout");
  auto all = load_all_journeys(store.db);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, first.id);
  EXPECT_EQ((*all)[1].id, second.id);
}

TEST_F(JourneyTest, UpdatedAtMovesOnStructuralChangesOnly) {
  const Journey j = create();
  pass(j.updated_at);
  const Uuid step = add(j, "login");
  Journey after_add = load(j.id);
  EXPECT_GT(after_add.updated_at, j.updated_at);
  EXPECT_EQ(after_add.created_at, j.created_at);

  pass(after_add.updated_at);
  ASSERT_TRUE(update_journey_step_label(store.db, j.id, step, std::string("")));
  ASSERT_TRUE(update_journey_step_note(store.db, j.id, step, std::string("why")));
  const Journey annotated = load(j.id);
  EXPECT_EQ(annotated.updated_at, after_add.updated_at);
  EXPECT_EQ(annotated.steps[0].label, "");  // empty, not absent
  EXPECT_EQ(annotated.steps[0].note, "why");
  ASSERT_TRUE(update_journey_step_label(store.db, j.id, step, std::nullopt));
  EXPECT_EQ(load(j.id).steps[0].label, std::nullopt);

  for (auto change : {+[](AnalyticsDatabase& s, const Journey& jj, const Uuid&) {
                        return reorder_journey_step_positions(s.db, jj.id, {});
                      },
                      +[](AnalyticsDatabase& s, const Journey& jj, const Uuid&) {
                        auto renamed = rename_journey_row(s.db, jj.id, "renamed");
                        return renamed ? storage::StorageResult<void>() : std::unexpected(renamed.error());
                      },
                      +[](AnalyticsDatabase& s, const Journey& jj, const Uuid& st) {
                        return delete_journey_step(s.db, jj.id, st);
                      }}) {
    const Timestamp before = load(j.id).updated_at;
    pass(before);
    ASSERT_TRUE(change(store, j, step));
    EXPECT_GT(load(j.id).updated_at, before);
  }
}

TEST_F(JourneyTest, PositionsKeepGapsAndStepsOfAnotherJourneyAreNotFound) {
  const Journey j = create();
  const Journey other = create("other");
  const Uuid event = Uuid::random_v4();
  const Uuid a = add(j, std::nullopt, event);
  const Uuid b = add(j, std::nullopt, event);  // the same event twice: two steps
  const Uuid c = add(j);
  ASSERT_TRUE(delete_journey_step(store.db, j.id, b));
  const Uuid d = add(j);
  EXPECT_EQ(positions(load(j.id)), (std::map<Uuid, std::int32_t>{{a, 0}, {c, 2}, {d, 3}}));

  const Timestamp before = load(j.id).updated_at;
  const auto not_found = storage::StorageError::not_found();
  EXPECT_EQ(delete_journey_step(store.db, other.id, a).error(), not_found);
  EXPECT_EQ(update_journey_step_label(store.db, other.id, a, std::string("x")).error(), not_found);
  EXPECT_EQ(update_journey_step_note(store.db, other.id, a, std::string("x")).error(), not_found);
  EXPECT_EQ(append_journey_step(store.db, Uuid::random_v4(), event, std::nullopt).error(), not_found);
  EXPECT_EQ(load(j.id).updated_at, before);
  EXPECT_EQ(load(j.id).steps.size(), 3u);

  for (const Uuid& s : {a, c, d}) ASSERT_TRUE(delete_journey_step(store.db, j.id, s));
  add(j);
  EXPECT_EQ(load(j.id).steps[0].position, 0);
}

TEST_F(JourneyTest, ReorderNeverLeavesTwoStepsAtOnePosition) {
  const Journey j = create();
  const Uuid a = add(j), b = add(j), c = add(j), d = add(j);
  const Journey other = create("other");
  const Uuid foreign = add(other);
  struct Case {
    std::vector<Uuid> order;
    std::map<Uuid, std::int32_t> expected;
  } cases[] = {
      {{c, a}, {{c, 0}, {a, 1}, {b, 2}, {d, 3}}},                 // the others follow in their earlier order
      {{d, c, b, a}, {{d, 0}, {c, 1}, {b, 2}, {a, 3}}},
      {{a, b, a}, {{b, 1}, {a, 2}, {d, 3}, {c, 4}}},              // a repeated id takes its last index
      {{foreign, Uuid::random_v4(), c}, {{c, 2}, {b, 3}, {a, 4}, {d, 5}}},
  };
  for (const auto& step : cases) {
    ASSERT_TRUE(reorder_journey_step_positions(store.db, j.id, step.order));
    EXPECT_EQ(positions(load(j.id)), step.expected);
  }
  EXPECT_EQ(load(other.id).steps.at(0).position, 0);  // another journey's step is untouched
  EXPECT_TRUE(reorder_journey_step_positions(store.db, Uuid::random_v4(), {a}));
  EXPECT_EQ(load_journey(store.db, Uuid::random_v4()).error(), storage::StorageError::not_found());
}

TEST_F(JourneyTest, DeletingAJourneyRemovesItsStepsFromTheFile) {
  const Journey j = create();
  add(j);
  add(j);
  ASSERT_TRUE(delete_journey_row(store.db, j.id));
  EXPECT_EQ(store.count("SELECT COUNT(*) FROM journey_steps"), 0);
  EXPECT_EQ(delete_journey_row(store.db, j.id).error(), storage::StorageError::not_found());
  EXPECT_EQ(rename_journey_row(store.db, j.id, "x").error(), storage::StorageError::not_found());
}

TEST_F(JourneyTest, UnreadableStepsAreLeftOutButAFailingReadFails) {
  const Journey j = create();
  for (int i = 0; i < 40; ++i) add(j);
  store.exec("UPDATE journey_steps SET position = 5000000000 WHERE position = 3");
  store.exec("UPDATE journey_steps SET traffic_event_id = 'nope' WHERE position = 4");
  const Journey loaded = load(j.id);
  EXPECT_EQ(loaded.steps.size(), 39u);
  EXPECT_TRUE(std::any_of(loaded.steps.begin(), loaded.steps.end(), [](auto& s) { return s.traffic_event_id.is_nil(); }));

  store.fail_after(300);
  auto interrupted = load_journey(store.db, j.id);
  auto listed = (store.fail_after(300), load_all_journeys(store.db));
  store.stop_failing();
  EXPECT_FALSE(interrupted) << "a shortened step list was passed off as complete";
  EXPECT_FALSE(listed);
}

TEST_F(JourneyTest, SummaryCountsLoadedEventsAndSkipsGoneOnes) {
  const Uuid session = store.add_session();
  using analysis::testing::Exchange;
  auto event = [&](Exchange e) { return *Uuid::parse(store.add(session, e)); };
  const Uuid first = event({.host = "a.test", .timestamp = "2024-05-01T10:00:00+00:00", .total_ms = 100, .size = 10});
  const Uuid second = event({.host = "A.test", .timestamp = "2024-05-01T10:00:00.050+00:00", .status = 500,
                             .total_ms = 200.6, .size = 5, .error_state = "HTTP_ERROR"});
  const Uuid pending = event({.host = "b.test", .timestamp = "2024-05-01T11:00:00+00:00", .status = std::nullopt,
                              .error_state = "TRANSPORT_FAILURE"});
  const Journey j = create();
  for (const Uuid& e : {first, second, Uuid::random_v4(), pending, first}) add(j, std::nullopt, e);

  auto summary = compute_journey_summary(store.db, load(j.id), {200.6, 0, 400});
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->request_count, 4u);  // the gone event counts nowhere; `first` twice
  EXPECT_EQ(summary->error_count, 2u);
  EXPECT_EQ(summary->slow_count, 1u);  // exactly slow_ms
  EXPECT_EQ(summary->total_transferred_bytes, 25u);
  EXPECT_EQ(summary->total_duration_ms, 251.0);  // 50 + round(200.6)
  EXPECT_EQ(summary->hosts_involved, (std::vector<std::string>{"a.test", "A.test", "b.test"}));

  struct Rounding {
    double total_ms;
    std::optional<double> expected;
  } roundings[] = {{123.4, 123.0}, {123.5, 124.0}};
  for (const auto& r : roundings) {
    const Journey single = create();
    add(single, std::nullopt, event({.total_ms = r.total_ms}));
    auto s = compute_journey_summary(store.db, load(single.id), {});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->total_duration_ms, r.expected);
  }
  auto empty = compute_journey_summary(store.db, create(), {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(to_json_text(journey_summary_json<OrderedJson>(*empty)),
            R"({"journey_id":")" + empty->journey_id.to_string() +
                R"(","total_duration_ms":null,"request_count":0,"error_count":0,"slow_count":0,"total_transferred_bytes":0,"hosts_involved":[]})");
}

TEST(EstimatedJourney, LabelsBoundariesInTimeOrder) {
  const Timestamp base = *parse_time("2024-05-01T10:00:00Z");
  auto row = [&](std::string host, std::chrono::milliseconds at) {
    return ReconstructionRow{Uuid::random_v4(), "GET", "https://" + host + "/", host, base + at};
  };
  using std::chrono::milliseconds;
  struct Case {
    std::vector<ReconstructionRow> rows;
    std::uint32_t max_gap;
    std::vector<std::string> reasons;
  } cases[] = {
      {{}, 5, {}},
      {{row("a", milliseconds(0)), row("a", milliseconds(1500)), row("a", milliseconds(2500))},
       0,
       {"Sequence start", "Time gap of 1s since previous request", "Continuation"}},
      {{row("a", milliseconds(0)), row("b", milliseconds(30500))}, 30, {"Sequence start", "Time gap of 30s since previous request"}},
      {{row("a", milliseconds(0)), row("b", milliseconds(30000))}, 30, {"Sequence start", "Host changed from a to b"}},
      {{row("x", milliseconds(0)), row("X", milliseconds(0))}, 1, {"Sequence start", "Host changed from x to X"}},
      {{row("late", milliseconds(9000)), row("early", milliseconds(0))}, 60, {"Sequence start", "Host changed from early to late"}},
  };
  for (const auto& c : cases) {
    const EstimatedJourney journey = estimate_journey(c.rows, c.max_gap);
    std::vector<std::string> reasons;
    for (const auto& step : journey.steps) reasons.push_back(step.boundary_reason);
    EXPECT_EQ(reasons, c.reasons);
    // Every estimate says what it is, in words for the user rather than for whoever shows it.
    EXPECT_TRUE(journey.note.starts_with("Estimated Journey")) << journey.note;
    EXPECT_EQ(journey.note.find("label any"), std::string::npos) << journey.note;
  }
}

}  // namespace
}  // namespace norvanta::journey

namespace norvanta::journey {
namespace {

std::vector<std::string> keys_of(const OrderedJson& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(JourneyRecordWriters, WriteTheDeclaredKeyOrder) {
  const Journey journey{Uuid{}, "j", {JourneyStep{}}, Timestamp{}, Timestamp{}};
  const OrderedJson written = journey_json<OrderedJson>(journey);
  EXPECT_EQ(keys_of(written), (std::vector<std::string>{"id", "name", "steps", "created_at", "updated_at"}));
  EXPECT_EQ(keys_of(written["steps"][0]), (std::vector<std::string>{"id", "traffic_event_id", "label", "note", "position"}));
  EXPECT_EQ(written["created_at"], "1970-01-01T00:00:00Z");
  const OrderedJson estimated = estimated_journey_json<OrderedJson>({{EstimatedJourneyStep{}}, "n"});
  EXPECT_EQ(keys_of(estimated), (std::vector<std::string>{"steps", "note"}));
  EXPECT_EQ(keys_of(estimated["steps"][0]),
            (std::vector<std::string>{"traffic_event_id", "method", "url", "host", "timestamp", "boundary_reason"}));
}

}  // namespace
}  // namespace norvanta::journey
