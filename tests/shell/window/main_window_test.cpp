// The window's web view, in this process under the test display: the embedded page served from
// the executable's table, its command channel with the real command table and state, the access
// check, and downloads. Skipped without a display (scripts/test.sh starts Xvfb), failed on CI.

#include "shell/window/main_window.hpp"

#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "core/json_text.hpp"
#include "shell/window_launcher.hpp"
#include "support/ci.hpp"
#include "support/temp_dir.hpp"
#include "support/web_view_page.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

namespace norvanta::shell {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

bool display_available() {
  static const bool available = std::getenv("DISPLAY") != nullptr && gtk_init_check(nullptr, nullptr);
  return available;
}

using testing::spin_until;

// The value of an async function body run in the page, as text ("error: …" when it threw).
std::string run_in_page(WebKitWebView* view, const std::string& body) {
  const auto text = testing::page_value(view, body);
  EXPECT_TRUE(text.has_value()) << body;
  return text.value_or("timed out");
}

// {"resolved": value} or {"rejected": reason} of one call through the channel.
Json invoke(WebKitWebView* view, std::string_view command, const Json& args) {
  const std::string body = "try { return JSON.stringify({ resolved: await window.__NORVANTA__.invoke(" +
                           Json(command).dump() + ", " + args.dump() +
                           ") }); } catch (e) { return JSON.stringify({ rejected: e }); }";
  return Json::parse(run_in_page(view, body), nullptr, false);
}

// A message posted straight to the handler, as a script without the channel's token would.
constexpr const char* kDirectPost =
    "return await WINDOW.webkit.messageHandlers.norvanta.postMessage("
    "JSON.stringify({ command: 'create_session', args: { name: 'sneaky' } }));";

std::string direct_post_from(std::string_view window_expression) {
  std::string body = kDirectPost;
  body.replace(body.find("WINDOW"), 6, window_expression);
  return body;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Loads a page into the view by `load` and runs the main context until that load has finished
// (or failed). Until then the view may still show the document before it, and script run in that
// one is lost when it goes.
template <class Load>
bool load_and_wait(WebKitWebView* view, Load load) {
  bool finished = false;
  const auto on_change = +[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
    if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
  };
  const gulong handler = g_signal_connect(view, "load-changed", G_CALLBACK(on_change), &finished);
  load();
  const bool loaded = spin_until([&] { return finished; });
  g_signal_handler_disconnect(view, handler);
  return loaded;
}

// The window and the runtime, built once for the whole suite: a WebKit view takes seconds to
// start. Each test brings an application state of its own and loads the embedded page anew.
struct SharedWindow {
  SharedWindow() { runner = std::jthread([this] { runtime.run(); }); }
  ~SharedWindow() {
    window.reset();
    work.reset();
    runtime.stop();
  }

  // From now on the page's commands reach `state`; the first call opens the window.
  void serve(const std::shared_ptr<commands::AppState>& state) {
    host = make_window_host(context, {&commands::command_table(), state, runtime.get_executor()});
    if (!window) window = std::make_unique<MainWindow>(host, downloads.path());
  }
  // Lets go of the state served so far, once no page is left to call it; a stray call is refused.
  void release_state() {
    host.dispatch = [](std::string, Json, CommandAnswer answer) { answer(false, R"("no application state")"); };
  }

  testing::TempDir downloads;
  asio::io_context runtime;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{runtime.get_executor()};
  std::jthread runner;
  AppContext context = build_app_context(embedded_asset_table());
  WindowHost host;  // the window holds it by reference: replaced in place, never moved
  std::unique_ptr<MainWindow> window;
};

class EmbeddedPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (display_available()) shared_ = std::make_unique<SharedWindow>();
  }
  static void TearDownTestSuite() { shared_.reset(); }

  // Each test starts from what a window of its own would show: a new data directory, an empty
  // download folder, and the embedded page freshly loaded at its first route.
  void SetUp() override {
    if (!shared_) NORVANTA_SKIP_UNLESS_CI("no display: the window tests run under Xvfb (scripts/test.sh starts one)");
    for (const auto& entry : std::filesystem::directory_iterator(downloads())) std::filesystem::remove_all(entry);
    state_ = commands::new_app_state(data_.path(), shared_->runtime.get_executor()).value();
    shared_->serve(state_);
    load_embedded_page();
  }

  // The page goes before its state does, so that nothing it still polls or saves reaches the
  // next test's, and the state goes before its data directory.
  void TearDown() override {
    if (!shared_ || !shared_->window) return;
    EXPECT_TRUE(load_and_wait(view(), [&] { webkit_web_view_load_uri(view(), "about:blank"); }));
    shared_->release_state();
  }

