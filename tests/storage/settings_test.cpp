#include "storage/settings.hpp"

#include "storage/migrations.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace norvanta::storage {
namespace {

constexpr MetricThresholds kDefaults{};

class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() : db_(open_migrated()) {}

  std::unique_ptr<Connection> open_migrated() {
    auto conn = Connection::open(dir_.path() / "norvanta.sqlite3");
    if (!conn) throw std::runtime_error(conn.error());
    if (!run_migrations(**conn)) throw std::runtime_error("migrations failed");
    return std::move(*conn);
  }

  std::int64_t row_count() {
    auto conn = db_.lock();
    auto stmt = conn->prepare("SELECT count(*) FROM settings");
    EXPECT_TRUE(stmt && stmt->step().value_or(false));
    return stmt->column_int64(0);
  }

  testing::TempDir dir_;
  SharedDatabase db_;
};

TEST_F(SettingsTest, NewDatabaseGivesTheDefaults) {
  EXPECT_EQ(get_bool_setting(db_, kHttpsInspectionEnabledKey), false);
  EXPECT_EQ(get_bool_setting(db_, kDevTestDataEnabledKey), false);
  EXPECT_EQ(load_metric_thresholds(db_), kDefaults);
  EXPECT_EQ(get_setting(db_, kComposerHistoryLimitKey), std::nullopt);
  EXPECT_EQ(load_composer_history_limit(db_), 500u);
  EXPECT_EQ(get_setting(db_, ui_layout_key("traffic")), std::nullopt);
  EXPECT_EQ(row_count(), 0);
}

