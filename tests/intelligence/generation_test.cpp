#include "event_fixture.hpp"
#include "intelligence/code_literals.hpp"
#include "intelligence/generation.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <vector>

namespace norvanta::intelligence {
namespace {

using testing::ExchangeSpec;
using testing::exchange;

TEST(CodeLiterals, EscapeWhatCouldEndOrHideALiteral) {
  struct Case {
    std::string text;
    std::string js_double;
    std::string js_single;
    std::string python;
  };
  const Case cases[] = {
      {"plain /a?b=1", "\"plain /a?b=1\"", "'plain /a?b=1'", "\"plain /a?b=1\""},
      {"q\"s'b\\", "\"q\\\"s'b\\\\\"", "'q\"s\\'b\\\\'", "\"q\\\"s'b\\\\\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\"", "'t\\tr\\rn\\n'", "\"t\\tr\\rn\\n\""},
      {std::string("a\0b", 3), "\"a\\0b\"", "'a\\0b'", "\"a\\x00b\""},
      {std::string("a\0" "1", 3), "\"a\\x001\"", "'a\\x001'", "\"a\\x001\""},
      {"\x1b\x7f", "\"\\u{1b}\\u{7f}\"", "'\\u{1b}\\u{7f}'", "\"\\x1b\\x7f\""},
      {"e\u0301", "\"e\\u{301}\"", "'e\\u{301}'", "\"e\\u0301\""},              // combining mark
      {"\u2028\u2029", "\"\\u{2028}\\u{2029}\"", "'\\u{2028}\\u{2029}'", "\"\\u2028\\u2029\""},
      {"\xF3\xA0\x80\x81", "\"\\u{e0001}\"", "'\\u{e0001}'", "\"\\U000e0001\""},  // a format character
      {"caf\u00e9 \U0001F600 ${x} `", "\"caf\u00e9 \U0001F600 ${x} `\"", "'caf\u00e9 \U0001F600 ${x} `'",
       "\"caf\u00e9 \U0001F600 ${x} `\""},
      {"\xff", "\"\uFFFD\"", "'\uFFFD'", "\"\uFFFD\""},  // ill-formed UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(js_string_literal(c.text, '"'), c.js_double) << c.text;
    EXPECT_EQ(js_string_literal(c.text, '\''), c.js_single) << c.text;
    EXPECT_EQ(python_string_literal(c.text), c.python) << c.text;
  }
}

TEST(CodeLiterals, MarkdownTextAndCodeSpans) {
  const std::tuple<std::string, std::string, std::string, std::string> cases[] = {
      // text, as text, as a code span, as a code span in a table cell
      {"plain", "plain", "`plain`", "`plain`"},
      {"[x](javascript:1) <b>&amp;", "\\[x\\](javascript:1) \\<b\\>\\&amp;", "`[x](javascript:1) <b>&amp;`",
       "`[x](javascript:1) <b>&amp;`"},
      {"a|b*c_d~e\\", "a\\|b\\*c\\_d\\~e\\\\", "`a|b*c_d~e\\`", "`a\\|b*c_d~e\\`"},
      {"x``y", "x\\`\\`y", "```x``y```", "```x``y```"},
      {"`edge`", "\\`edge\\`", "`` `edge` ``", "`` `edge` ``"},
      {"line\nbreak", "line break", "`line break`", "`line break`"},
  };
  for (const auto& [text, as_text, span, cell] : cases) {
    EXPECT_EQ(markdown_text(text), as_text) << text;
    EXPECT_EQ(markdown_code_span(text, false), span) << text;
    EXPECT_EQ(markdown_code_span(text, true), cell) << text;
  }
}

storage::TrafficEvent with_body(ExchangeSpec spec, std::string body) {
  auto e = exchange(spec);
  e.response->body = storage::Body::loaded(std::string_view(body));
  return e;
}

TEST(Generation, LayoutsOfAPlainCapture) {
  auto e = with_body({.url = "https://api.test/api/users?page=2"}, R"({"name":"a","id":1})");
  const auto tests = generate_test_code(e);
  EXPECT_EQ(tests.jest,
            "test('GET /api/users?page=2 returns 200', async () => {\n"
            "  const res = await fetch(\"https://api.test/api/users?page=2\", { method: \"GET\" });\n"
            "  expect(res.status).toBe(200);\n"
            "  const body = await res.json();\n"
            "  expect(body).toHaveProperty(\"id\");\n"
            "  expect(body).toHaveProperty(\"name\");\n"
            "});");
  EXPECT_EQ(tests.pytest,
            "import requests\n\n\n"
            "def test_get__api_users_page_2():\n"
            "    response = requests.get(\"https://api.test/api/users?page=2\")\n"
            "    assert response.status_code == 200\n"
            "    body = response.json()\n"
            "    assert \"id\" in body\n"
            "    assert \"name\" in body");

  auto bare = exchange({.url = "https://api.test", .status = std::nullopt});
  EXPECT_EQ(generate_test_code(bare).jest,
            "test('GET / returns 0', async () => {\n  const res = await fetch(\"https://api.test\", { method: \"GET\" });\n"
            "  expect(res.status).toBe(0);\n\n});");
  EXPECT_EQ(generate_test_code(bare).pytest,
            "import requests\n\n\ndef test_get():\n    response = requests.get(\"https://api.test\")\n    assert response.status_code == 0");

  auto doc_event = with_body({.url = "https://api.test/v1/items?limit=10",
                              .content_type = "application/json",
                              .query = {{"limit", "10"}, {"long", std::string(41, 'x')}}},
                             "{\n  \"a\":   1\n}");
  doc_event.response->status_text = "OK";
  EXPECT_EQ(generate_api_doc_markdown(doc_event),
            "## GET https://api.test/v1/items?limit=10\n\n"
            "**Host:** `api.test`\n**Status:** 200 OK\n**Content-Type:** application/json\n\n"
            "### Query Parameters\n| Name | Example value |\n|---|---|\n| limit | `10` |\n| long | `" +
                std::string(40, 'x') + "\u2026` |\n\n"
                "### Example Response\n```json\n{ \"a\": 1 }\n```\n\n"
                "*Auto-generated from a captured request \u2014 verify before publishing as real API docs.*");
  auto no_response = exchange({.url = "https://api.test/", .status = std::nullopt});
  EXPECT_NE(generate_api_doc_markdown(no_response).find("**Status:** 0 \n**Content-Type:** unknown\n"), std::string::npos);
  EXPECT_NE(generate_api_doc_markdown(no_response).find("| _(none)_ | |\n"), std::string::npos);
  EXPECT_NE(generate_api_doc_markdown(no_response).find("```json\n(no body captured)\n```"), std::string::npos);
}

TEST(Generation, TruncationCountsBytesAndNeverSplitsACharacter) {
  EXPECT_EQ(truncate_text(std::string(800, 'a'), 800), std::string(800, 'a'));
  EXPECT_EQ(truncate_text(std::string(801, 'a'), 800), std::string(800, 'a') + "\u2026");
  EXPECT_EQ(truncate_text(" a\u2028\u3000b\n", 40), "a b");
  EXPECT_EQ(truncate_text("ab\u00e9", 3), "ab\u2026");
}

void write_file(const std::filesystem::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

struct Hostile {
  std::string method;
  std::string url;
  std::string body;
};

const Hostile kHostileCaptures[] = {
    {"GET", "https://h.test/a'b\"c`d${process.exit(3)}[l](javascript:alert(1))?q=</script>&x=\\", R"({"ok":1})"},
    {"PURGE", "https://h.test/p\u2028q\u0301\x01", R"({"a\"b":1,"c\\d":2,"e\nf":3,"\u2028":4,"'''":5})"},
    {"GE\"T'", "https://h.test/x/\"\"\"/''' + `x`", "``````"},
    {"post", std::string("https://h.test/n\0" "1", 17), R"({"x":[1]})"},
    {"PO$(id)ST", "https://h.test/%s %d/$(id)/`id`?q=${HOME}&p=%PATH%", "{\"$(id)\":1}"},
    {"M\nN\r\tO", "https://h.test/caf\u00e9/\U0001F600/\u2018q\u2019", R"({"k":2})"},
    {"\u00c4\u00d6 %PATH%", "https://h.test/a\\b\\/!!", "{}"},
    {std::string("A\0" "1", 3), "https://h.test/</script>#f", "null"},
};

GeneratedTests generated_for(const Hostile& c) {
  return generate_test_code(with_body({.method = c.method, .url = c.url, .status = 201}, c.body));
}

// Runs one checker program over one file per case, each holding that case's generated code, and
// returns its JSON answer: one result per case, in order.
nlohmann::json check_each(const norvanta::testing::TempDir& dir, const std::string& interpreter, const std::string& checker,
                          const std::string& extension, const std::function<std::string(const GeneratedTests&)>& code) {
  const auto checker_file = dir.path() / ("checker" + extension);
  write_file(checker_file, checker);
  std::vector<std::string> argv = {interpreter, checker_file.string()};
  for (std::size_t i = 0; i < std::size(kHostileCaptures); ++i) {
    argv.push_back((dir.path() / ("case" + std::to_string(i) + "_test" + extension)).string());
    write_file(argv.back(), code(generated_for(kHostileCaptures[i])));
  }
  const auto ran = norvanta::testing::run_process(argv);
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  return nlohmann::json::parse(ran.out, nullptr, false);
}

// Compiles each case's Jest code as a script of its own (a syntax error names its case) and runs
// it with stand-ins for test, fetch and expect; answers what the test was called and requested.
constexpr const char* kJestChecker = R"js(
const vm = require('node:vm');
const fs = require('node:fs');
async function check(file) {
  const seen = {};
  let running;
  const standIns = {
    test: (title, fn) => { seen.title = title; running = fn(); },
    fetch: async (url, options) => { seen.url = url; seen.method = options.method; return { status: 201, json: async () => ({}) }; },
    expect: () => ({ toBe() {}, toHaveProperty() {} }),
  };
  try {
    new vm.Script(fs.readFileSync(file, 'utf8'), { filename: file }).runInNewContext(standIns);
    await running;
    return seen;
  } catch (e) {
    return { error: String(e) };
  }
}
(async () => {
  const results = [];
  for (const file of process.argv.slice(2)) results.push(await check(file));
  process.stdout.write(JSON.stringify(results));
})();
)js";

// Compiles each case's pytest code as a module of its own and runs its test functions with a
// stand-in for requests; answers the method and URL requested.
constexpr const char* kPytestChecker = R"py(
import json, sys, types

class Everything:
    def __contains__(self, key): return True

class Response:
    status_code = 201
    def json(self): return Everything()

def check(path):
    seen = {}
    def call(method, url):
        seen['method'] = method
        seen['url'] = url
        return Response()
    requests = types.SimpleNamespace(request=call, **{m: (lambda m: lambda url: call(m.upper(), url))(m)
        for m in ['get', 'post', 'put', 'patch', 'delete', 'head', 'options']})
    try:
        with open(path, 'rb') as f:
            code = compile(f.read(), path, 'exec')
        sys.modules['requests'] = requests  # what the generated import finds
        names = {}
        exec(code, names)
        for name, fn in list(names.items()):
            if name.startswith('test_'): fn()
        return seen
    except BaseException as e:
        return {'error': repr(e)}

print(json.dumps([check(path) for path in sys.argv[1:]]))
)py";

