// The traffic list's first page of 100 with its exact total over 1,000,000 stored events, right
// after the last write and once the capture writer has gone idle (budget: under 100 ms each).
//
// The store is bench_traffic_store.hpp's (1,000,000 events, indexes caught up). The last writes
// then go through the real capture writer, as the command `generate_dev_test_data` sends them: a
// burst of development events into the first session and 1,000 into the second, each flushed.
// Right after the second flush, and again once every index mark has reached the newest row, each
// of 21 cases is listed twice and the second answer timed (the first warms the statements), as a
// user who opens the Traffic page and then sorts or filters it would meet them.
//
// Usage: traffic_listing_after_write_bench [burst events, default 20000]
// NORVANTA_BENCH_DB: see bench_traffic_store.hpp (the writes then stay in the kept file).

#include "bench_traffic_store.hpp"
#include "engine/dev_traffic.hpp"
#include "engine/session_manager.hpp"
#include "storage/listing_rows.hpp"
#include "storage/traffic_query.hpp"
#include "storage/traffic_search.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace norvanta::storage {
namespace {

struct ListingCase {
  const char* name;
  bool in_session;
  const char* search;
  const char* body_text;
  TrafficSortField sort;
  bool descending;
};

constexpr ListingCase kCases[] = {
    {"no filter", false, "", "", TrafficSortField::Timestamp, true},
    {"session only", true, "", "", TrafficSortField::Timestamp, true},
    {"status:404", false, "status:404", "", TrafficSortField::Timestamp, true},
    {"method:post", false, "method:post", "", TrafficSortField::Timestamp, true},
    {"host:host7.", false, "host:host7.", "", TrafficSortField::Timestamp, true},
    {"size:4kb", false, "size:4kb", "", TrafficSortField::Timestamp, true},
    {"slow:800", false, "slow:800", "", TrafficSortField::Timestamp, true},
    {"error:true", false, "error:true", "", TrafficSortField::Timestamp, true},
    {"free text checkout", false, "checkout", "", TrafficSortField::Timestamp, true},
    {"rare word, no match", false, "zzqqxx", "", TrafficSortField::Timestamp, true},
    {"body text", false, "", "item 4242", TrafficSortField::Timestamp, true},
    {"session+status+text", true, "status:500 checkout", "", TrafficSortField::Timestamp, true},
    {"by method", false, "", "", TrafficSortField::Method, true},
    {"by status", false, "", "", TrafficSortField::Status, true},
    {"by size", false, "", "", TrafficSortField::Size, true},
    {"by duration", false, "", "", TrafficSortField::Duration, true},
    {"by host", false, "", "", TrafficSortField::Host, false},
    {"checkout by duration", false, "checkout", "", TrafficSortField::Duration, true},
    {"checkout by size", false, "checkout", "", TrafficSortField::Size, true},
    {"checkout by status", false, "checkout", "", TrafficSortField::Status, true},
    {"error:true by duration", false, "error:true", "", TrafficSortField::Duration, true},
};
constexpr std::size_t kCaseCount = std::size(kCases);

struct Timed {
  double ms = 0;
  std::uint64_t total = 0;
};

Timed list_case(const bench::Store& s, const ListingCase& c) {
  TrafficFilter filter = parse_traffic_search(c.search);
  if (*c.body_text != '\0') filter.body_text = c.body_text;
  const std::optional<Uuid> session = c.in_session ? std::optional(s.sessions[0]) : std::nullopt;
  Timed timed;
  for (int ask = 0; ask < 2; ++ask) {
    const auto started = std::chrono::steady_clock::now();
    auto page = query_traffic_events(*s.db, session, filter, c.sort, c.descending, 0, 100);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - started;
    if (!page) {
      fmt::print(stderr, "{}: {}\n", c.name, page.error().display());
      std::abort();
    }
    timed = {took.count(), page->total};
  }
  return timed;
}

std::array<Timed, kCaseCount> list_every_case(const bench::Store& s) {
  std::array<Timed, kCaseCount> out;
  for (std::size_t i = 0; i < kCaseCount; ++i) out[i] = list_case(s, kCases[i]);
  return out;
}

// The rows above the listing table's and each index's mark.
std::string marks_behind(const bench::Store& s) {
  auto c = s.db->lock();
  const auto behind = [&](std::string_view sql) { return query_integer(*c, sql).value_or(-1); };
  return fmt::format("listing {}, URLs {}, request bodies {}, response bodies {}",
                     behind("SELECT MAX(rowid) - (SELECT last_row FROM traffic_list_mark) FROM requests"),
                     behind("SELECT MAX(rowid) - (SELECT last_rowid FROM request_url_search_mark) FROM requests"),
                     behind("SELECT MAX(rowid) - (SELECT last_rowid FROM request_body_search_mark) FROM requests"),
                     behind("SELECT MAX(rowid) - (SELECT last_rowid FROM response_body_search_mark) FROM responses"));
}

bool caught_up(const bench::Store& s) {
  return marks_behind(s) == "listing 0, URLs 0, request bodies 0, response bodies 0";
}

}  // namespace
}  // namespace norvanta::storage

int main(int argc, char** argv) {
  using namespace norvanta;
  using namespace norvanta::storage;
  const std::uint64_t burst = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20'000;
  bench::Store& s = bench::store();
  {
    // The store's own rows first, so that the burst alone is behind.
    auto c = s.db->lock();
    while (catch_up_listing_step(*c, 50'000).value_or(0) > 0) {
    }
  }
  engine::SessionManager sink(*s.db);
  const auto started = std::chrono::steady_clock::now();
  engine::generate_dev_traffic(sink, s.sessions[0], burst);
  engine::generate_dev_traffic(sink, s.sessions[1], 1'000);
  const auto flushed = std::chrono::steady_clock::now();
  const std::chrono::duration<double> wrote = flushed - started;
  fmt::print("wrote {} + 1,000 events through the capture writer in {:.1f} s\n", burst, wrote.count());
  fmt::print("right after: behind by {}\n", marks_behind(s));
  const auto after_write = list_every_case(s);
  fmt::print("after the first round: behind by {}\n", marks_behind(s));
  while (!caught_up(s)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::chrono::duration<double> caught = std::chrono::steady_clock::now() - flushed;
  fmt::print("every mark at the newest row {:.2f} s after the last flush\n", caught.count());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto idle = list_every_case(s);
  fmt::print("{:<26}{:>10}{:>14}{:>10}\n", "case", "total", "after write", "idle");
  for (std::size_t i = 0; i < kCaseCount; ++i) {
    fmt::print("{:<26}{:>10}{:>12.1f}ms{:>8.1f}ms\n", kCases[i].name, idle[i].total, after_write[i].ms, idle[i].ms);
  }
  return 0;
}
