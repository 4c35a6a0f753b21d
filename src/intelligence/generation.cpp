#include "intelligence/generation.hpp"

#include "core/json_text.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "intelligence/code_literals.hpp"
#include "intelligence/lookups.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace norvanta::intelligence {

namespace {

std::string path_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto rest = url.substr(scheme_end + 3);
  const auto slash = rest.find('/');
  return slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
}

std::vector<std::string> response_json_keys(const storage::TrafficEvent& e) {
  if (!e.response) return {};
  auto text = body_text(e.response->body);
  if (!text) return {};
  Json parsed = Json::parse(*text, nullptr, false);
  if (!parsed.is_object()) return {};
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  return keys;  // Json keeps keys in ascending byte order
}

std::string joined_lines(const std::vector<std::string>& keys, std::string_view before, std::string_view after) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += '\n';
    out += before;
    out += json_string_literal(keys[i]);
    out += after;
  }
  return out;
}

std::string test_identifier(std::string_view text) {
  std::string out;
  const std::string valid = utf8_lossy(text);
  for (std::size_t i = 0; i < valid.size();) {
    const auto byte = static_cast<unsigned char>(valid[i]);
    const std::size_t width = byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
    const bool alnum = width == 1 && ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9'));
    out += alnum ? static_cast<char>(byte) : '_';
    i += width;
  }
  return out;
}

std::string strip_underscores(std::string text) {
  const auto first = text.find_first_not_of('_');
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of('_');
  return text.substr(first, last - first + 1);
}

bool is_requests_shortcut(std::string_view method) {
  static constexpr std::array<std::string_view, 7> kShortcuts = {"get", "post", "put", "patch", "delete", "head", "options"};
  return std::find(kShortcuts.begin(), kShortcuts.end(), method) != kShortcuts.end();
}

const storage::Header* request_header(const storage::TrafficEvent& e, std::string_view name) {
  return find_header(e.request.headers, name);
}

struct Difference {
  std::string text;
  std::string label;
  int weight;
};

std::string url_before_query(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

}  // namespace

