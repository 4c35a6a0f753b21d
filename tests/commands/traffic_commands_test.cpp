#include "command_fixture.hpp"
#include "storage/body_text_fixture.hpp"
#include "storage/traffic_json.hpp"
#include "storage/traffic_loader.hpp"
#include "storage/traffic_persistence.hpp"
#include "storage/traffic_test_db.hpp"
#include "support/digest.hpp"

#include <zlib.h>

namespace norvanta::commands {
namespace {

// The traffic commands on the bridge road through the real command table on a real database.
class TrafficCommandsTest : public testing::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    session_ = new_session();
  }

  void generate(int count) {
    ok("set_dev_test_data_enabled", {{"enabled", true}});
    EXPECT_EQ(ok("generate_dev_test_data", {{"sessionId", session_}, {"count", count}}), nullptr);
  }

  Json query(Json fields) {
    Json args = {{"filter_text", ""}, {"sort_field", "timestamp"}, {"sort_direction", "desc"}, {"offset", 0},
                 {"limit", 100}};
    for (auto& [key, value] : fields.items()) args[key] = value;
    return ok("list_traffic_events", {{"args", args}});
  }

  std::string session_;
};

const CommandError kNotAUuid{"That request or session could not be found.", "invalid UUID: nope"};
const CommandError kNotFound{"Unable to load traffic history.", "not found"};
const CommandError kDisabled{"Development test data is disabled.",
                             "Enable it in Settings → Storage before generating synthetic traffic."};

TEST_F(TrafficCommandsTest, DevDataNeedsTheSwitchAWellFormedIdAndAnExistingSession) {
  EXPECT_EQ(ok("is_dev_test_data_enabled"), false);
  EXPECT_EQ(failure("generate_dev_test_data", {{"sessionId", "nope"}, {"count", 5}}), kDisabled);
  ok("set_dev_test_data_enabled", {{"enabled", true}});
  EXPECT_EQ(ok("is_dev_test_data_enabled"), true);
  EXPECT_EQ(failure("generate_dev_test_data", {{"sessionId", "nope"}, {"count", 5}}), kNotAUuid);
  EXPECT_EQ(failure("generate_dev_test_data", {{"sessionId", Uuid::random_v4().to_string()}, {"count", 5}}),
            kNotFound);
  EXPECT_EQ(ok("get_session", {{"id", session_}})["metadata"]["request_count"], 0);

  EXPECT_EQ(refusal("generate_dev_test_data", {{"sessionId", session_}, {"count", -1}}),
            "invalid value: integer `-1`, expected u32");
  generate(20);
  const Json metadata = ok("get_session", {{"id", session_}})["metadata"];
  EXPECT_EQ(metadata["request_count"], 20);
  EXPECT_EQ(metadata["error_count"], 10);
  EXPECT_EQ(metadata["size_bytes"], 190);
  EXPECT_EQ(metadata["error_state"], "HAS_ERRORS");
  ok("set_dev_test_data_enabled", {{"enabled", false}});
  EXPECT_EQ(ok("is_dev_test_data_enabled"), false);
}

