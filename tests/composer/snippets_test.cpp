// Snippets: the exact texts, and hostile values that must come out of bash and node unchanged.

#include "composer/snippets.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <fstream>

namespace norvanta::composer {
namespace {

PreparedRequest get_with_header() { return {"GET", "http://h/p?q=1#frag", {{"A", "b"}}, "", std::nullopt}; }

TEST(Snippets, ExactTexts) {
  const PreparedRequest plain = get_with_header();
  EXPECT_EQ(curl_posix_snippet(plain), "curl -X GET \\\n  'http://h/p?q=1#frag' \\\n  -H 'A: b'");
  EXPECT_EQ(curl_powershell_snippet(plain), "curl.exe -X GET `\n  'http://h/p?q=1#frag' `\n  -H 'A: b'");
  EXPECT_EQ(fetch_snippet(plain),
            "fetch(\"http://h/p?q=1#frag\", {\n  method: \"GET\",\n  headers: {\n    \"A\": \"b\"\n  }\n});");
  EXPECT_EQ(raw_http_snippet(plain), "GET /p?q=1 HTTP/1.1\r\nHost: h\r\nA: b\r\n\r\n");

  const PreparedRequest quoted{"POST", "http://h:8080/", {{"HOST", "x"}, {"V", "it's"}}, "a\n\t\x01", std::nullopt};
  EXPECT_EQ(curl_posix_snippet(quoted),
            "curl -X POST \\\n  'http://h:8080/' \\\n  -H 'HOST: x' \\\n  -H 'V: it'\\''s' \\\n  --data-raw 'a\n\t\x01'");
  EXPECT_NE(curl_powershell_snippet(quoted).find("-H 'V: it''s'"), std::string::npos);
  EXPECT_NE(fetch_snippet(quoted).find("  }," "\n  body: \"a\\n\\t\\u0001\"\n});"), std::string::npos);
  EXPECT_EQ(raw_http_snippet(quoted), "POST / HTTP/1.1\r\nHOST: x\r\nV: it's\r\n\r\na\n\t\x01");

  const PreparedRequest binary{"PUT", "http://h:8080/x", {}, "\xff\xfe", std::nullopt};
  EXPECT_EQ(curl_posix_snippet(binary), "curl -X PUT \\\n  'http://h:8080/x' \\\n  # binary body omitted from generated command");
  EXPECT_EQ(fetch_snippet(binary),
            "fetch(\"http://h:8080/x\", {\n  method: \"PUT\",\n  headers: {\n\n  },\n  body: /* binary body omitted */ undefined\n});");
  EXPECT_EQ(raw_http_snippet(binary), "PUT /x HTTP/1.1\r\nHost: h\r\n\r\n[binary body, 2 bytes]");
  EXPECT_EQ(curl_posix_snippet({"M<x>", "http://h/", {}, "", {}}).substr(0, 17), "curl -X 'M<x>' \\\n");
}

int run_program(const std::vector<std::string>& argv, std::string& output) {
  std::string command;
  for (const auto& arg : argv) command += "'" + arg + "' ";
  FILE* pipe = ::popen((command + "2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Values that would break naive quoting in one language or another.
const std::vector<std::string> kHostile = {
    "it's", "'; touch /tmp/pwned; echo '", "$(id)", "`id`", "\\'\\\\", "\"quoted\"", "a\nb", "\xE2\x80\x98x\xE2\x80\x99",
    "*?[]{}~!#", "</script>", "\xE2\x80\xA8line", "${HOME}", "%PATH%", "\\u0041",
};

TEST(Snippets, HostileValuesSurviveBashAndNodeUnchanged) {
  norvanta::testing::TempDir dir;
  for (const auto& hostile : kHostile) {
    const PreparedRequest request{"P_O-S.T", "http://h/?" + hostile, {{"X-V", hostile}}, hostile, std::nullopt};
    // bash: curl is a function that prints each argument followed by a NUL.
    const auto script = dir.path() / "s.sh";
    std::ofstream(script) << "curl() { for a in \"$@\"; do printf '%s\\0' \"$a\"; done; }\n" << curl_posix_snippet(request) << "\n";
    std::string out;
    ASSERT_EQ(run_program({"bash", "-n", script.string()}, out), 0) << out;
    out.clear();
    ASSERT_EQ(run_program({"bash", script.string()}, out), 0) << out;
    const std::string expected = std::string("-X\0P_O-S.T\0", 11) + request.url + std::string("\0-H\0", 4) + "X-V: " +
                                 hostile + std::string("\0--data-raw\0", 12) + hostile + std::string("\0", 1);
    EXPECT_EQ(out, expected) << curl_posix_snippet(request);

    // node: fetch replaced by a function that prints its arguments as JSON.
    const auto js = dir.path() / "s.js";
    std::ofstream(js) << "globalThis.fetch = (u, o) => process.stdout.write(JSON.stringify([u, o]));\n" << fetch_snippet(request)
                      << "\n";
    out.clear();
    ASSERT_EQ(run_program({"node", "--check", js.string()}, out), 0) << out;
    out.clear();
    ASSERT_EQ(run_program({"node", js.string()}, out), 0) << out;
    EXPECT_EQ(Json::parse(out), (Json::array({request.url, {{"method", "P_O-S.T"}, {"headers", {{"X-V", hostile}}}, {"body", hostile}}})));
  }
}

TEST(Snippets, PowerShellQuotingDoublesEveryQuoteKind) {
  EXPECT_EQ(powershell_quoted("it's \xE2\x80\x98x\xE2\x80\x99 \xE2\x80\x9B"),
            "'it''s \xE2\x80\x98\xE2\x80\x98x\xE2\x80\x99\xE2\x80\x99 \xE2\x80\x9B\xE2\x80\x9B'");
  EXPECT_EQ(curl_powershell_snippet({"a b", "http://h/", {}, "", {}}).substr(0, 18), "curl.exe -X 'a b' ");
}

}  // namespace
}  // namespace norvanta::composer
