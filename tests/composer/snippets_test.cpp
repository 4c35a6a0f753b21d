// Snippets: the exact texts, and hostile values that must come out of bash and node unchanged.

#include "composer/imports.hpp"
#include "composer/snippets.hpp"
#include "composer_harness.hpp"
#include "support/compression.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace norvanta::composer {
namespace {

PreparedRequest get_with_header() { return {"GET", "http://h/p?q=1#frag", {{"A", "b"}}, "", std::nullopt}; }

TEST(Snippets, ExactTexts) {
  const PreparedRequest plain = get_with_header();
  EXPECT_EQ(curl_posix_snippet(plain), "curl -X 'GET' \\\n  --globoff \\\n  'http://h/p?q=1#frag' \\\n  -H 'A: b'");
  EXPECT_EQ(curl_powershell_snippet(plain), "curl.exe -X 'GET' `\n  --globoff `\n  'http://h/p?q=1#frag' `\n  -H 'A: b'");
  EXPECT_EQ(fetch_snippet(plain),
            "fetch(\"http://h/p?q=1#frag\", {\n  method: \"GET\",\n  headers: {\n    \"A\": \"b\"\n  }\n});");
  EXPECT_EQ(raw_http_snippet(plain), "GET /p?q=1 HTTP/1.1\r\nHost: h\r\nA: b\r\n\r\n");

  const PreparedRequest quoted{"POST", "http://h:8080/", {{"HOST", "x"}, {"V", "it's"}}, "a\n\t\x01", std::nullopt};
  EXPECT_EQ(curl_posix_snippet(quoted),
            "curl -X 'POST' \\\n  --globoff \\\n  'http://h:8080/' \\\n  -H 'HOST: x' \\\n  -H 'V: it'\\''s' \\\n  --data-raw 'a\n\t\x01'");
  EXPECT_NE(curl_powershell_snippet(quoted).find("-H 'V: it''s'"), std::string::npos);
  EXPECT_NE(fetch_snippet(quoted).find("  }," "\n  body: \"a\\n\\t\\u0001\"\n});"), std::string::npos);
  EXPECT_EQ(raw_http_snippet(quoted), "POST / HTTP/1.1\r\nHOST: x\r\nV: it's\r\n\r\na\n\t\x01");

  const PreparedRequest binary{"PUT", "http://h:8080/x", {}, "\xff\xfe", std::nullopt};
  EXPECT_EQ(curl_posix_snippet(binary), "curl -X 'PUT' \\\n  --globoff \\\n  'http://h:8080/x' \\\n  # binary body omitted from generated command");
  EXPECT_EQ(fetch_snippet(binary),
            "fetch(\"http://h:8080/x\", {\n  method: \"PUT\",\n  headers: {\n\n  },\n  body: /* binary body omitted */ undefined\n});");
  EXPECT_EQ(raw_http_snippet(binary), "PUT /x HTTP/1.1\r\nHost: h\r\n\r\n[binary body, 2 bytes]");
  EXPECT_EQ(curl_posix_snippet({"M<x>", "http://h/", {}, "", {}}).substr(0, 17), "curl -X 'M<x>' \\\n");
}

// A request that asked for a coding gets --compressed, whatever the header's case or spacing; one
// that refused every coding it names, or named none of gzip, deflate and br, does not.
TEST(Snippets, CurlDecodesWhatTheRequestAskedToBeCoded) {
  const std::pair<std::string, bool> cases[] = {
      {"gzip, deflate, br", true}, {"BR", true},           {" deflate ;q=0.5", true}, {"identity, gzip", true},
      {"identity", false},        {"zstd, x-gzip", false}, {"gzip;q=0, br;q=0.0", false}, {"*", false},
  };
  for (const auto& [value, compressed] : cases) {
    const PreparedRequest request{"GET", "http://h/", {{"accept-Encoding", value}}, "b", std::nullopt};
    const std::string posix = curl_posix_snippet(request);
    EXPECT_EQ(posix.find(" \\\n  --compressed \\\n  --data-raw 'b'") != std::string::npos, compressed) << value << "\n" << posix;
    EXPECT_EQ(curl_powershell_snippet(request).find(" `\n  --compressed `\n") != std::string::npos, compressed) << value;
  }
  EXPECT_EQ(curl_posix_snippet({"GET", "-o/tmp/x", {}, "", std::nullopt}), "curl -X 'GET' \\\n  --globoff \\\n  --url '-o/tmp/x'");
}

// Values that would break naive quoting in one language or another.
const std::vector<std::string> kHostile = {
    "it's", "'; touch /tmp/pwned; echo '", "$(id)", "`id`", "\\'\\\\", "\"quoted\"", "a\nb", "\xE2\x80\x98x\xE2\x80\x99",
    "*?[]{}~!#", "</script>", "\xE2\x80\xA8line", "${HOME}", "%PATH%", "\\u0041", "PO$(id)ST", "a\nb\r\tc",
    "100%s %d", "-X", "@/etc/passwd", "@-", "-d", "caf\xC3\xA9 \xE2\x80\x9Bq\xE2\x80\x9A \xF0\x9F\x98\x80", "!!",
};

// The hostile text as the method, in the URL, as a header's name and value, and as the body.
PreparedRequest hostile_request(const std::string& hostile) {
  return {hostile, "http://h/?" + hostile, {{"X-" + hostile, hostile}, {"X-Plain", "v"}}, hostile, std::nullopt};
}

// The arguments curl receives from a snippet: -X, the method, the URL, -H and "name: value" per
// header, then --data-raw and the body.
std::vector<std::string> curl_arguments(const PreparedRequest& request) {
  std::vector<std::string> args = {"-X", request.method, "--globoff", request.url};
  for (const auto& header : request.headers) {
    args.push_back("-H");
    args.push_back(header.name + ": " + header.value);
  }
  args.push_back("--data-raw");
  args.push_back(request.body);
  return args;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One bash script holds every case's snippet in a function of its own: `bash -n` checks them all
// before any runs, then one run calls each in a subshell with curl replaced by a function that
// prints each argument followed by a NUL, into the case's own file.
TEST(Snippets, HostileValuesSurviveBash) {
  norvanta::testing::TempDir dir;
  std::ofstream script(dir.path() / "cases.sh", std::ios::binary);
  script << "curl() { for a in \"$@\"; do printf '%s\\0' \"$a\"; done; }\n";
  for (std::size_t i = 0; i < kHostile.size(); ++i)
    script << "case_" << i << "() {\n" << curl_posix_snippet(hostile_request(kHostile[i])) << "\n}\n";
  for (std::size_t i = 0; i < kHostile.size(); ++i) script << "( case_" << i << " ) > \"$1/" << i << ".out\"\n";
  script.close();
  const std::string path = (dir.path() / "cases.sh").string();

  const auto checked = norvanta::testing::run_process({"/usr/bin/bash", "-n", path});
  ASSERT_EQ(checked.exit_code, 0) << checked.err << read_file(path);
  const auto ran = norvanta::testing::run_process({"/usr/bin/bash", path, dir.path().string()});
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  for (std::size_t i = 0; i < kHostile.size(); ++i) {
    const auto request = hostile_request(kHostile[i]);
    std::string expected;
    for (const auto& arg : curl_arguments(request)) expected += arg + std::string(1, '\0');
    EXPECT_EQ(read_file(dir.path() / (std::to_string(i) + ".out")), expected) << curl_posix_snippet(request);
  }
}

// One node process compiles each case's snippet as a script of its own (a syntax error names its
// case) and runs it with fetch replaced by a function that keeps its arguments.
constexpr const char* kFetchChecker = R"js(
const vm = require('node:vm');
const fs = require('node:fs');
const results = process.argv.slice(2).map((file) => {
  try {
    const script = new vm.Script(fs.readFileSync(file, 'utf8'), { filename: file });
    let call = null;
    script.runInNewContext({ fetch: (url, options) => { call = [url, options]; } });
    return call;
  } catch (e) {
    return { error: String(e) };
  }
});
process.stdout.write(JSON.stringify(results));
)js";

TEST(Snippets, HostileValuesSurviveNode) {
  norvanta::testing::TempDir dir;
  std::ofstream(dir.path() / "checker.js") << kFetchChecker;
  std::vector<std::string> argv = {"/usr/bin/node", (dir.path() / "checker.js").string()};
  for (std::size_t i = 0; i < kHostile.size(); ++i) {
    argv.push_back((dir.path() / ("case" + std::to_string(i) + ".js")).string());
    std::ofstream(argv.back(), std::ios::binary) << fetch_snippet(hostile_request(kHostile[i])) << "\n";
  }
  const auto ran = norvanta::testing::run_process(argv);
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  const Json results = Json::parse(ran.out, nullptr, false);
  ASSERT_TRUE(results.is_array() && results.size() == kHostile.size()) << ran.out;
  for (std::size_t i = 0; i < kHostile.size(); ++i) {
    const auto request = hostile_request(kHostile[i]);
    Json headers = Json::object();
    for (const auto& header : request.headers) headers[header.name] = header.value;
    EXPECT_EQ(results[i], (Json::array({request.url, {{"method", request.method}, {"headers", headers}, {"body", request.body}}})))
        << fetch_snippet(request);
  }
}

TEST(Snippets, PowerShellQuotingDoublesEveryQuoteKind) {
  EXPECT_EQ(powershell_quoted("it's \xE2\x80\x98x\xE2\x80\x99 \xE2\x80\x9B"),
            "'it''s \xE2\x80\x98\xE2\x80\x98x\xE2\x80\x99\xE2\x80\x99 \xE2\x80\x9B\xE2\x80\x9B'");
  EXPECT_EQ(curl_powershell_snippet({"a b", "http://h/", {}, "", {}}).substr(0, 18), "curl.exe -X 'a b' ");
}

// PowerShell's rule for a single-quoted string: it runs from a quotation mark (' or one of
// U+2018..U+201B) to the next one that is not doubled; a doubled one stands for one. Arguments are
// separated by spaces, and a backtick before a line feed continues the line. Gives the words of
// the command, or none when a string is left open or anything else stands between the words.
std::optional<std::vector<std::string>> powershell_words(std::string_view text) {
  const auto quote_width = [&](std::size_t i) -> std::size_t {
    if (i < text.size() && text[i] == '\'') return 1;
    if (i + 2 < text.size() && text.substr(i, 2) == "\xE2\x80" && static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x9B)
      return 3;
    return 0;
  };
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
    } else if (text.substr(i, 2) == "`\n") {
      i += 2;
    } else if (const std::size_t open = quote_width(i)) {
      std::string word;
      i += open;
      for (;;) {
        if (i >= text.size()) return std::nullopt;
        const std::size_t width = quote_width(i);
        if (width == 0) {
          word += text[i++];
        } else if (const std::size_t next = quote_width(i + width)) {
          word += text.substr(i, width);
          i += width + next;
        } else {
          i += width;
          break;
        }
      }
      words.push_back(word);
    } else {
      const std::size_t end = text.find_first_of(" `'", i);
      const std::string word(text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
      if (word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-") != std::string::npos) return std::nullopt;
      words.push_back(word);
      i += word.size();
    }
  }
  return words;
}

TEST(Snippets, HostileValuesKeepPowerShellQuotingRule) {
  for (const auto& hostile : kHostile) {
    const auto request = hostile_request(hostile);
    const std::string snippet = curl_powershell_snippet(request);
    auto words = powershell_words(snippet);
    ASSERT_TRUE(words) << snippet;
    std::vector<std::string> expected = {"curl.exe"};
    for (auto& arg : curl_arguments(request)) expected.push_back(std::move(arg));
    EXPECT_EQ(*words, expected) << snippet;
  }
}

std::string body_of(const std::string& raw_request) {
  const auto end = raw_request.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : raw_request.substr(end + 4);
}

// Bodies that curl would read from a file or standard input, or that a shell would run or end a
// quote on, each sent by the real curl running the POSIX snippet in bash to a loopback origin. The
// origin receives exactly the body, in a folder holding the files the bodies name and with other
// bytes waiting on standard input; nothing is run, written or read besides.
TEST(Snippets, RealCurlSendsExactlyTheCapturedBody) {
  norvanta::testing::TempDir dir;
  const std::string secret_path = (dir.path() / "secret.txt").string();
  std::ofstream(secret_path) << "file-secret";
  const std::string coded = R"({"decoded":true})";
  testing::LocalOrigin origin([&](const std::string& raw) -> std::optional<std::string> {
    if (raw.starts_with("GET /coded ")) {
      return testing::LocalOrigin::response("200 OK", "Content-Encoding: gzip\r\n",
                                            norvanta::testing::gzip_coded(coded));
    }
    return testing::LocalOrigin::response("200 OK", "", "ok");
  });
  const std::vector<std::string> bodies = {
      "@secret.txt", "@" + secret_path, "@-", "-d", "--data-binary", "'\"quoted\" 'single'", "$(touch ran-dollar)",
      "`touch ran-backtick`", "a\nb\r\nc\n", "x=1&y=@secret.txt", "<secret.txt", "${HOME} !! \\", "@",
  };
  std::ofstream script(dir.path() / "cases.sh", std::ios::binary);
  script << "set -e\ncd \"$1\"\n";
  for (const auto& body : bodies) {
    const PreparedRequest request{"POST", origin.url("/echo"), {{"Content-Type", "text/plain"}}, body, std::nullopt};
    script << "printf 'from-stdin' | " << curl_posix_snippet(request) << " -sS -o /dev/null\n";
  }
  // A URL that begins with "-" must stay a URL: as an option it would make curl read a config file
  // that fetches another place and writes a file.
  std::ofstream(dir.path() / "config") << "url = \"" << origin.url("/leak") << "\"\noutput = \"written\"\n";
  script << curl_posix_snippet({"GET", "-K" + (dir.path() / "config").string(), {}, "", std::nullopt})
         << " -sS --max-time 5 || true\n";
  const PreparedRequest gzip_request{"GET", origin.url("/coded"), {{"Accept-Encoding", "gzip, deflate, br"}}, "", std::nullopt};
  script << curl_posix_snippet(gzip_request) << " -sS\n";
  script.close();

  const auto ran = norvanta::testing::run_process({"/usr/bin/bash", (dir.path() / "cases.sh").string(), dir.path().string()});
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(ran.out, coded);  // decoded, as --compressed asks
  ASSERT_TRUE(origin.wait_for_requests(bodies.size() + 1));
  const auto requests = origin.requests();
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(body_of(requests[i]), bodies[i]) << requests[i];
    EXPECT_NE(requests[i].find("\r\nContent-Length: " + std::to_string(bodies[i].size()) + "\r\n"), std::string::npos);
  }
  for (const char* left : {"ran-dollar", "ran-backtick", "written"}) EXPECT_FALSE(std::filesystem::exists(dir.path() / left)) << left;
  EXPECT_EQ(requests.size(), bodies.size() + 1);  // and none to /leak
  for (const auto& request : requests) EXPECT_FALSE(request.starts_with("GET /leak ")) << request;
}

