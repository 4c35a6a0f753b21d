// The page case of the large-bodies benchmark in the desktop window (GTK + WebKitGTK): the window's
// own page, its command channel and the real command table, under the display in DISPLAY (Xvfb will
// do). A 10 MiB JSON body and a 10 MiB binary body, imported from a HAR file, are opened the way
// bench/large_bodies_page_bench.mjs opens them in Chromium: row click to the first rows of the
// Response tab, Response to Headers, the switch back, and for reference the page's call of the same
// get_traffic_event answer and its bytes alone. Times are taken inside the page; medians and
// extremes are printed.
//
// Usage: DISPLAY=:N build/bench/window_large_bodies_bench [rounds]   (default 5 rounds per body)

#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "core/json_text.hpp"
#include "shell/window/main_window.hpp"
#include "shell/window_launcher.hpp"
#include "support/temp_dir.hpp"
#include "support/web_view_page.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace norvanta;
using namespace std::chrono_literals;

using testing::spin_until;

std::string run_in_page(WebKitWebView* view, const std::string& body) {
  return testing::page_value(view, body, 120s).value_or("error: timed out");
}

// A HAR file of the two bodies imported through the channel: a JSON array of records just under 10 MiB, and 10 MiB that are not UTF-8.
constexpr const char* kSetUp = R"js(
  const tenMiB = 10 * 1024 * 1024;
  const items = [];
  let length = 2;
  for (let i = 0; length < tenMiB - 100; i++) {
    const item = JSON.stringify({ id: i, name: `item ${i}`, tags: ['a', 'b'] });
    items.push(item);
    length += item.length + 1;
  }
  const json = `[${items.join(',')}]`;
  let binary = '';
  const piece = [];
  for (let i = 0; i < 65536; i++) piece.push(String.fromCharCode((i * 7 + 0x80) % 256));
  const slice = piece.join('');
  for (let i = 0; i < tenMiB / 65536; i++) binary += slice;
  const entry = (path, type, content) => ({
    startedDateTime: new Date().toISOString(), time: 10,
    request: { method: 'GET', url: `http://origin.test${path}`, httpVersion: 'HTTP/1.1', cookies: [], headers: [],
      queryString: [], headersSize: -1, bodySize: 0 },
    response: { status: 200, statusText: 'OK', httpVersion: 'HTTP/1.1', cookies: [],
      headers: [{ name: 'Content-Type', value: type }], content: { size: tenMiB, mimeType: type, ...content },
      redirectURL: '', headersSize: -1, bodySize: tenMiB },
    cache: {}, timings: { send: 1, wait: 2, receive: 3 },
  });
  const har = JSON.stringify({ log: { version: '1.2', creator: { name: 'bench', version: '1' }, entries: [
    entry('/large.json', 'application/json', { text: json }),
    entry('/large.bin', 'application/octet-stream', { text: btoa(binary), encoding: 'base64' }),
  ] } });
  const imported = await window.__NORVANTA__.invoke('import_har', { harJson: har, targetSessionId: null, sessionName: 'Large bodies' });
  return String(imported.imported_count);)js";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void print_line(const char* label, const std::vector<double>& values) {
  std::printf("  %-44s median %5.0f ms   min %5.0f   max %5.0f\n", label, median(values),
              *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()));
}