  void load_embedded_page() {
    ASSERT_TRUE(load_and_wait(view(), [&] { shared_->window->load_page(); }));
    ASSERT_TRUE(spin_until([&] {
      return run_in_page(view(), "return String(typeof window.__NORVANTA__ === 'object' && "
                                 "document.getElementById('root').childElementCount > 0)") == "true";
    })) << "the embedded page did not render";
  }

  void load_foreign_page() {
    ASSERT_TRUE(load_and_wait(view(), [&] { webkit_web_view_load_html(view(), "<p>foreign</p>", "http://foreign.test/"); }));
    const char* uri = webkit_web_view_get_uri(view());
    ASSERT_TRUE(uri != nullptr && std::string_view(uri).starts_with("http://foreign")) << (uri ? uri : "no page");
  }

  WebKitWebView* view() const { return shared_->window->web_view(); }
  const std::filesystem::path& downloads() const { return shared_->downloads.path(); }

  bool has_session_named(std::string_view name) {
    const Json sessions = invoke(view(), "list_sessions", Json::object())["resolved"];
    for (const Json& session : sessions)
      if (session["metadata"]["name"] == name) return true;
    return false;
  }

  testing::TempDir data_;
  std::shared_ptr<commands::AppState> state_;
  static inline std::unique_ptr<SharedWindow> shared_;
};

TEST_F(EmbeddedPage, AnswersReadingAndWritingCommandsThroughTheChannel) {
  const Json created = invoke(view(), "create_session", {{"name", "From the window"}});
  ASSERT_TRUE(created.contains("resolved")) << created.dump();
  EXPECT_EQ(created["resolved"]["metadata"]["name"], "From the window");
  EXPECT_TRUE(has_session_named("From the window"));
  const Json status = invoke(view(), "get_proxy_status", Json::object());
  ASSERT_TRUE(status.contains("resolved")) << status.dump();
  EXPECT_EQ(status["resolved"]["state"], "STOPPED");
  // Bytes, read from the page's numbers as one binary value, arrive and come back unchanged.
  Json bytes = Json::array();
  for (unsigned value = 0; value < 512; ++value) bytes.push_back(value % 256);
  const Json added = invoke(view(), "add_grpc_descriptor", {{"name", "d.proto"}, {"kind", "PROTO_FILE"}, {"rawBytes", bytes}});
  ASSERT_TRUE(added.contains("resolved")) << added.dump().substr(0, 300);
  EXPECT_EQ(added["resolved"]["raw_bytes"], bytes);
}