constexpr std::size_t kArgumentLimit = 128 * 1024;  // the shortest argument Linux refuses, with its NUL

// Bodies no command-line argument can carry: each curl form ends in one comment line that says
// the body was left out and why; the longest body an argument can carry is still sent.
TEST(Snippets, BodiesAnArgumentCannotCarryAreLeftOutWithAComment) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xff\xfe", "# binary body omitted from generated command"},
      {std::string("a\0b", 3),
       "# body omitted from generated command: it holds a NUL byte, which no command-line argument can carry"},
      {std::string(kArgumentLimit, 'x'),
       "# body omitted from generated command: its 131072 bytes are more than a command-line argument can carry (128 KiB)"},
  };
  for (const auto& [body, comment] : cases) {
    const PreparedRequest request{"POST", "http://h/", {}, body, std::nullopt};
    EXPECT_EQ(curl_posix_snippet(request), "curl -X 'POST' \\\n  --globoff \\\n  'http://h/' \\\n  " + comment);
    EXPECT_EQ(curl_powershell_snippet(request), "curl.exe -X 'POST' `\n  --globoff `\n  'http://h/' `\n  " + comment);
  }
  const std::string longest(kArgumentLimit - 1, 'x');
  EXPECT_TRUE(curl_posix_snippet({"POST", "http://h/", {}, longest, std::nullopt}).ends_with(" --data-raw '" + longest + "'"));
}