double page_number(WebKitWebView* view, const std::string& body) {
  const std::string text = run_in_page(view, body);
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str()) {
    std::fprintf(stderr, "window_large_bodies_bench: the page answered %s\n", text.c_str());
    std::exit(1);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (std::getenv("DISPLAY") == nullptr || !gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "window_large_bodies_bench: needs a display (DISPLAY=:N, Xvfb will do)\n");
    return 1;
  }
  testing::TempDir data;
  testing::TempDir downloads;
  boost::asio::io_context runtime;
  auto work = boost::asio::make_work_guard(runtime);
  std::jthread runner([&] { runtime.run(); });
  auto state = commands::new_app_state(data.path(), runtime.get_executor()).value();
  const shell::AppContext context = shell::build_app_context(shell::embedded_asset_table());
  const shell::WindowHost host = shell::make_window_host(context, {&commands::command_table(), state, runtime.get_executor()});
  auto window = std::make_unique<shell::MainWindow>(host, downloads.path());
  WebKitWebView* view = window->web_view();
  window->load_page();
  spin_until([&] { return run_in_page(view, "return String(typeof window.__NORVANTA__ === 'object' && "
                                            "document.getElementById('root').childElementCount > 0)") == "true"; });

  std::ifstream timing(NORVANTA_BENCH_DIR "/page_timing.js");
  const std::string page_timing{std::istreambuf_iterator<char>(timing), std::istreambuf_iterator<char>()};
  if (page_timing.empty() || run_in_page(view, page_timing + "\nreturn 'ok';") != "ok") {
    std::fprintf(stderr, "window_large_bodies_bench: %s/page_timing.js did not load\n", NORVANTA_BENCH_DIR);
    return 1;
  }
  if (run_in_page(view, kSetUp) != "2") {
    std::fprintf(stderr, "window_large_bodies_bench: the HAR import failed\n");
    return 1;
  }
  run_in_page(view, "location.hash = '#/traffic'; return 'ok';");
  spin_until([&] {
    return run_in_page(view, "return String(document.querySelectorAll('[data-testid=traffic-rows] [role=row]').length)") == "2";
  });

  const Json events = Json::parse(run_in_page(
      view, "const page = await window.__NORVANTA__.invoke('list_traffic_events', { args: { session_id: null, filter_text: '', "
            "sort_field: 'timestamp', sort_direction: 'desc', offset: 0, limit: 10 } });"
            "return JSON.stringify(page.events.map((e) => ({ id: e.id, url: e.request.url })));"));
  std::printf("the desktop window (WebKitGTK), %d rounds per body\n", rounds);
  const struct {
    const char* path;
    const char* kind;
    const char* rows;
  } bodies[] = {{"/large.json", "JSON", "[data-testid=json-view] details > div > div"},
                {"/large.bin", "binary", "[data-testid=hex-dump] pre"}};
  for (const auto& body : bodies) {
    std::string id;
    for (const Json& e : events)
      if (e["url"].get<std::string>().ends_with(body.path)) id = e["id"];
    std::vector<double> fetched, opened, to_headers, back;
    const std::string rows = Json(body.rows).dump();
    for (int round = 0; round < rounds; ++round) {
      run_in_page(view, "window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })); return 'ok';");
      spin_until([&] { return run_in_page(view, "return String(!document.querySelector('[data-testid=event-inspector]'))") == "true"; });
      opened.push_back(page_number(view, fmt::format("return String(await window.__bench.clickUntil([window.__bench.row({}), "
                                                     "window.__bench.tab('Response')], {}));",
                                                     Json(body.path).dump(), rows)));
      to_headers.push_back(page_number(view, "return String(await window.__bench.clickUntil([window.__bench.tab('Headers')], "
                                             "'[role=tabpanel] input[placeholder=\"Search headers…\"]'));"));
      back.push_back(page_number(view, fmt::format("return String(await window.__bench.clickUntil([window.__bench.tab('Response')], {}));", rows)));
      fetched.push_back(page_number(view, fmt::format("const start = performance.now();"
                                                      "await (await window.__NORVANTA__.invokeAnswer('get_traffic_event', {{ id: {} }})).arrayBuffer();"
                                                      "return String(performance.now() - start);",
                                                      Json(id).dump())));
    }
    std::printf("\n10 MiB %s body\n", body.kind);
    print_line("reference: the channel's answer bytes alone", fetched);
    print_line("row click to first rows", opened);
    print_line("Response -> Headers", to_headers);
    print_line("tab switch back to Response", back);
  }
  window.reset();
  work.reset();
  runtime.stop();
  return 0;
}