// Hostile captures: generated code parses, and run with stand-ins it carries the captured title
// and requests exactly the captured URL and method. One checker process per language runs every case.
TEST(Generation, HostileCapturesStayLiteralsInJest) {
  norvanta::testing::TempDir dir;
  const auto results = check_each(dir, "/usr/bin/node", kJestChecker, ".js", [](const auto& t) { return t.jest; });
  ASSERT_TRUE(results.is_array() && results.size() == std::size(kHostileCaptures)) << results;
  for (std::size_t i = 0; i < std::size(kHostileCaptures); ++i) {
    const Hostile& c = kHostileCaptures[i];
    const nlohmann::json expected = {{"title", c.method + " " + c.url.substr(c.url.find('/', 8)) + " returns 201"},
                                     {"url", c.url}, {"method", c.method}};
    EXPECT_EQ(results[i], expected) << generated_for(c).jest;
  }
}

TEST(Generation, HostileCapturesStayLiteralsInPytest) {
  norvanta::testing::TempDir dir;
  const auto results = check_each(dir, "/usr/bin/python3", kPytestChecker, ".py", [](const auto& t) { return t.pytest; });
  ASSERT_TRUE(results.is_array() && results.size() == std::size(kHostileCaptures)) << results;
  for (std::size_t i = 0; i < std::size(kHostileCaptures); ++i) {
    const Hostile& c = kHostileCaptures[i];
    // The shortcut names the method itself.
    const nlohmann::json expected = {{"url", c.url}, {"method", c.method == "post" ? "POST" : c.method}};
    EXPECT_EQ(results[i], expected) << generated_for(c).pytest;
  }
}