// Exchanges the store refuses, as a full disk refuses them: the command answers its error, naming
// how many were lost and the store's reason, and the session counts only those kept.
TEST_F(TrafficCommandsTest, DevDataTheStoreRefusesIsAnError) {
  ok("set_dev_test_data_enabled", {{"enabled", true}});
  struct Case {
    std::string refused_urls;  // a LIKE pattern
    std::uint64_t kept;
    std::string lost;
  };
  const std::vector<Case> cases = {
      {"%seq=1", 2, "1 of 3 exchanges were not stored"},
      {"%", 0, "3 of 3 exchanges were not stored"},
  };
  for (const auto& c : cases) {
    const std::string session = new_session(c.refused_urls);
    ASSERT_TRUE(state_->db.lock()->execute("CREATE TRIGGER refuse BEFORE INSERT ON requests WHEN NEW.url LIKE '" +
                                          c.refused_urls + "' BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
    const CommandError error = failure("generate_dev_test_data", {{"sessionId", session}, {"count", 3}});
    EXPECT_EQ(error.message, "The development test data could not be stored.") << c.refused_urls;
    EXPECT_TRUE(error.technical_detail.starts_with(c.lost + "; the last failure: Norvanta: failed to persist traffic event "))
        << error.technical_detail;
    EXPECT_TRUE(error.technical_detail.ends_with(": database error: database or disk is full")) << error.technical_detail;
    EXPECT_EQ(ok("get_session", {{"id", session}})["metadata"]["request_count"], c.kept) << c.refused_urls;
    ASSERT_TRUE(state_->db.lock()->execute("DROP TRIGGER refuse"));
  }
  // Stored whole, the same call answers null.
  EXPECT_EQ(ok("generate_dev_test_data", {{"sessionId", session_}, {"count", 3}}), nullptr);
}

TEST_F(TrafficCommandsTest, ListingReadsItsArgumentRecordOnBothForms) {
  generate(20);
  EXPECT_EQ(query({})["total"], 20);
  EXPECT_EQ(query({{"filter_text", "status:404"}, {"session_id", session_}})["total"], 2);
  EXPECT_EQ(query({{"filter_text", "type:json method:delete"}, {"limit", 0}})["events"].size(), 1u);
  EXPECT_EQ(query({{"session_id", nullptr}, {"body_search_text", ""}})["total"], 20);
  EXPECT_EQ(query({{"body_search_text", "\"seq\":1"}})["total"], 11);  // 1 and 10..19

  const Json ascending = query({{"sort_field", "status"}, {"sort_direction", "ASC"}});
  EXPECT_EQ(ascending["events"][0]["response"]["status_code"], 200);
  const Json ignored_sort = query({{"sort_field", "Status"}, {"sort_direction", "ascending"}});
  EXPECT_EQ(ignored_sort["events"][0]["request"]["url"], "https://api.norvanta-dev.test/api/orders?seq=19");

  const Json six = ok("list_traffic_events", {{"args", {nullptr, "", "timestamp", "desc", 0, 200}}});
  EXPECT_EQ(six["total"], 20);

  const struct {
    Json args;
    std::string refusal;
  } refusals[] = {
      {Json::array({nullptr, "", "timestamp", "desc", 0}),
       "invalid length 5, expected struct TrafficQueryArgs with 7 elements"},
      {{{"sort_field", "x"}, {"sort_direction", "x"}, {"offset", 0}, {"limit", 1}}, "missing field `filter_text`"},
      {{{"filter_text", ""}, {"sort_field", "x"}, {"sort_direction", "x"}, {"offset", -1}, {"limit", 1}},
       "invalid value: integer `-1`, expected u64"},
      {"args", "invalid type: string \"args\", expected struct TrafficQueryArgs"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(refusal("list_traffic_events", {{"args", r.args}}), r.refusal);
  }
  Json bad_session = {{"filter_text", ""}, {"sort_field", "x"}, {"sort_direction", "x"}, {"offset", 0},
                      {"limit", 1}, {"session_id", ""}};
  EXPECT_EQ(failure("list_traffic_events", {{"args", bad_session}}).message,
            "That request or session could not be found.");
}

// A body sent with a content coding comes with its decoded form beside the stored bytes, in the
// event and in a body load; one that does not decode comes with the reason.
TEST_F(TrafficCommandsTest, CodedBodiesCarryTheirDecodedForm) {
  const std::string json = R"({"coded":true})";
  storage::Bytes wire(compressBound(json.size()));
  uLongf size = wire.size();
  ASSERT_EQ(compress2(wire.data(), &size, reinterpret_cast<const Bytef*>(json.data()), json.size(), 6), Z_OK);
  wire.resize(size);
  storage::TrafficEvent event = storage::testing::make_event(*Uuid::parse(session_));
  event.request.headers = {{"Content-Encoding", "gzip"}};
  event.request.body = storage::Body::loaded(std::string_view("plain"));
  event.response->headers = {{"Content-Encoding", "deflate"}};
  event.response->body = storage::Body::loaded(wire);
  ASSERT_TRUE(storage::save_traffic_event(state_->db, event));
  const std::string id = event.id.to_string();

  Json stored_bytes = Json::array();
  for (auto byte : wire) stored_bytes.push_back(byte);
  Json json_bytes = Json::array();
  for (char c : json) json_bytes.push_back(static_cast<unsigned char>(c));
  const Json response_body = {{"kind", "LOADED"},
                              {"bytes", stored_bytes},
                              {"size_bytes", wire.size()},
                              {"decoded", {{"encoding", "deflate"}, {"bytes", json_bytes}, {"size_bytes", json.size()}}}};
  const Json request_body = {{"kind", "LOADED"},
                             {"bytes", {112, 108, 97, 105, 110}},
                             {"size_bytes", 5},
                             {"decoded", {{"encoding", "gzip"}, {"error", "Invalid gzip data: incorrect header check."}}}};
  const Json loaded = ok("get_traffic_event", {{"id", id}});
  EXPECT_EQ(loaded["response"]["body"], response_body);
  EXPECT_EQ(loaded["request"]["body"], request_body);
  EXPECT_EQ(ok("load_traffic_body", {{"id", id}, {"part", "response"}}), response_body);
  EXPECT_EQ(ok("load_traffic_body", {{"id", id}, {"part", "request"}}), request_body);
  // The desktop road writes "decoded" after the stored body's own members.
  const OrderedJson ordered = {{"kind", "LOADED"},
                               {"bytes", stored_bytes},
                               {"size_bytes", wire.size()},
                               {"decoded", {{"encoding", "deflate"}, {"bytes", json_bytes}, {"size_bytes", json.size()}}}};
  EXPECT_EQ(desktop_text("load_traffic_body", {{"id", id}, {"part", "response"}}), to_json_text(ordered));
  EXPECT_NE(desktop_text("get_traffic_event", {{"id", id}}).find(to_json_text(ordered)), std::string::npos);
}

TEST_F(TrafficCommandsTest, EventAndBodiesByAnyIdForm) {
  generate(1);
  const Json row = query({})["events"][0];
  std::string id = row["id"];
  EXPECT_EQ(row["response"]["body"], Json({{"kind", "DEFERRED"}, {"size_bytes", 9}}));
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Json event = ok("get_traffic_event", {{"id", "{" + upper + "}"}});
  EXPECT_EQ(event["id"], id);
  const Json body = {{"kind", "LOADED"}, {"bytes", {123, 34, 115, 101, 113, 34, 58, 48, 125}}, {"size_bytes", 9}};
  EXPECT_EQ(event["response"]["body"], body);
  EXPECT_EQ(ok("load_traffic_body", {{"id", id}, {"part", "RESPONSE"}}), body);
  EXPECT_EQ(ok("load_traffic_body", {{"id", id}, {"part", "responses"}}), Json({{"kind", "EMPTY"}}));
  EXPECT_EQ(failure("get_traffic_event", {{"id", Uuid::random_v4().to_string()}}), kNotFound);
  EXPECT_EQ(failure("load_traffic_body", {{"id", "nope"}, {"part", "request"}}), kNotAUuid);
}

// A stored event and its response body answer on both roads with the writer's exact text, up to a
// 10 MiB body: the body as pinned from the value-tree encoder, the event as the writer gives the
// stored event (its own storage round trip is not what is pinned here).
TEST_F(TrafficCommandsTest, BodiesKeepTheirExactTextOnBothRoads) {
  using norvanta::testing::sha256_hex;
  auto text_of = [](KeyOrder order, const storage::TrafficEvent& event) {
    return json_text_of(order, [&](JsonWriter& w) { storage::write_traffic_event(w, event); });
  };
  auto bodies = storage::testing::pinned_bodies();
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const auto& row = storage::testing::kPinnedTexts[i];
    storage::TrafficEvent event = storage::testing::pinned_event(bodies[i].second);
    event.session_id = *Uuid::parse(session_);
    ASSERT_TRUE(storage::save_traffic_event(state_->db, event)) << row.name;  // the same id: replaced each row
    auto stored = storage::load_traffic_event(state_->db, event.id);
    ASSERT_TRUE(stored) << row.name;
    const Json args = {{"id", event.id.to_string()}};
    const Json body_args = {{"id", event.id.to_string()}, {"part", "response"}};
    EXPECT_EQ(ok_text("get_traffic_event", args), text_of(KeyOrder::Sorted, *stored)) << row.name;
    EXPECT_EQ(desktop_text("get_traffic_event", args), text_of(KeyOrder::Declared, *stored)) << row.name;
    EXPECT_EQ(sha256_hex(ok_text("load_traffic_body", body_args)), row.body_sorted) << row.name;
    EXPECT_EQ(sha256_hex(desktop_text("load_traffic_body", body_args)), row.body_ordered) << row.name;
  }
}

TEST_F(TrafficCommandsTest, TagsNotesAndBookmarks) {
  generate(3);
  const Json events = query({})["events"];
  const std::string id = events[0]["id"];
  const std::string other = events[1]["id"];

  ok("set_traffic_tags", {{"id", id}, {"tags", {{{"name", "login"}, {"color", "red"}, {"note", 1}},
                                                   Json::array({"slow", nullptr}),
                                                   {{"name", "login"}, {"color", "blue"}}}}});
  EXPECT_EQ(ok("get_traffic_event", {{"id", id}})["tags"].size(), 2u);
  const struct {
    Json tag;
    std::string refusal;
  } refusals[] = {
      {{{"Name", "x"}}, "missing field `name`"},
      {Json::array({"login"}), "invalid length 1, expected struct Tag with 2 elements"},
      {Json::array({"a", "b", "c"}), "invalid length 3, expected fewer elements in array"},
      {{{"name", "login"}, {"color", 3}}, "invalid type: integer `3`, expected a string"},
      {"login", "invalid type: string \"login\", expected struct Tag"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(refusal("set_traffic_tags", {{"id", id}, {"tags", Json::array({r.tag})}}), r.refusal);
  }
  EXPECT_EQ(failure("set_traffic_tags", {{"id", Uuid::random_v4().to_string()}, {"tags", {{{"name", "x"}}}}})
                .technical_detail,
            "database error: FOREIGN KEY constraint failed");

  ok("set_traffic_notes", {{"id", id}, {"notes", "look"}});
  EXPECT_EQ(ok("get_traffic_event", {{"id", id}})["notes"], "look");
  ok("set_traffic_notes", {{"id", id}});
  EXPECT_EQ(ok("get_traffic_event", {{"id", id}})["notes"], nullptr);
  EXPECT_EQ(failure("set_traffic_notes", {{"id", Uuid::random_v4().to_string()}, {"notes", "x"}}), kNotFound);

  ok("set_traffic_bookmarked", {{"id", other}, {"bookmarked", true}});
  ok("set_traffic_bookmarked", {{"id", id}, {"bookmarked", true}});
  const Json bookmarked = ok("list_bookmarked_traffic", {{"sessionId", session_}});
  ASSERT_EQ(bookmarked.size(), 2u);
  EXPECT_EQ(bookmarked[0]["id"], id);  // newest first
  EXPECT_EQ(ok("list_bookmarked_traffic", {{"sessionId", nullptr}}).size(), 2u);
  EXPECT_EQ(ok("list_bookmarked_traffic", {{"sessionId", Uuid::random_v4().to_string()}}), Json::array());
  EXPECT_EQ(failure("set_traffic_bookmarked", {{"id", "nope"}, {"bookmarked", true}}), kNotAUuid);
}

TEST_F(TrafficCommandsTest, MetricsSummary) {
  generate(20);
  const Json metrics = ok("get_metrics_summary", {{"sessionId", session_}});
  EXPECT_EQ(metrics["total_requests"], 20);
  EXPECT_EQ(metrics["error_count"], 10);
  EXPECT_EQ(metrics["transferred_bytes"], 190);
  EXPECT_EQ(ok("get_metrics_summary", {{"sessionId", Uuid::random_v4().to_string()}})["p50_ms"], nullptr);
  EXPECT_EQ(failure("get_metrics_summary", {{"sessionId", "nope"}}), kNotAUuid);
}

}  // namespace
}  // namespace norvanta::commands
