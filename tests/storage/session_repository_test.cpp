#include "storage/session_repository.hpp"

#include "traffic_test_db.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace norvanta::storage {
namespace {

using testing::TrafficDatabase;

class SessionRepositoryTest : public ::testing::Test {
 protected:
  NetworkSession insert(std::string_view name) {
    auto session = insert_session(data_.db, name);
    EXPECT_TRUE(session.has_value());
    return session.value_or(NetworkSession{});
  }

  // An event row of the session with a request header and cookie and a response header.
  Uuid add_event(const Uuid& session, std::string_view created_at) {
    const Uuid id = Uuid::random_v4();
    data_.exec("INSERT INTO traffic_events (id, session_id, protocol, created_at) VALUES (?1, ?2, 'HTTP1', ?3)",
               [&](Statement& s) {
                 s.bind(1, id.to_string());
                 s.bind(2, session.to_string());
                 s.bind(3, created_at);
               });
    for (const char* owner : {"REQUEST", "RESPONSE"}) {
      data_.exec("INSERT INTO headers (owner_type, owner_id, name, value, ordinal) VALUES (?1, ?2, 'h', 'v', 0)",
                 [&](Statement& s) {
                   s.bind(1, owner);
                   s.bind(2, id.to_string());
                 });
    }
    data_.exec("INSERT INTO cookies (owner_type, owner_id, name, value) VALUES ('REQUEST', ?1, 'c', 'v')",
               [&](Statement& s) { s.bind(1, id.to_string()); });
    return id;
  }

  std::int64_t rows_owned_by(const Uuid& event) {
    const std::string id = event.to_string();
    return data_.count("SELECT COUNT(*) FROM headers WHERE owner_id = '" + id + "'") +
           data_.count("SELECT COUNT(*) FROM cookies WHERE owner_id = '" + id + "'");
  }

  static std::vector<std::string> names(const std::vector<NetworkSession>& sessions) {
    std::vector<std::string> out;
    for (const auto& s : sessions) out.push_back(s.metadata.name);
    return out;
  }

  TrafficDatabase data_;
};

TEST_F(SessionRepositoryTest, ANewSessionReadsBackEmpty) {
  const NetworkSession created = insert("");
  EXPECT_FALSE(created.id.is_nil());
  EXPECT_EQ(created.metadata.created, created.metadata.updated);
  const NetworkSession found = find_session(data_.db, created.id).value();
  EXPECT_EQ(found.metadata.name, "");
  // Stored times keep nanoseconds, so the record reads back unchanged.
  EXPECT_EQ(found, created);
  EXPECT_EQ(to_json_text(network_session_json<OrderedJson>(found)),
            R"({"id":")" + created.id.to_string() + R"(","metadata":{"name":"","created":")" +
                format_time_json(created.metadata.created) + R"(","updated":")" +
                format_time_json(created.metadata.created) +
                R"(","request_count":0,"size_bytes":0,"error_count":0,"error_state":"NONE"},"traffic_event_ids":[],"tags":[],"source":null})");
  EXPECT_EQ(data_.count("SELECT COUNT(*) FROM sessions WHERE format = 'NATIVE' AND storage_key = id"), 1);
}

TEST_F(SessionRepositoryTest, FindListsEventsOldestFirstWithTheSessionTags) {
  const NetworkSession session = insert("s");
  const Uuid late = add_event(session.id, "2025-03-01T10:00:00+00:00");
  const Uuid early = add_event(session.id, "2025-03-01T09:00:00+00:00");
  data_.exec("INSERT INTO tags (name, color) VALUES ('red', '#f00'), ('plain', NULL)");
  data_.exec("INSERT INTO session_tags (session_id, tag_id) SELECT ?1, id FROM tags", [&](Statement& s) {
    s.bind(1, session.id.to_string());
  });
  const NetworkSession found = find_session(data_.db, session.id).value();
  EXPECT_EQ(found.traffic_event_ids, (std::vector<Uuid>{early, late}));
  const std::set<std::string> tags = {found.tags.at(0).name, found.tags.at(1).name};
  EXPECT_EQ(tags, (std::set<std::string>{"red", "plain"}));
  for (const auto& tag : found.tags) EXPECT_EQ(tag.color.has_value(), tag.name == "red");

  EXPECT_EQ(find_session(data_.db, Uuid::random_v4()).error(), StorageError::not_found());
}