TEST_F(EmbeddedPage, RejectsWithTheCommandErrorOrTheTextOfTheRefusal) {
  const struct {
    const char* command;
    Json args;
    const char* text_prefix;  // null: the command error object
  } cases[] = {
      {"get_session", {{"id", "00000000-0000-4000-8000-000000000000"}}, nullptr},
      {"create_session", Json::object(), "invalid args `name` for command `create_session`: "},
      {"Get_session", Json::object(), "Command Get_session not found"},
      {"get_session ", Json::object(), "Command get_session  not found"},
      // Answered by a task on the runtime and handed back to the main context.
      {"start_proxy", Json::object(), "invalid args `port` for command `start_proxy`: "},
      {"start_proxy", {{"port", 70000}, {"sessionId", "x"}, {"enableHttpsInspection", false}},
       "invalid args `port` for command `start_proxy`: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const Json answer = invoke(view(), c.command, c.args);
    ASSERT_TRUE(answer.contains("rejected")) << answer.dump();
    const Json& reason = answer["rejected"];
    if (c.text_prefix == nullptr) {
      ASSERT_TRUE(reason.is_object()) << reason.dump();
      EXPECT_TRUE(reason["message"].is_string());
      EXPECT_TRUE(reason["technical_detail"].is_string());
    } else {
      ASSERT_TRUE(reason.is_string()) << reason.dump();
      EXPECT_TRUE(reason.get<std::string>().starts_with(c.text_prefix)) << reason;
    }
  }
}

TEST_F(EmbeddedPage, RefusesCallsThatDoNotComeThroughTheEmbeddedPagesChannel) {
  const std::string refused = R"({"ok":false,"error":"Command create_session not allowed by ACL"})";
  // A script of the page itself posting without the channel.
  EXPECT_EQ(run_in_page(view(), direct_post_from("window")), refused);
  // A frame inside the page: no channel of its own, and its posts are refused.
  EXPECT_EQ(run_in_page(view(), R"(
      const frame = document.createElement('iframe');
      frame.src = '/index.html';
      await new Promise((resolve) => { frame.onload = resolve; document.body.appendChild(frame); });
      return String(typeof frame.contentWindow.__NORVANTA__);)"),
            "undefined");
  EXPECT_EQ(run_in_page(view(), direct_post_from("document.querySelector('iframe').contentWindow")), refused);
  // A page of another origin in the same view.
  load_foreign_page();
  EXPECT_EQ(run_in_page(view(), "return String(typeof window.__NORVANTA__)"), "undefined");
  EXPECT_EQ(run_in_page(view(), direct_post_from("window")), refused);

  load_embedded_page();
  EXPECT_FALSE(has_session_named("sneaky"));
}

// The channel's own token, read off the embedded page's next post: a stand-in for a token that
// leaked. A post carrying it is answered only while the view shows the embedded page.
TEST_F(EmbeddedPage, RefusesTheRightTokenFromAPageThatIsNotTheEmbeddedOne) {
  const std::string token = run_in_page(view(), R"(
      const handler = Object.getPrototypeOf(window.webkit.messageHandlers.norvanta);
      const post = handler.postMessage;
      let posted = null;
      handler.postMessage = function (text) { posted = text; return post.call(this, text); };
      try { await window.__NORVANTA__.invoke('get_proxy_status', {}); } finally { handler.postMessage = post; }
      return JSON.parse(posted).token;)");
  ASSERT_EQ(token.size(), 64u) << token;
  const std::string post_with_token =
      "return await window.webkit.messageHandlers.norvanta.postMessage(JSON.stringify({ token: '" + token +
      "', command: 'create_session', args: { name: 'sneaky' } }));";
  // From the embedded page the token opens the channel…
  const Json answered = Json::parse(run_in_page(view(), post_with_token), nullptr, false);
  ASSERT_EQ(answered.value("ok", false), true) << answered.dump();
  invoke(view(), "delete_session", {{"id", answered["value"]["id"]}});
  // …from another page in the same view it does not.
  load_foreign_page();
  EXPECT_EQ(run_in_page(view(), post_with_token), R"({"ok":false,"error":"Command create_session not allowed by ACL"})");
  load_embedded_page();
  EXPECT_FALSE(has_session_named("sneaky"));
}

TEST_F(EmbeddedPage, RunsAsASecureContextUnderItsPolicy) {
  EXPECT_EQ(run_in_page(view(), "return String(window.isSecureContext && typeof crypto.randomUUID() === 'string')"),
            "true");
  // The policy arrived with the page: inline scripts do not run, data: images load.
  EXPECT_EQ(run_in_page(view(), R"(
      const script = document.createElement('script');
      script.textContent = 'window.__inline = 1';
      document.head.appendChild(script);
      return String(window.__inline === undefined);)"),
            "true");
  EXPECT_EQ(run_in_page(view(), R"(
      const image = new Image();
      image.src = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
      return await new Promise((resolve) => { image.onload = () => resolve('loaded'); image.onerror = () => resolve('blocked'); });)"),
            "loaded");
}

TEST_F(EmbeddedPage, SavesDownloadsUnderThePageNameWithoutOverwriting) {
  const auto download = [&](const char* content) {
    run_in_page(view(), std::string(R"(
        const link = document.createElement('a');
        link.href = URL.createObjectURL(new Blob([')") + content + R"('], { type: 'application/x-pem-file' }));
        link.download = 'norvanta-ca.pem';
        document.body.appendChild(link);
        link.click();
        link.remove();
        return 'clicked';)");
  };
  const auto first = downloads() / "norvanta-ca.pem";
  const auto second = downloads() / "norvanta-ca (1).pem";
  download("FIRST");
  ASSERT_TRUE(spin_until([&] { return read_file(first) == "FIRST"; }));
  download("SECOND");
  ASSERT_TRUE(spin_until([&] { return read_file(second) == "SECOND"; }));
  EXPECT_EQ(read_file(first), "FIRST");
}

// Opens a page of the interface by its route and waits until `ready` (a page expression) holds.
void open_route(WebKitWebView* view, const std::string& route, const std::string& ready) {
  run_in_page(view, "location.hash = " + Json(route).dump() + "; return 'ok';");
  ASSERT_TRUE(spin_until([&] { return run_in_page(view, "return String(Boolean(" + ready + "))") == "true"; })) << route;
}

// A press and release of the first button at (x, y) of the view, handed to the view as the toolkit
// hands it a pointer's: the web view's own hit test decides what takes it (a scroll bar drawn over
// a label, say), not the page's idea of which element lies there.
void click_at(WebKitWebView* view, int x, int y) {
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
  ASSERT_NE(window, nullptr);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(window)));
  for (const GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    if (type == GDK_MOTION_NOTIFY) {
      event->motion.window = GDK_WINDOW(g_object_ref(window));
      event->motion.x = x;
      event->motion.y = y;
      event->motion.time = GDK_CURRENT_TIME;
    } else {
      event->button.window = GDK_WINDOW(g_object_ref(window));
      event->button.x = x;
      event->button.y = y;
      event->button.button = 1;
      event->button.time = GDK_CURRENT_TIME;
      if (type == GDK_BUTTON_RELEASE) event->button.state = GDK_BUTTON1_MASK;
    }
    gdk_event_set_device(event, pointer);
    gtk_widget_event(GTK_WIDGET(view), event);
    gdk_event_free(event);
  }
}

