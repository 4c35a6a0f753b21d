// The intelligence commands: analysing a request or a session into stored findings, reading
// them, the user's verdicts on a finding, the diagnosis report, the local assistant, and the
// tests, documentation and working/failing comparison generated from captured requests. Ids are
// converted first, in key order; then the services run in order and the first failure answers.

#include "commands/app_state.hpp"
#include "commands/blocking_work.hpp"
#include "commands/command_table.hpp"
#include "core/text.hpp"
#include "intelligence/assistant.hpp"
#include "intelligence/engine.hpp"
#include "intelligence/finding_storage.hpp"
#include "intelligence/generation.hpp"
#include "storage/client_left.hpp"
#include "storage/traffic_loader.hpp"

namespace norvanta::commands {

namespace {

using intelligence::Finding;
using intelligence::IntelligenceError;

CommandError analysis_error(const IntelligenceError& error) {
  return {"Unable to complete that analysis.", error.display()};
}

CommandOutcome finding_list_result(const storage::StorageResult<std::vector<Finding>>& list, std::string_view action) {
  if (!list) return std::unexpected(unable_to_error(action, list.error()));
  return intelligence::finding_list_json<OrderedJson>(*list);
}

// The session's stored findings after a pass, and how much of the session the pass read.
struct StoredAnalysis {
  std::vector<Finding> findings;
  intelligence::AnalysisScope scope;
};

// Stores a pass's findings (keeping stored ids and flags) and reads the session's findings back.
// The pass reads on the heavy-read threads; its findings are written on the ordered write queue,
// in their turn with the user's verdicts on them.
CommandResult<StoredAnalysis> analyse_and_store_session(AppState& state, const Uuid& session) {
  auto analysis = intelligence::analyze_session(state.db, session);
  if (!analysis) return std::unexpected(analysis_error(analysis.error()));
  auto stored = write_in_order(state, [&] { return intelligence::upsert_findings(state.db, analysis->findings); });
  if (!stored) return std::unexpected(unable_to_error("save analysis findings", stored.error()));
  auto listed = intelligence::list_findings_rows(state.db, session, intelligence::kFindingListMax);
  if (!listed) return std::unexpected(unable_to_error("load analysis findings", listed.error()));
  return StoredAnalysis{std::move(*listed), analysis->scope};
}

CommandOutcome analyze_request(AppState& state, std::string request_id) {
  auto id = parse_uuid_arg(request_id);
  if (!id) return std::unexpected(id.error());
  auto findings = intelligence::analyze_request_findings(state.db, *id);
  if (!findings) return std::unexpected(analysis_error(findings.error()));
  auto stored = intelligence::upsert_findings(state.db, *findings, intelligence::FindingUpdate::NeverLower);
  if (!stored) return std::unexpected(unable_to_error("save analysis findings", stored.error()));
  return finding_list_result(intelligence::list_findings_for_request_rows(state.db, *id), "load analysis findings");
}

CommandOutcome analyze_session(AppState& state, std::string session_id) {
  auto id = parse_uuid_arg(session_id);
  if (!id) return std::unexpected(id.error());
  auto analysed = analyse_and_store_session(state, *id);
  if (!analysed) return std::unexpected(analysed.error());
  return intelligence::finding_list_json<OrderedJson>(analysed->findings);
}

CommandOutcome list_findings(AppState& state, std::optional<std::string> session_id, std::uint32_t limit) {
  std::optional<Uuid> session;
  if (session_id) {
    auto id = parse_uuid_arg(*session_id);
    if (!id) return std::unexpected(id.error());
    session = *id;
  }
  return finding_list_result(intelligence::list_findings_rows(state.db, session, limit), "load findings");
}

// A flag update on one finding: null, or "Unable to {action}." with the storage error.
template <class Update>
CommandOutcome update_finding(AppState& state, const std::string& finding_id, std::string_view action, Update update) {
  auto id = parse_uuid_arg(finding_id);
  if (!id) return std::unexpected(id.error());
  auto updated = update(state.db, *id);
  if (!updated) return std::unexpected(unable_to_error(action, updated.error()));
  return OrderedJson(nullptr);
}

// The report says when its session's pass read only the newest part of the session
// ("analysis_note"); null when it read all of it, and without a session.
CommandOutcome export_diagnosis_report(AppState& state, std::optional<std::string> session_id) {
  std::vector<Finding> findings;
  std::optional<std::string> note;
  if (session_id) {
    auto id = parse_uuid_arg(*session_id);
    if (!id) return std::unexpected(id.error());
    auto analysed = analyse_and_store_session(state, *id);
    if (!analysed) return std::unexpected(analysed.error());
    findings = std::move(analysed->findings);
    note = intelligence::analysis_scope_sentence(analysed->scope);
  } else {
    auto listed = intelligence::list_findings_rows(state.db, std::nullopt, intelligence::kFindingListMax);
    if (!listed) return std::unexpected(unable_to_error("load analysis findings", listed.error()));
    findings = std::move(*listed);
  }
  OrderedJson report = OrderedJson::object();
  report["generated_at"] = format_time_json(now_utc());
  report["session_id"] = session_id ? OrderedJson(*session_id) : OrderedJson(nullptr);
  report["analysis_note"] = note ? OrderedJson(*note) : OrderedJson(nullptr);
  report["findings"] = intelligence::finding_list_json<OrderedJson>(findings);
  return report;
}

CommandOutcome ask_ai_assistant(AppState& state, std::string question, std::optional<std::string> session_id,
                                std::optional<std::string> request_id) {
  const std::string lowered = to_unicode_lower(question);
  std::optional<Uuid> session;
  if (session_id) {
    auto id = parse_uuid_arg(*session_id);
    if (!id) return std::unexpected(id.error());
    session = *id;
  }
  std::optional<Uuid> request;
  if (request_id) {
    auto id = parse_uuid_arg(*request_id);
    if (!id) return std::unexpected(id.error());
    request = *id;
  }
  const auto intent = intelligence::match_intent(lowered);
  intelligence::AssistantEvidence evidence;
  switch (intelligence::pass_for(intent, session.has_value(), request.has_value())) {
    case intelligence::AssistantPass::Session: {
      auto analysis = intelligence::analyze_session(state.db, *session);
      if (!analysis) return std::unexpected(analysis_error(analysis.error()));
      auto stored = intelligence::count_session_findings(state.db, *session, intelligence::stored_categories_for(intent));
      if (!stored) return std::unexpected(unable_to_error("load analysis findings", stored.error()));
      evidence.findings = std::move(analysis->findings);
      evidence.scope = analysis->scope;
      evidence.stored_findings = *stored;
      break;
    }
    case intelligence::AssistantPass::Request: {
      auto findings = intelligence::analyze_request_findings(state.db, *request);
      if (!findings) return std::unexpected(analysis_error(findings.error()));
      evidence.findings = std::move(*findings);
      auto event = storage::load_traffic_event(state.db, *request);
      if (!event) return std::unexpected(traffic_history_error(event.error()));
      evidence.request_client_left = storage::is_client_left(*event);
      break;
    }
    case intelligence::AssistantPass::None: break;
  }
  return intelligence::assistant_answer_json<OrderedJson>(
      intelligence::assistant_answer(intent, request.has_value(), std::move(evidence)));
}

CommandResult<storage::TrafficEvent> load_event(AppState& state, const Uuid& id) {
  auto event = storage::load_traffic_event(state.db, id);
  if (!event) return std::unexpected(traffic_history_error(event.error()));
  return std::move(*event);
}

template <class Generate>
CommandOutcome from_request(AppState& state, const std::string& request_id, Generate generate) {
  auto id = parse_uuid_arg(request_id);
  if (!id) return std::unexpected(id.error());
  auto event = load_event(state, *id);
  if (!event) return std::unexpected(event.error());
  return generate(*event);
}

CommandOutcome compare_requests_regression(AppState& state, std::string working_id, std::string failing_id) {
  auto working_uuid = parse_uuid_arg(working_id);
  if (!working_uuid) return std::unexpected(working_uuid.error());
  auto failing_uuid = parse_uuid_arg(failing_id);
  if (!failing_uuid) return std::unexpected(failing_uuid.error());
  auto working = load_event(state, *working_uuid);
  if (!working) return std::unexpected(working.error());
  auto failing = load_event(state, *failing_uuid);
  if (!failing) return std::unexpected(failing.error());
  return intelligence::regression_verdict_json<OrderedJson>(intelligence::compare_working_failing(*working, *failing));
}

}  // namespace

void register_intelligence_commands(CommandTable& table) {
  table.add("analyze_request", {"requestId"}, analyze_request, kQuickWrite);
  table.add("analyze_session", {"sessionId"}, analyze_session, kHeavyRead);
  table.add("list_findings", {"sessionId", "limit"}, list_findings);
  table.add("list_findings_for_request", {"requestId"}, [](AppState& state, std::string request_id) -> CommandOutcome {
    auto id = parse_uuid_arg(request_id);
    if (!id) return std::unexpected(id.error());
    return finding_list_result(intelligence::list_findings_for_request_rows(state.db, *id), "load findings for that request");
  });
  table.add("get_finding", {"id"}, [](AppState& state, std::string finding_id) -> CommandOutcome {
    auto id = parse_uuid_arg(finding_id);
    if (!id) return std::unexpected(id.error());
    auto finding = intelligence::load_finding_row(state.db, *id);
    if (!finding) return std::unexpected(unable_to_error("load that finding", finding.error()));
    return intelligence::finding_json<OrderedJson>(*finding);
  });
  table.add("dismiss_finding", {"id"}, [](AppState& state, std::string id) -> CommandOutcome {
    return update_finding(state, id, "dismiss that finding", intelligence::set_finding_dismissed);
  }, kQuickWrite);
  table.add("mark_finding_not_an_issue", {"id"}, [](AppState& state, std::string id) -> CommandOutcome {
    return update_finding(state, id, "mark that finding as not an issue", intelligence::set_finding_not_an_issue);
  }, kQuickWrite);
  table.add("clear_finding_state", {"id"}, [](AppState& state, std::string id) -> CommandOutcome {
    return update_finding(state, id, "clear that finding's state", intelligence::reset_finding_state);
  }, kQuickWrite);
  table.add("export_diagnosis_report", {"sessionId"}, export_diagnosis_report, kHeavyRead);
  table.add("ask_ai_assistant", {"question", "sessionId", "requestId"}, ask_ai_assistant, kHeavyRead);
  table.add("generate_test_from_request", {"requestId"}, [](AppState& state, std::string request_id) -> CommandOutcome {
    return from_request(state, request_id, [](const storage::TrafficEvent& event) {
      return CommandOutcome(intelligence::generated_tests_json<OrderedJson>(intelligence::generate_test_code(event)));
    });
  });
  table.add("generate_documentation_from_request", {"requestId"},
            [](AppState& state, std::string request_id) -> CommandOutcome {
              return from_request(state, request_id, [](const storage::TrafficEvent& event) {
                return CommandOutcome(OrderedJson(intelligence::generate_api_doc_markdown(event)));
              });
            });
  table.add("compare_requests_regression", {"workingRequestId", "failingRequestId"}, compare_requests_regression);
}

}  // namespace norvanta::commands