TEST_F(SessionRepositoryTest, ListsMostRecentlyUpdatedFirstAndSkipsUnreadableRows) {
  const NetworkSession first = insert("first");
  insert("second");
  ASSERT_TRUE(update_session_name(data_.db, first.id, "first renamed").has_value());
  // Rows whose name is not text or whose count is not an integer cannot be read; one with a bad id
  // or bad times still can.
  data_.exec(
      "INSERT INTO sessions (id, name, created, updated, storage_key) VALUES ('bad-name', X'35', "
      "'2020-01-01T00:00:00Z', '2999-01-01T00:00:00Z', 'x')");
  data_.exec(
      "INSERT INTO sessions (id, name, created, updated, request_count, storage_key) VALUES ('bad-count', 'n', "
      "'2020-01-01T00:00:00Z', '2999-01-01T00:00:00Z', 'many', 'z')");
  data_.exec(
      "INSERT INTO sessions (id, name, created, updated, storage_key) VALUES ('not-a-uuid', 'odd', 'yesterday', "
      "'1990-01-01T00:00:00Z', 'y')");
  const Timestamp before = now_utc();
  const auto listed = list_all_sessions(data_.db).value();
  EXPECT_EQ(names(listed), (std::vector<std::string>{"first renamed", "second", "odd"}));
  EXPECT_TRUE(listed.back().id.is_nil());
  EXPECT_GE(listed.back().metadata.created, before);  // an unreadable time reads as the time of reading
  for (const auto& s : listed) EXPECT_TRUE(s.traffic_event_ids.empty() && s.tags.empty());
}

TEST_F(SessionRepositoryTest, SearchMatchesALiteralSubstringWithoutCase) {
  for (const char* name : {"50% off", "500 items", "a_b", "axb", "Capital", "back\\slash"}) insert(name);
  struct Case {
    const char* query;
    std::set<std::string> found;
  };
  const Case cases[] = {
      {"50%", {"50% off"}},
      {"a_b", {"a_b"}},
      {"CAPITAL", {"Capital"}},
      {"ta", {"Capital"}},
      {"", {"50% off", "500 items", "a_b", "axb", "Capital", "back\\slash"}},
      {"zzz", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto found = names(search_sessions_by_name(data_.db, c.query).value());
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), c.found);
  }
}

TEST_F(SessionRepositoryTest, RenamingAndWritingCountersTouchOnlyThatSession) {
  const NetworkSession session = insert("old");
  const NetworkSession other = insert("other");
  ASSERT_TRUE(update_session_name(data_.db, session.id, "new").has_value());
  const NetworkSession renamed = find_session(data_.db, session.id).value();
  EXPECT_EQ(renamed.metadata.name, "new");
  EXPECT_GE(renamed.metadata.updated, session.metadata.updated);

  NetworkSession counted = renamed;
  counted.metadata.request_count = 10;
  counted.metadata.size_bytes = 1u << 20;
  counted.metadata.error_count = 1;
  counted.metadata.error_state = SessionErrorState::HasErrors;
  ASSERT_TRUE(update_session_metadata(data_.db, session.id, counted).has_value());
  EXPECT_EQ(find_session(data_.db, session.id).value().metadata, counted.metadata);
  EXPECT_EQ(find_session(data_.db, other.id).value(), other);

  const Uuid missing = Uuid::random_v4();
  EXPECT_EQ(update_session_name(data_.db, missing, "x").error(), StorageError::not_found());
  EXPECT_EQ(update_session_metadata(data_.db, missing, counted).error(), StorageError::not_found());
}

TEST_F(SessionRepositoryTest, DeletingASessionRemovesItsTrafficWithHeadersAndCookies) {
  const NetworkSession doomed = insert("doomed");
  const NetworkSession kept = insert("kept");
  const Uuid doomed_event = add_event(doomed.id, "2025-03-01T09:00:00+00:00");
  const Uuid kept_event = add_event(kept.id, "2025-03-01T09:00:00+00:00");

  ASSERT_TRUE(delete_session_by_id(data_.db, doomed.id).has_value());
  EXPECT_EQ(find_session(data_.db, doomed.id).error(), StorageError::not_found());
  EXPECT_EQ(data_.count("SELECT COUNT(*) FROM traffic_events"), 1);
  EXPECT_EQ(rows_owned_by(doomed_event), 0);
  EXPECT_EQ(rows_owned_by(kept_event), 3);
  EXPECT_EQ(delete_session_by_id(data_.db, doomed.id).error(), StorageError::not_found());
}

TEST_F(SessionRepositoryTest, DeletingAllSessionsKeepsTheTags) {
  const NetworkSession a = insert("a");
  const NetworkSession b = insert("b");
  add_event(a.id, "2025-03-01T09:00:00+00:00");
  add_event(b.id, "2025-03-01T09:00:00+00:00");
  data_.exec("INSERT INTO tags (name) VALUES ('kept')");
  ASSERT_TRUE(delete_all_sessions(data_.db).has_value());
  EXPECT_TRUE(list_all_sessions(data_.db).value().empty());
  EXPECT_EQ(data_.count("SELECT COUNT(*) FROM traffic_events"), 0);
  EXPECT_EQ(data_.count("SELECT COUNT(*) FROM headers") + data_.count("SELECT COUNT(*) FROM cookies"), 0);
  EXPECT_EQ(data_.count("SELECT COUNT(*) FROM tags"), 1);
  EXPECT_TRUE(delete_all_sessions(data_.db).has_value());  // an empty store is no failure
}

}  // namespace
}  // namespace norvanta::storage