TEST_F(EmbeddedPage, TheInspectorsTabsTakeAClickOnTheLowerPartOfTheirLabels) {
  const Json session = invoke(view(), "create_session", {{"name", "Tabs"}})["resolved"];
  invoke(view(), "set_dev_test_data_enabled", {{"enabled", true}});
  ASSERT_TRUE(invoke(view(), "generate_dev_test_data", {{"sessionId", session["id"]}, {"count", 3}}).contains("resolved"));
  open_route(view(), "#/traffic", "document.querySelector('[data-testid=traffic-rows] [role=row]')");
  run_in_page(view(), "document.querySelector('[data-testid=traffic-rows] [role=row]').click(); return 'ok';");
  ASSERT_TRUE(spin_until([&] {
    return run_in_page(view(), "return String(document.querySelectorAll('[data-testid=event-inspector] [role=tab]').length)") ==
           "11";
  }));

  const Json labels = Json::parse(run_in_page(
      view(), "return JSON.stringify([...document.querySelectorAll('[data-testid=event-inspector] [role=tab]')].map((t) => t.textContent))"));
  for (const Json& label : labels) {
    SCOPED_TRACE(label.get<std::string>());
    // The label's box, 3 pixels above its lower edge, in the view's coordinates.
    const Json box = Json::parse(run_in_page(view(), "const tab = [...document.querySelectorAll('[data-testid=event-inspector] [role=tab]')]"
                                                     ".find((t) => t.textContent === " + label.dump() + ");"
                                                     "const r = tab.getBoundingClientRect();"
                                                     "return JSON.stringify({ x: Math.round(r.left + r.width / 2), y: Math.floor(r.bottom) - 3 });"));
    click_at(view(), box["x"].get<int>(), box["y"].get<int>());
    EXPECT_TRUE(spin_until(
        [&] {
          return run_in_page(view(), "return document.querySelector('[data-testid=event-inspector] [role=tab][aria-selected=true]')"
                                     "?.textContent ?? ''") == label.get<std::string>();
        },
        5s));
  }
}

// At the window's own width the Traffic page opens with its sessions panel collapsed: the strip
// shows its whole label, and the header names the session listed.
TEST_F(EmbeddedPage, TheCollapsedSessionsStripShowsItsWholeLabelAndTheHeaderTheSession) {
  invoke(view(), "create_session", {{"name", "Named in the header"}});
  open_route(view(), "#/traffic", "document.querySelector('[data-testid=shown-session]')");
  const std::string fits = run_in_page(view(), R"(
      const strip = [...document.querySelectorAll('button')].find((b) => b.textContent === 'Sessions ▸');
      if (!strip) return 'no strip';
      const range = document.createRange();
      range.selectNodeContents(strip);
      const text = range.getBoundingClientRect();
      const box = strip.getBoundingClientRect();
      const inside = text.top >= box.top - 0.5 && text.bottom <= box.bottom + 0.5 && text.left >= box.left - 0.5 &&
        text.right <= box.right + 0.5;
      return inside && text.height > text.width ? 'whole' : `cut: text ${JSON.stringify(text)} in ${JSON.stringify(box)}`;)");
  EXPECT_EQ(fits, "whole");
  EXPECT_TRUE(spin_until([&] {
    return run_in_page(view(), "return document.querySelector('[data-testid=shown-session]').textContent") ==
           "Session: Named in the header";
  }));
}