// A request opened from a recording whose body was not captured: the curl forms and fetch name
// the missing body on a comment line and leave out the headers that would frame it, whatever its
// letter case; a line break in the reason cannot end the comment. The raw text shows what is sent.
TEST(Snippets, ABodyNotCapturedIsNamedAndItsFramingLeftOut) {
  const PreparedRequest request{"POST",
                                "http://h/up",
                                {{"content-length", "20000000"}, {"X-After", "1"}, {"Transfer-Encoding", "chunked"}},
                                "",
                                std::nullopt,
                                "it was larger than the 10 MiB capture limit\nrm -rf ~\xE2\x80\xA8x()"};
  const std::string comment =
      "# body omitted from generated command: it was not captured (it was larger than the 10 MiB capture limit rm -rf ~ x())";
  EXPECT_EQ(curl_posix_snippet(request),
            "curl -X 'POST' \\\n  --globoff \\\n  'http://h/up' \\\n  -H 'X-After: 1' \\\n  " + comment);
  EXPECT_EQ(curl_powershell_snippet(request),
            "curl.exe -X 'POST' `\n  --globoff `\n  'http://h/up' `\n  -H 'X-After: 1' `\n  " + comment);
  EXPECT_EQ(fetch_snippet(request),
            "fetch(\"http://h/up\", {\n  method: \"POST\",\n  headers: {\n    \"X-After\": \"1\"\n  }\n"
            "  // body omitted: it was not captured (it was larger than the 10 MiB capture limit rm -rf ~ x())\n});");
  EXPECT_EQ(raw_http_snippet(request),
            "POST /up HTTP/1.1\r\nHost: h\r\ncontent-length: 20000000\r\nX-After: 1\r\nTransfer-Encoding: chunked\r\n\r\n");
  // A body sent after all (typed in since) is what the snippets carry; the note no longer applies.
  PreparedRequest typed = request;
  typed.body = "x";
  EXPECT_EQ(curl_posix_snippet(typed).find("not captured"), std::string::npos);
  EXPECT_EQ(fetch_snippet(typed).find("not captured"), std::string::npos);
  // fetch leaves a binary body's framing out as well.
  const PreparedRequest binary{"PUT", "http://h/", {{"Content-Length", "2"}, {"X-After", "1"}}, "\xff\xfe", std::nullopt};
  EXPECT_EQ(fetch_snippet(binary), "fetch(\"http://h/\", {\n  method: \"PUT\",\n  headers: {\n    \"X-After\": \"1\"\n  },"
                                   "\n  body: /* binary body omitted */ undefined\n});");
}