TEST_F(SettingsTest, FlagReadsTrueOnlyForExactlyTrue) {
  const struct {
    const char* stored;
    bool flag;
  } cases[] = {
      {"true", true}, {"false", false}, {"TRUE", false}, {"True", false}, {"1", false},
      {" true", false}, {"true ", false}, {"", false}, {"yes", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(set_setting(db_, "flag", c.stored).has_value());
    EXPECT_EQ(get_bool_setting(db_, "flag"), c.flag) << '"' << c.stored << '"';
  }
}

TEST_F(SettingsTest, FlagRoundTripsAndKeepsOneRow) {
  for (bool value : {true, false, true, true}) {
    ASSERT_TRUE(set_bool_setting(db_, kHttpsInspectionEnabledKey, value).has_value());
    EXPECT_EQ(get_bool_setting(db_, kHttpsInspectionEnabledKey), value);
    EXPECT_EQ(get_setting(db_, kHttpsInspectionEnabledKey), value ? "true" : "false");
  }
  EXPECT_EQ(row_count(), 1);
}

TEST_F(SettingsTest, ValuesAreStoredVerbatim) {
  const std::string layout_key = "traffic list: left pane";
  const std::string value = "{\"w\": 320}\n'; DROP TABLE settings; --";
  ASSERT_TRUE(set_setting(db_, ui_layout_key(layout_key), value).has_value());
  EXPECT_EQ(get_setting(db_, "ui_layout:traffic list: left pane"), value);
  ASSERT_TRUE(set_setting(db_, ui_layout_key(layout_key), "").has_value());
  EXPECT_EQ(get_setting(db_, ui_layout_key(layout_key)), "");
  EXPECT_EQ(row_count(), 1);
}

TEST_F(SettingsTest, ThresholdsRoundTripAndOverwrite) {
  const MetricThresholds values[] = {
      {2500.0, 5000000, 500},
      {0.0, 0, 100},
      {0.25, std::numeric_limits<std::uint64_t>::max(), 65535},
  };
  for (const auto& thresholds : values) {
    ASSERT_TRUE(save_metric_thresholds(db_, thresholds).has_value());
    EXPECT_EQ(load_metric_thresholds(db_), thresholds);
  }
  EXPECT_EQ(get_setting(db_, kMetricThresholdsKey),
            R"({"slow_ms":0.25,"large_bytes":18446744073709551615,"error_status_min":65535})");
  EXPECT_EQ(row_count(), 1);
}

TEST_F(SettingsTest, UnreadableStoredThresholdsGiveAllDefaults) {
  const char* stored[] = {
      R"({"slow_ms":2500.0,"large_bytes":5000000})",
      R"({"slow_ms":2500.0,"large_bytes":5000000,"error_status_min":70000})",
      R"({"slow_ms":2500.0,"large_bytes":1.5,"error_status_min":500})",
      R"({"slow_ms":2500.0,"large_bytes":5000000,"error_status_min":500} trailing)",
      "",
      "not json",
  };
  for (const char* text : stored) {
    ASSERT_TRUE(set_setting(db_, kMetricThresholdsKey, text).has_value());
    EXPECT_EQ(load_metric_thresholds(db_), kDefaults) << text;
  }
  ASSERT_TRUE(set_setting(db_, kMetricThresholdsKey,
                          R"({"other":1,"slow_ms":2500,"large_bytes":5000000,"error_status_min":500})")
                  .has_value());
  EXPECT_EQ(load_metric_thresholds(db_), (MetricThresholds{2500.0, 5000000, 500}));
  ASSERT_TRUE(set_setting(db_, kMetricThresholdsKey, "[1500,2048,500]").has_value());
  EXPECT_EQ(load_metric_thresholds(db_), (MetricThresholds{1500.0, 2048, 500}));
}

TEST_F(SettingsTest, ComposerHistoryLimitReading) {
  const struct {
    std::optional<std::string> stored;
    std::uint64_t limit;
  } cases[] = {
      {std::nullopt, 500},
      {"20", 20},
      {"+20", 20},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", 500},
      {"", 500},
      {"+", 500},
      {"-", 500},
      {"-5", 500},
      {"++5", 500},
      {" 5", 500},
      {"5 ", 500},
      {"5a", 500},
      {"1e3", 500},
      {"0x10", 500},
  };
  for (const auto& c : cases)
    EXPECT_EQ(composer_history_limit_from_setting(c.stored), c.limit) << c.stored.value_or("<absent>");

  ASSERT_TRUE(set_setting(db_, kComposerHistoryLimitKey, "+42").has_value());
  EXPECT_EQ(load_composer_history_limit(db_), 42u);
}

TEST(SettingsFailure, StatementFailureIsADatabaseError) {
  testing::TempDir dir;
  auto conn = Connection::open(dir.path() / "empty.sqlite3");
  ASSERT_TRUE(conn.has_value());
  SharedDatabase db(std::move(*conn));  // no migrations: there is no settings table
  const StorageError expected = StorageError::database("no such table: settings");
  EXPECT_EQ(get_setting(db, "k").error(), expected);
  EXPECT_EQ(set_setting(db, "k", "v").error(), expected);
  EXPECT_EQ(get_bool_setting(db, "k").error(), expected);
  EXPECT_EQ(set_bool_setting(db, "k", true).error(), expected);
  EXPECT_EQ(load_metric_thresholds(db).error(), expected);
  EXPECT_EQ(save_metric_thresholds(db, kDefaults).error(), expected);
  EXPECT_EQ(load_composer_history_limit(db).error(), expected);
}

TEST(MetricThresholdsJson, WriterIsCompactInFieldOrder) {
  EXPECT_EQ(metric_thresholds_to_json_text(kDefaults),
            R"({"slow_ms":1000.0,"large_bytes":1048576,"error_status_min":400})");
  EXPECT_EQ(metric_thresholds_to_json_text({2500.0, 5000000, 500}),
            R"({"slow_ms":2500.0,"large_bytes":5000000,"error_status_min":500})");
  EXPECT_EQ(to_json_text(metric_thresholds_to_json<Json>({0.5, 1, 2})),
            R"({"error_status_min":2,"large_bytes":1,"slow_ms":0.5})");
}

TEST(MetricThresholdsJson, ReaderAcceptsOnlyTheStrictForm) {
  const struct {
    const char* text;
    std::optional<MetricThresholds> read;
  } cases[] = {
      {R"({"slow_ms":1000.0,"large_bytes":1048576,"error_status_min":400})", kDefaults},
      {" \t\r\n{ \"error_status_min\" : 0 , \"large_bytes\":0, \"slow_ms\": -2 }\n ",
       MetricThresholds{-2.0, 0, 0}},
      {R"({"slow_ms":1e3,"large_bytes":18446744073709551615,"error_status_min":65535})",
       MetricThresholds{1000.0, 18446744073709551615u, 65535}},
      // Other keys, whatever their values, are ignored; a field name nested inside them is no field.
      {R"({"x":{"slow_ms":"no","a":[1,{"large_bytes":null}]},"slow_ms":7,"large_bytes":8,"error_status_min":9,"x":[]})",
       MetricThresholds{7.0, 8, 9}},
      {R"({"slow_ms":1,"slow_ms":2,"large_bytes":8,"error_status_min":9})", std::nullopt},
      {R"({"slow_ms":1,"large_bytes":8,"large_bytes":8,"error_status_min":9})", std::nullopt},
      {R"({"slow_ms":1,"large_bytes":8,"error_status_min":9,"error_status_min":9})", std::nullopt},
      {R"({"large_bytes":8,"error_status_min":9})", std::nullopt},
      {R"({"slow_ms":1,"error_status_min":9})", std::nullopt},
      {R"({"slow_ms":1,"large_bytes":8})", std::nullopt},
      {R"({"slow_ms":"1","large_bytes":8,"error_status_min":9})", std::nullopt},
      {R"({"slow_ms":null,"large_bytes":8,"error_status_min":9})", std::nullopt},
      {R"({"slow_ms":[1],"large_bytes":8,"error_status_min":9})", std::nullopt},
      {R"({"slow_ms":1,"large_bytes":-1,"error_status_min":9})", std::nullopt},
      {R"({"slow_ms":1,"large_bytes":8.0,"error_status_min":9})", std::nullopt},
      {R"({"slow_ms":1,"large_bytes":8e0,"error_status_min":9})", std::nullopt},
      {R"({"slow_ms":1,"large_bytes":18446744073709551616,"error_status_min":9})", std::nullopt},
      {R"({"slow_ms":1,"large_bytes":true,"error_status_min":9})", std::nullopt},
      {R"({"slow_ms":1,"large_bytes":8,"error_status_min":65536})", std::nullopt},
      {R"({"slow_ms":1,"large_bytes":8,"error_status_min":-1})", std::nullopt},
      {R"({"slow_ms":1,"large_bytes":8,"error_status_min":400.0})", std::nullopt},
      {R"({"slow_ms":1,"large_bytes":8,"error_status_min":{}})", std::nullopt},
      {R"({"slow_ms":1,"large_bytes":8,"error_status_min":9}x)", std::nullopt},
      {R"({"slow_ms":1,"large_bytes":8,"error_status_min":9}{})", std::nullopt},
      {R"({"slow_ms":1,"large_bytes":8,"error_status_min":9)", std::nullopt},
      {"\xEF\xBB\xBF{\"slow_ms\":1,\"large_bytes\":8,\"error_status_min\":9}", std::nullopt},
      // The array form: the three values in field order, no more, no fewer.
      {R"([1000.0,1048576,400])", kDefaults},
      {R"( [2500, 5000000, 500] )", MetricThresholds{2500.0, 5000000, 500}},
      {R"([1000.0,1048576])", std::nullopt},
      {R"([1000.0,1048576,400,1])", std::nullopt},
      {R"([1000.0,-1,400])", std::nullopt},
      {R"([1000.0,1048576,[400]])", std::nullopt},
      {R"([])", std::nullopt},
      {"400", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = metric_thresholds_from_json(c.text);
    if (c.read) {
      EXPECT_EQ(read, *c.read) << c.text << (read ? "" : ": " + read.error());
    } else {
      EXPECT_FALSE(read.has_value()) << c.text;
    }
  }
}

TEST(MetricThresholdsJson, ReadingErrorsSayWhatIsWrong) {
  EXPECT_EQ(metric_thresholds_from_json(R"({"slow_ms":1,"slow_ms":2})").error(), "duplicate field `slow_ms`");
  EXPECT_EQ(metric_thresholds_from_json(R"({"slow_ms":1,"large_bytes":2})").error(),
            "missing field `error_status_min`");
  EXPECT_EQ(metric_thresholds_from_json("[1,2]").error(),
            "invalid length 2, expected struct MetricThresholds with 3 elements");
}

}  // namespace
}  // namespace norvanta::storage