TEST_F(EmbeddedPage, AnExportSaysOnThePageWhichFileItWroteAndInWhichFolder) {
  open_route(view(), "#/rules", "[...document.querySelectorAll('button')].find((b) => b.textContent === 'Export')");
  run_in_page(view(), "[...document.querySelectorAll('button')].find((b) => b.textContent === 'Export').click(); return 'ok';");
  const auto saved = downloads() / "norvanta-rules.json";
  ASSERT_TRUE(spin_until([&] { return read_file(saved).find("\"rules\"") != std::string::npos; })) << read_file(saved);
  const std::string expected = "Saved norvanta-rules.json in " + downloads().string();
  EXPECT_TRUE(spin_until([&] {
    return run_in_page(view(), "return document.querySelector('[data-testid=notice]').textContent") == expected;
  })) << run_in_page(view(), "return document.querySelector('[data-testid=notice]').textContent");
}

TEST_F(EmbeddedPage, GivesAnAnswerAsTheBodyOfAResponseForThePageToReadBodiesFrom) {
  const std::string body = R"(
      const channel = window.__NORVANTA__;
      const text = await (await channel.invokeAnswer('get_proxy_status', {})).text();
      let refusal;
      try { await channel.invokeAnswer('get_session', { id: '00000000-0000-4000-8000-000000000000' }); }
      catch (e) { refusal = e; }
      return JSON.stringify({ text, refusal });)";
  const Json answer = Json::parse(run_in_page(view(), body));
  EXPECT_EQ(Json::parse(answer["text"].get<std::string>()), invoke(view(), "get_proxy_status", Json::object())["resolved"]);
  EXPECT_TRUE(answer["refusal"].is_object() && answer["refusal"]["message"].is_string()) << answer.dump();
}

// A session named with some two megabytes of two-, three- and four-byte characters: its answers
// reach the page in pieces, which must join to the same text however the cuts fall.
TEST_F(EmbeddedPage, CarriesALongAnswerWhole) {
  const std::string outcome = run_in_page(view(), R"(
      const channel = window.__NORVANTA__;
      const name = 'é€😀'.repeat(230000);
      const created = await channel.invoke('create_session', { name });
      const response = await channel.invokeAnswer('get_session', { id: created.id });
      const fetched = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(await response.arrayBuffer()));
      await channel.invoke('delete_session', { id: created.id });
      return JSON.stringify({ invoked: created.metadata.name === name, answered: fetched.metadata.name === name });)");
  EXPECT_EQ(outcome, R"({"invoked":true,"answered":true})");
}

// A long answer's pieces, taken with the channel's own token (read off the page's next post) as a
// script that learnt it could: once each, and only while the view shows the embedded page.
TEST_F(EmbeddedPage, HandsThePiecesOfALongAnswerOnlyToTheEmbeddedPageAndOnlyOnce) {
  const Json kept = Json::parse(run_in_page(view(), R"(
      const { id } = await window.__NORVANTA__.invoke('create_session', { name: 'x'.repeat(1500000) });
      const handler = Object.getPrototypeOf(window.webkit.messageHandlers.norvanta);
      const post = handler.postMessage;
      let posted = null;
      handler.postMessage = function (text) { posted = posted ?? text; return post.call(this, text); };
      try { await window.__NORVANTA__.invoke('get_proxy_status', {}); } finally { handler.postMessage = post; }
      const token = JSON.parse(posted).token;
      const reply = await window.webkit.messageHandlers.norvanta.postMessage(
        JSON.stringify({ token, command: 'get_session', args: { id } }));
      return JSON.stringify({ id, token, reply: JSON.parse(reply) });)"));
  ASSERT_TRUE(kept["reply"].contains("kept")) << kept.dump().substr(0, 300);
  ASSERT_GE(kept["reply"]["pieces"].get<int>(), 2);
  // The reply to a post for one piece: "a piece" for a long text, else the text, or "refused".
  const auto take = [&](int piece) {
    return run_in_page(view(), "try { const text = await window.webkit.messageHandlers.norvanta.postMessage(JSON.stringify({ token: " +
                                   kept["token"].dump() + ", kept: " + kept["reply"]["kept"].dump() + ", piece: " +
                                   std::to_string(piece) + " })); return text.length > 100000 ? 'a piece' : text; }"
                                   " catch (e) { return 'refused'; }");
  };
  EXPECT_EQ(take(0), "a piece");
  EXPECT_EQ(take(0), "refused") << "a piece is taken once";
  load_foreign_page();
  EXPECT_EQ(take(1), R"({"ok":false,"error":"Command  not allowed by ACL"})") << "no piece for a page of another origin";
  load_embedded_page();
  EXPECT_EQ(take(1), "a piece");
  invoke(view(), "delete_session", {{"id", kept["id"]}});
}

}  // namespace
}  // namespace norvanta::shell