// The real curl running each POSIX snippet in bash against a loopback origin: a URL holding glob
// patterns is fetched once, as it stands; a command whose body was left out still runs and sends
// its request without one, and without the captured Content-Length or Transfer-Encoding that
// would keep both ends waiting for it; a header too long for an argument is left out and the
// headers after it are sent; the longest body an argument can carry arrives whole. Every snippet
// imports back with its URL.
TEST(Snippets, RealCurlFetchesTheCapturedUrlOnce) {
  testing::LocalOrigin origin([](const std::string&) -> std::optional<std::string> {
    return testing::LocalOrigin::response("200 OK", "", "ok");
  });
  const std::string longest(kArgumentLimit - 1, 'x');
  const std::string too_long(kArgumentLimit, 'z');
  auto framed = [](std::size_t size) -> std::vector<storage::Header> {
    return {{"Content-Length", std::to_string(size)}, {"X-After", "1"}, {"transfer-encoding", "chunked"}};
  };
  const struct {
    std::string method;
    std::string target;
    std::vector<storage::Header> headers;
    std::string body;
    std::string received;
    std::vector<std::string> sent_headers;  // lines the origin must see
    std::optional<std::string> not_captured = std::nullopt;
  } cases[] = {
      {"GET", "/glob?n=[1-3]&m={a,b}", {}, "", "", {}},
      {"GET", "/glob/{x,y}/[0-9]", {}, "", "", {}},
      {"POST", "/nul", framed(3), std::string("a\0b", 3), "", {"X-After: 1"}},
      {"POST", "/not-utf8", framed(2), "\xff\xfe", "", {"X-After: 1"}},
      {"POST", "/long", framed(kArgumentLimit), std::string(kArgumentLimit, 'y'), "", {"X-After: 1"}},
      {"POST", "/longest", {{"Content-Length", std::to_string(longest.size())}}, longest, longest,
       {"Content-Length: " + std::to_string(longest.size())}},
      {"GET", "/long-header", {{"X-Big", too_long}, {"X-After", "1"}}, "", "", {"X-After: 1"}},
      {"POST", "/long-header-and-body", {{"X-Big", too_long}, {"Content-Length", "2"}, {"X-After", "1"}}, "\xff\xfe", "",
       {"X-After: 1"}},
      {"POST", "/not-captured", framed(20000000), "", "", {"X-After: 1"}, "it was larger than the 10 MiB capture limit"},
  };
  norvanta::testing::TempDir dir;
  std::ofstream script(dir.path() / "cases.sh", std::ios::binary);
  // A snippet that keeps both ends waiting fails the test instead of hanging it.
  script << "set -e\ncurl() { command curl --max-time 20 \"$@\"; }\n";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const PreparedRequest request{cases[i].method, origin.url(cases[i].target), cases[i].headers,
                                  cases[i].body,   std::nullopt,                  cases[i].not_captured};
    const std::string snippet = curl_posix_snippet(request);
    script << "case_" << i << "() {\n" << snippet << "\n}\ncase_" << i << " >/dev/null\n";
    auto imported = parse_curl_command(snippet);
    ASSERT_TRUE(imported) << snippet;
    EXPECT_EQ(imported->url, request.url);
  }
  script.close();

  const auto ran = norvanta::testing::run_process({"/usr/bin/bash", (dir.path() / "cases.sh").string()});
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  // curl has ended, so every request it made has been received.
  const auto requests = origin.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string& received = requests[i];
    EXPECT_TRUE(received.starts_with(cases[i].method + " " + cases[i].target + " HTTP/1.1\r\n")) << received.substr(0, 80);
    EXPECT_EQ(body_of(received), cases[i].received) << cases[i].target;
    const std::string head = received.substr(0, received.find("\r\n\r\n") + 2);
    for (const auto& line : cases[i].sent_headers) {
      EXPECT_NE(head.find("\r\n" + line + "\r\n"), std::string::npos) << cases[i].target << ": " << line;
    }
    for (const char* absent : {"X-Big:", "Transfer-Encoding:", "transfer-encoding:"}) {
      EXPECT_EQ(head.find(absent), std::string::npos) << cases[i].target << ": " << absent;
    }
    if (cases[i].received.empty()) {
      EXPECT_EQ(head.find("Content-Length:"), std::string::npos) << cases[i].target;
    }
  }
}