// A line break or fence in a captured method, URL or body never starts a line of its own.
TEST(Generation, HostileCapturesKeepTheMarkdownLayout) {
  const auto plain_lines = std::ranges::count(generate_api_doc_markdown(exchange({})), '\n');
  for (const Hostile& c : kHostileCaptures) {
    const std::string doc = generate_api_doc_markdown(with_body({.method = c.method, .url = c.url, .status = 201}, c.body));
    EXPECT_EQ(std::ranges::count(doc, '\n'), plain_lines) << doc;
  }
}

TEST(Generation, HostileMarkdownKeepsItsStructure) {
  auto e = with_body({.method = "GET<img src=x>",
                      .url = "https://h.test/[a](http://evil)/<script>",
                      .content_type = "text/html</script>",
                      .query = {{"n|a<b>", "v|`x`"}, {"[l](u)", "````"}}},
                     "```` a ``` b");
  e.request.host = "h`t";
  e.response->status_text = "</script>";
  const std::string doc = generate_api_doc_markdown(e);
  // No captured "<", "[" or "|" stands unescaped outside a code span.
  EXPECT_NE(doc.find("## GET\\<img src=x\\> https://h.test/\\[a\\](http://evil)/\\<script\\>\n"), std::string::npos) << doc;
  EXPECT_NE(doc.find("**Host:** ``h`t``\n"), std::string::npos) << doc;
  EXPECT_NE(doc.find("**Status:** 200 \\</script\\>\n**Content-Type:** text/html\\</script\\>\n"), std::string::npos) << doc;
  EXPECT_NE(doc.find("| n\\|a\\<b\\> | `` v\\|`x` `` |\n| \\[l\\](u) | ````` ```` ````` |\n"), std::string::npos) << doc;
  EXPECT_NE(doc.find("\n`````json\n```` a ``` b\n`````\n"), std::string::npos) << doc;
}