std::optional<std::string> body_text(const storage::Body& body) {
  const auto* loaded = std::get_if<storage::LoadedBody>(&body.value);
  if (!loaded) return std::nullopt;
  std::string text(loaded->bytes.begin(), loaded->bytes.end());
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

GeneratedTests generate_test_code(const storage::TrafficEvent& e) {
  const auto& method = e.request.method;
  const auto& url = e.request.url;
  const std::string path = path_of(url);
  const std::string status = std::to_string(e.response ? e.response->status_code : 0);
  const auto keys = response_json_keys(e);

  std::string jest_block = joined_lines(keys, "  expect(body).toHaveProperty(", ");");
  if (!jest_block.empty()) jest_block = "  const body = await res.json();\n" + jest_block;
  std::string jest = "test(" + js_string_literal(method + " " + path + " returns " + status, '\'') +
                     ", async () => {\n  const res = await fetch(" + js_string_literal(url, '"') +
                     ", { method: " + js_string_literal(method, '"') + " });\n  expect(res.status).toBe(" + status +
                     ");\n" + jest_block + "\n});";

  const std::string lower_method = to_unicode_lower(method);
  const std::string name = strip_underscores(test_identifier(to_unicode_lower(method + "_" + path)));
  std::string py_block = joined_lines(keys, "    assert ", " in body");
  if (!py_block.empty()) py_block = "\n    body = response.json()\n" + py_block;
  const std::string call = is_requests_shortcut(lower_method)
                               ? "requests." + lower_method + "(" + python_string_literal(url) + ")"
                               : "requests.request(" + python_string_literal(method) + ", " +
                                     python_string_literal(url) + ")";
  // The file imports what it calls, so that pytest runs it as it stands.
  std::string pytest = "import requests\n\n\ndef test_" + name + "():\n    response = " + call +
                       "\n    assert response.status_code == " + status + py_block;
  return {std::move(jest), std::move(pytest)};
}

std::string truncate_text(std::string_view text, std::size_t limit) {
  std::string joined;
  for (auto word : split_white_space(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  if (joined.size() <= limit) return joined;
  std::size_t cut = limit;
  // Back up to the start of a character so the cut never splits one.
  while (cut > 0 && (static_cast<unsigned char>(joined[cut]) & 0xC0) == 0x80) --cut;
  return joined.substr(0, cut) + "\u2026";
}

std::string generate_api_doc_markdown(const storage::TrafficEvent& e) {
  std::string rows;
  if (e.request.query_params.empty()) {
    rows = "| _(none)_ | |";
  } else {
    for (std::size_t i = 0; i < e.request.query_params.size(); ++i) {
      const auto& q = e.request.query_params[i];
      if (i > 0) rows += '\n';
      rows += "| " + markdown_text(q.name) + " | " + markdown_code_span(truncate_text(q.value, 40), true) + " |";
    }
  }
  std::string body = "(no body captured)";
  if (e.response) {
    if (auto text = body_text(e.response->body)) body = truncate_text(*text, 800);
  }
  const std::string fence(std::max<std::size_t>(3, longest_backtick_run(body) + 1), '`');
  const std::string status = std::to_string(e.response ? e.response->status_code : 0);
  const std::string status_text = e.response ? e.response->status_text : std::string();
  const std::string content_type =
      e.response && e.response->content_type ? *e.response->content_type : std::string("unknown");

  std::string out;
  out += "## " + markdown_text(e.request.method) + " " + markdown_text(e.request.url) + "\n\n";
  out += "**Host:** " + markdown_code_span(e.request.host, false) + "\n";
  out += "**Status:** " + status + " " + markdown_text(status_text) + "\n";
  out += "**Content-Type:** " + markdown_text(content_type) + "\n\n";
  out += "### Query Parameters\n| Name | Example value |\n|---|---|\n" + rows + "\n\n";
  out += "### Example Response\n" + fence + "json\n" + body + "\n" + fence + "\n\n";
  out += "*Auto-generated from a captured request \u2014 verify before publishing as real API docs.*";
  return out;
}

RegressionVerdict compare_working_failing(const storage::TrafficEvent& working, const storage::TrafficEvent& failing) {
  std::vector<Difference> found;

  if (const auto* w = request_header(working, "authorization")) {
    const auto* f = request_header(failing, "authorization");
    if (!f) {
      found.push_back({"Authorization header is present on the working request but missing on the failing one.", "High", 3});
    } else if (f->value != w->value) {
      found.push_back({"Authorization value differs between the two requests (possibly expired/invalid token on the "
                       "failing one).",
                       "Medium", 2});
    }
  }

  const auto* wct = request_header(working, "content-type");
  const auto* fct = request_header(failing, "content-type");
  if ((wct == nullptr) != (fct == nullptr) || (wct && fct && wct->value != fct->value)) {
    const std::string w = wct ? wct->value : "(none)";
    const std::string f = fct ? fct->value : "(none)";
    found.push_back({"Content-Type changed: \"" + w + "\" \u2192 \"" + f + "\".", "Medium", 2});
  }

  std::set<std::string> failing_names;
  for (const auto& q : failing.request.query_params) failing_names.insert(q.name);
  std::vector<std::string> missing_names;
  for (const auto& q : working.request.query_params) {
    if (!failing_names.contains(q.name) && std::find(missing_names.begin(), missing_names.end(), q.name) == missing_names.end()) {
      missing_names.push_back(q.name);
    }
  }
  if (!missing_names.empty()) {
    const auto noun = noun_for_count(missing_names.size(), "Query parameter", "Query parameters");
    found.push_back({std::string(noun) + " present on the working request but missing on the failing one: " +
                         join_text(missing_names, ", ") + ".",
                     "Medium", 2});
  }

  const auto wb = body_text(working.request.body);
  const auto fb = body_text(failing.request.body);
  if (wb || fb) {
    Json wj = wb ? Json::parse(*wb, nullptr, false) : Json();
    Json fj = fb ? Json::parse(*fb, nullptr, false) : Json();
    if (wb && fb && wj.is_object() && fj.is_object()) {
      std::vector<std::string> missing_fields;
      for (auto it = wj.begin(); it != wj.end(); ++it) {
        if (!fj.contains(it.key())) missing_fields.push_back(it.key());
      }
      if (!missing_fields.empty()) {
        const auto noun = noun_for_count(missing_fields.size(), "Request body field", "Request body fields");
        found.push_back({std::string(noun) + " present on the working request but missing on the failing one: " +
                             join_text(missing_fields, ", ") + ".",
                         "Medium", 2});
      }
    } else if (!(wb && fb && *wb == *fb)) {
      found.push_back({"Request bodies differ (non-JSON) \u2014 compare the Payload tab on both requests.", "Low", 1});
    }
  }

  if (url_before_query(working.request.url) != url_before_query(failing.request.url)) {
    found.push_back({"The requests hit different URLs entirely \u2014 this may not be a true regression pair.", "Low", 1});
  }

  if (found.empty()) {
    const auto status = [](const storage::TrafficEvent& e) { return std::to_string(e.response ? e.response->status_code : 0); };
    return {"No client-side request difference found \u2014 likely a server-side state change (resource deleted, "
            "quota/rate limit hit, backend deploy) rather than something wrong with this request.",
            "Low",
            {"Working: " + status(working) + ", Failing: " + status(failing) +
             ", but no header/query/body differences detected."}};
  }
  std::stable_sort(found.begin(), found.end(), [](const Difference& a, const Difference& b) { return a.weight > b.weight; });
  RegressionVerdict verdict{found.front().text, found.front().label, {}};
  for (std::size_t i = 1; i < found.size(); ++i) verdict.evidence.push_back(found[i].text);
  return verdict;
}

}  // namespace norvanta::intelligence