// What a curl form leaves out it says on comment lines after every argument: a comment runs to the
// end of its line, so an argument after one would start another command. The PowerShell form
// leaves out the same.
TEST(Snippets, LeftOutPartsAreCommentLinesAfterTheArguments) {
  const std::string too_long(kArgumentLimit - 7, 'z');  // with "X-Big: ", one byte too long
  const PreparedRequest request{
      "POST", "http://h/", {{"X-Big", too_long}, {"Content-Length", "3"}, {"Accept", "*/*"}}, std::string("a\0b", 3),
      std::nullopt};
  const std::string header_comment =
      "# header X-Big omitted from generated command: its 131072 bytes are more than a command-line argument can carry "
      "(128 KiB)";
  const std::string body_comment =
      "# body omitted from generated command: it holds a NUL byte, which no command-line argument can carry";
  EXPECT_EQ(curl_posix_snippet(request), "curl -X 'POST' \\\n  --globoff \\\n  'http://h/' \\\n  -H 'Accept: */*' \\\n  " +
                                             header_comment + " \\\n  " + body_comment);
  EXPECT_EQ(curl_powershell_snippet(request),
            "curl.exe -X 'POST' `\n  --globoff `\n  'http://h/' `\n  -H 'Accept: */*' `\n  " + header_comment + " `\n  " +
                body_comment);
  // A body that is sent keeps the request's own framing headers; so does a request without a body.
  const PreparedRequest sent{"POST", "http://h/", {{"Content-Length", "1"}}, "x", std::nullopt};
  EXPECT_NE(curl_posix_snippet(sent).find("-H 'Content-Length: 1'"), std::string::npos);
  const PreparedRequest no_body{"GET", "http://h/", {{"Content-Length", "0"}}, "", std::nullopt};
  EXPECT_NE(curl_posix_snippet(no_body).find("-H 'Content-Length: 0'"), std::string::npos);
  const std::string fits(kArgumentLimit - 8, 'z');  // "X-Big: " and it: the longest argument
  EXPECT_TRUE(curl_posix_snippet({"GET", "http://h/", {{"X-Big", fits}}, "", std::nullopt}).ends_with("-H 'X-Big: " + fits + "'"));
}

}  // namespace
}  // namespace norvanta::composer
