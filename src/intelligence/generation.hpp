#pragma once
// What the system writes from captured requests: a Jest and a pytest test that replay one
// request, a short Markdown description of its endpoint, and the comparison of a request that
// worked with one that failed. Pure functions of the captured events; captured text is always
// written as a literal of the output's language (code_literals.hpp).

#include "storage/traffic_model.hpp"

#include <optional>
#include <string>
#include <vector>

namespace norvanta::intelligence {

struct GeneratedTests {
  std::string jest;
  std::string pytest;
};

struct RegressionVerdict {
  std::string verdict;
  std::string confidence;  // "High", "Medium" or "Low"
  std::vector<std::string> evidence;
};

// The text of a LOADED body that is valid UTF-8; none otherwise.
std::optional<std::string> body_text(const storage::Body& body);

GeneratedTests generate_test_code(const storage::TrafficEvent& event);

// White space collapsed to single spaces; cut to `limit` bytes (at a character boundary) + "…".
std::string truncate_text(std::string_view text, std::size_t limit);
std::string generate_api_doc_markdown(const storage::TrafficEvent& event);

RegressionVerdict compare_working_failing(const storage::TrafficEvent& working, const storage::TrafficEvent& failing);

template <class J>
J generated_tests_json(const GeneratedTests& t) {
  J out = J::object();
  out["jest"] = t.jest;
  out["pytest"] = t.pytest;
  return out;
}

template <class J>
J regression_verdict_json(const RegressionVerdict& v) {
  J out = J::object();
  out["verdict"] = v.verdict;
  out["confidence"] = v.confidence;
  out["evidence"] = v.evidence;
  return out;
}

}  // namespace norvanta::intelligence
