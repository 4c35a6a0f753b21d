// The traffic list's first page of 100 with its exact total over 1,000,000 stored events (budget:
// under 100 ms each).
//
// The store is bench_traffic_store.hpp's. Each case lists the first page of one filter (the search
// text as typed, plus a body search text), over every session or within one, in one order. Run with
// --benchmark_min_warmup_time=0.1 so that the first case does not pay for a cold page cache.

#include "bench_traffic_store.hpp"
#include "storage/traffic_query.hpp"
#include "storage/traffic_search.hpp"

#include <benchmark/benchmark.h>

namespace norvanta::storage {
namespace {

using bench::Store;
using bench::store;

constexpr bool kAllSessions = false;
constexpr bool kOneSession = true;
constexpr bool kDescending = true;

void list_first_page(benchmark::State& state, const char* search, const char* body_text, bool in_session,
                     TrafficSortField sort, bool descending) {
  Store& s = store();
  TrafficFilter filter = parse_traffic_search(search);
  if (*body_text != '\0') filter.body_text = body_text;
  const std::optional<Uuid> session = in_session ? std::optional(s.sessions[0]) : std::nullopt;
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto page = query_traffic_events(*s.db, session, filter, sort, descending, 0, 100);
    if (!page) {
      state.SkipWithError(page.error().display().c_str());
      break;
    }
    total = page->total;
    benchmark::DoNotOptimize(page->events.data());
  }
  state.counters["total"] = static_cast<double>(total);
}

#define LISTING_CASE(name, search, body, session, sort, descending)                                     \
  BENCHMARK_CAPTURE(list_first_page, name, search, body, session, TrafficSortField::sort, descending) \
      ->Unit(benchmark::kMillisecond)

// Every filter kind, newest first, over every session and within one.
LISTING_CASE(no_filter, "", "", kAllSessions, Timestamp, kDescending);
LISTING_CASE(session_only, "", "", kOneSession, Timestamp, kDescending);
LISTING_CASE(status_404, "status:404", "", kAllSessions, Timestamp, kDescending);
LISTING_CASE(session_status_404, "status:404", "", kOneSession, Timestamp, kDescending);
LISTING_CASE(method_post, "method:post", "", kAllSessions, Timestamp, kDescending);
LISTING_CASE(session_method_post, "method:post", "", kOneSession, Timestamp, kDescending);
LISTING_CASE(host_contains, "host:host7.", "", kAllSessions, Timestamp, kDescending);
LISTING_CASE(session_host_contains, "host:host7.", "", kOneSession, Timestamp, kDescending);
LISTING_CASE(size_4kb, "size:4kb", "", kAllSessions, Timestamp, kDescending);
LISTING_CASE(session_size_4kb, "size:4kb", "", kOneSession, Timestamp, kDescending);
LISTING_CASE(slow_800, "slow:800", "", kAllSessions, Timestamp, kDescending);
LISTING_CASE(session_slow_800, "slow:800", "", kOneSession, Timestamp, kDescending);
LISTING_CASE(error_true, "error:true", "", kAllSessions, Timestamp, kDescending);
LISTING_CASE(session_error_true, "error:true", "", kOneSession, Timestamp, kDescending);
LISTING_CASE(type_json, "type:json", "", kAllSessions, Timestamp, kDescending);
LISTING_CASE(scheme_https, "scheme:https", "", kAllSessions, Timestamp, kDescending);
LISTING_CASE(protocol_h1, "protocol:h1", "", kAllSessions, Timestamp, kDescending);
LISTING_CASE(bookmarked, "bookmarked:true", "", kAllSessions, Timestamp, kDescending);
LISTING_CASE(free_text, "checkout", "", kAllSessions, Timestamp, kDescending);
LISTING_CASE(session_free_text, "checkout", "", kOneSession, Timestamp, kDescending);
LISTING_CASE(free_text_rare, "seq=123456", "", kAllSessions, Timestamp, kDescending);
LISTING_CASE(session_free_text_rare, "seq=12345", "", kOneSession, Timestamp, kDescending);
LISTING_CASE(free_text_short, "/a", "", kAllSessions, Timestamp, kDescending);
LISTING_CASE(free_text_wildcard, "check_ut", "", kAllSessions, Timestamp, kDescending);
LISTING_CASE(body_text, "", "item 4242", kAllSessions, Timestamp, kDescending);
LISTING_CASE(session_body_text, "", "item 4242", kOneSession, Timestamp, kDescending);
LISTING_CASE(body_text_everywhere, "", "status", kAllSessions, Timestamp, kDescending);
LISTING_CASE(session_status_free_text, "status:404 products", "", kOneSession, Timestamp, kDescending);

// Every order, with no filter, over every session and within one.
LISTING_CASE(by_time_ascending, "", "", kAllSessions, Timestamp, !kDescending);
LISTING_CASE(by_method, "", "", kAllSessions, Method, kDescending);
LISTING_CASE(session_by_method, "", "", kOneSession, Method, kDescending);
LISTING_CASE(by_status, "", "", kAllSessions, Status, kDescending);
LISTING_CASE(session_by_status, "", "", kOneSession, Status, kDescending);
LISTING_CASE(by_size, "", "", kAllSessions, Size, kDescending);
LISTING_CASE(session_by_size, "", "", kOneSession, Size, kDescending);
LISTING_CASE(by_duration, "", "", kAllSessions, Duration, kDescending);
LISTING_CASE(session_by_duration, "", "", kOneSession, Duration, kDescending);
LISTING_CASE(by_host, "", "", kAllSessions, Host, kDescending);
LISTING_CASE(session_by_host, "", "", kOneSession, Host, kDescending);

// Orders other than time with a filter.
LISTING_CASE(errors_by_duration, "error:true", "", kAllSessions, Duration, kDescending);
LISTING_CASE(free_text_by_size, "checkout", "", kAllSessions, Size, kDescending);
LISTING_CASE(session_status_by_host, "status:404", "", kOneSession, Host, !kDescending);

}  // namespace
}  // namespace norvanta::storage

BENCHMARK_MAIN();