TEST(Comparison, HeaviestDifferenceIsTheVerdict) {
  auto req = [](std::vector<storage::Header> headers, std::string url, std::optional<std::string> body,
                std::vector<storage::QueryParameter> query = {}) {
    auto e = exchange({.url = std::move(url), .request_headers = std::move(headers), .query = std::move(query)});
    if (body) e.request.body = storage::Body::loaded(std::string_view(*body));
    return e;
  };
  const auto u = std::string("https://a.test/x");
  struct Case {
    std::string name;
    storage::TrafficEvent working, failing;
    RegressionVerdict expected;
  };
  const Case cases[] = {
      {"authorization missing",
       req({{"Authorization", "a"}, {"Content-Type", "a/b"}}, u, std::nullopt), req({}, u + "?z=1", std::nullopt),
       {"Authorization header is present on the working request but missing on the failing one.", "High",
        {"Content-Type changed: \"a/b\" \u2192 \"(none)\"."}}},
      {"authorization case differs, tie keeps the first found",
       req({{"authorization", "Bearer A"}, {"Content-Type", "x"}}, u, std::nullopt),
       req({{"AUTHORIZATION", "bearer a"}, {"Content-Type", "y"}}, u, std::nullopt),
       {"Authorization value differs between the two requests (possibly expired/invalid token on the failing one).",
        "Medium", {"Content-Type changed: \"x\" \u2192 \"y\"."}}},
      {"only on failing side: nothing",
       req({}, u, std::nullopt), req({{"Authorization", "a"}}, u, std::nullopt),
       {"No client-side request difference found \u2014 likely a server-side state change (resource deleted, "
        "quota/rate limit hit, backend deploy) rather than something wrong with this request.",
        "Low", {"Working: 200, Failing: 200, but no header/query/body differences detected."}}},
      {"body fields and a different URL",
       req({}, u, R"({"a":1,"c":2,"b":3})"), req({}, "https://b.test/x", R"({"a":5})"),
       {"Request body fields present on the working request but missing on the failing one: b, c.", "Medium",
        {"The requests hit different URLs entirely \u2014 this may not be a true regression pair."}}},
      {"arrays are not objects", req({}, u, "[1]"), req({}, u, "[2]"),
       {"Request bodies differ (non-JSON) \u2014 compare the Payload tab on both requests.", "Low", {}}},
      {"missing query names",
       req({}, u + "?a=1&b=2", std::nullopt, {{"a", "1"}, {"b", "2"}}), req({}, u + "?b=3", std::nullopt, {{"b", "3"}}),
       {"Query parameter present on the working request but missing on the failing one: a.", "Medium", {}}},
      {"one missing body field", req({}, u, R"({"a":1,"b":2})"), req({}, u, R"({"a":5})"),
       {"Request body field present on the working request but missing on the failing one: b.", "Medium", {}}},
      {"two missing query names",
       req({}, u + "?a=1&b=2", std::nullopt, {{"a", "1"}, {"b", "2"}}), req({}, u, std::nullopt),
       {"Query parameters present on the working request but missing on the failing one: a, b.", "Medium", {}}},
  };
  for (const auto& c : cases) {
    const auto v = compare_working_failing(c.working, c.failing);
    EXPECT_EQ(v.verdict, c.expected.verdict) << c.name;
    EXPECT_EQ(v.confidence, c.expected.confidence) << c.name;
    EXPECT_EQ(v.evidence, c.expected.evidence) << c.name;
  }
}

}  // namespace
}  // namespace norvanta::intelligence
