// `api`: one method per back-end command. Each method builds the command's argument object from its
// positional parameters and hands it to `invokeCommand` unchanged; nothing is validated or filled in
// here beyond the few ids that the back end expects as explicit nulls.
import { invokeCommand, invokeCommandReading } from './client';
import { ByteArrayAnswerReader } from '../lib/byteArrayAnswer';
import type {
  Browser,
  ComposerRequest,
  ComposerSendResult,
  Environment,
  AssistantAnswer,
  Finding,
  HarImportResult,
  Json,
  Journey,
  MetricThresholds,
  MetricsSummary,
  NetworkSession,
  PerformanceQueryDto,
  ProxyMarker,
  ProxyStatusDto,
  Rule,
  RuleSetExport,
  RuleTestSample,
  SavedRequest,
  Tag,
  TrafficEvent,
  TrafficPage,
  TrafficQueryArgs,
  Body,
  GrpcMessage,
  GrpcSession,
  WsConnection,
  WsConnectionMetrics,
  WsMessage,
} from './types';

export { invokeCommand, isDesktopShell } from './client';
export type { CommandError } from './client';

/** A random version 4 UUID; the composer registers a send under it so that it can be cancelled. */
export function newExecutionId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

const call = invokeCommand;

export const api = {
  // Proxy
  getProxyStatus: () => call<ProxyStatusDto>('get_proxy_status'),
  startProxy: (port: number, sessionId: string, enableHttpsInspection: boolean) =>
    call<ProxyStatusDto>('start_proxy', { port, sessionId, enableHttpsInspection }),
  stopProxy: () => call<null>('stop_proxy'),
  pauseProxy: () => call<null>('pause_proxy'),
  resumeProxy: () => call<null>('resume_proxy'),

  // Certificate authority
  getCertificateStatus: () => call<Json>('get_certificate_status'),
  generateCertificate: () => call<Json>('generate_certificate'),
  deleteCertificate: () => call<Json>('delete_certificate'),
  exportCertificate: () => call<Json>('export_certificate'),
  installCertificateTrust: () => call<Json>('install_certificate_trust'),
  removeCertificateTrust: () => call<Json>('remove_certificate_trust'),

  // HTTPS inspection
  getHttpsExclusions: () => call<string[]>('get_https_exclusions'),
  setHttpsExclusions: (patterns: string[]) => call<Json>('set_https_exclusions', { patterns }),
  isHttpsInspectionEnabled: () => call<boolean>('is_https_inspection_enabled'),
  setHttpsInspectionEnabled: (enabled: boolean) => call<Json>('set_https_inspection_enabled', { enabled }),

  // System proxy
  getSystemProxyStatus: () => call<Json>('get_system_proxy_status'),
  enableSystemProxy: (host: string, port: number) => call<Json>('enable_system_proxy', { host, port }),
  disableSystemProxy: () => call<Json>('disable_system_proxy'),

  // Diagnostics
  getDiagnostics: () => call<Json>('get_diagnostics'),

  // Request intelligence
  generateTestFromRequest: (requestId: string) => call<Json>('generate_test_from_request', { requestId }),
  generateDocumentationFromRequest: (requestId: string) =>
    call<Json>('generate_documentation_from_request', { requestId }),
  compareRequestsRegression: (workingRequestId: string, failingRequestId: string) =>
    call<Json>('compare_requests_regression', { workingRequestId, failingRequestId }),
  askAiAssistant: (question: string, sessionId?: string | null, requestId?: string | null, scope?: AbortSignal) =>
    call<AssistantAnswer>('ask_ai_assistant', { question, sessionId: sessionId ?? null, requestId: requestId ?? null }, scope),

  // Proxy safety
  getProxySafetyStatus: () => call<ProxyMarker | null>('get_proxy_safety_status'),
  restorePreviousProxy: () => call<Json>('restore_previous_proxy'),

  // Browsers
  getInstalledBrowsers: () => call<Json>('get_installed_browsers'),
  openBrowser: (browser: Browser, url: string) => call<Json>('open_browser', { browser, url }),

  // Sessions
  listSessions: () => call<NetworkSession[]>('list_sessions'),
  createSession: (name: string) => call<NetworkSession>('create_session', { name }),
  getSession: (id: string) => call<NetworkSession>('get_session', { id }),
  renameSession: (id: string, newName: string) => call<Json>('rename_session', { id, newName }),
  duplicateSession: (id: string, name: string) => call<NetworkSession>('duplicate_session', { id, name }),
  deleteSession: (id: string) => call<Json>('delete_session', { id }),
  clearSessions: () => call<Json>('clear_sessions'),
  searchSessions: (query: string) => call<NetworkSession[]>('search_sessions', { query }),

  // Traffic
  listTrafficEvents: (args: TrafficQueryArgs) => call<TrafficPage>('list_traffic_events', { args }),
  // Their bodies' bytes are read from the answer text straight into byte arrays.
  getTrafficEvent: (id: string) =>
    invokeCommandReading<TrafficEvent>('get_traffic_event', { id }, () => new ByteArrayAnswerReader()),
  loadTrafficBody: (id: string, part: string) =>
    invokeCommandReading<Body>('load_traffic_body', { id, part }, () => new ByteArrayAnswerReader()),
  getMetricsSummary: (sessionId?: string | null) =>
    call<MetricsSummary>('get_metrics_summary', { sessionId: sessionId ?? null }),
  getMetricThresholds: () => call<MetricThresholds>('get_metric_thresholds'),
  setMetricThresholds: (thresholds: MetricThresholds) => call<Json>('set_metric_thresholds', { thresholds }),
  isDevTestDataEnabled: () => call<boolean>('is_dev_test_data_enabled'),
  setDevTestDataEnabled: (enabled: boolean) => call<Json>('set_dev_test_data_enabled', { enabled }),
  generateDevTestData: (sessionId: string, count: number) =>
    call<Json>('generate_dev_test_data', { sessionId, count }),
  setTrafficBookmarked: (id: string, bookmarked: boolean) =>
    call<Json>('set_traffic_bookmarked', { id, bookmarked }),
  setTrafficNotes: (id: string, notes?: string | null) => call<Json>('set_traffic_notes', { id, notes }),
  setTrafficTags: (id: string, tags: Tag[]) => call<Json>('set_traffic_tags', { id, tags }),
  listBookmarkedTraffic: (sessionId?: string | null) =>
    call<TrafficEvent[]>('list_bookmarked_traffic', { sessionId: sessionId ?? null }),

  // HAR
  exportSessionHar: (sessionId: string, sanitize: boolean, scope?: AbortSignal) =>
    call<string>('export_session_har', { sessionId, sanitize }, scope),
  exportTrafficEventsHar: (ids: string[], sanitize: boolean, scope?: AbortSignal) =>
    call<string>('export_traffic_events_har', { ids, sanitize }, scope),
  importHar: (harJson: string, targetSessionId?: string | null, sessionName?: string | null) =>
    call<HarImportResult>('import_har', { harJson, targetSessionId, sessionName }),

  // Interface layout
  getUiLayout: (key: string) => call<string | null>('get_ui_layout', { key }),
  setUiLayout: (key: string, value: string) => call<Json>('set_ui_layout', { key, value }),

  // Composer
  openTrafficEventInComposer: (id: string) => call<ComposerRequest>('open_traffic_event_in_composer', { id }),
  duplicateComposerRequest: (request: ComposerRequest) =>
    call<ComposerRequest>('duplicate_composer_request', { request }),
  /** The execution id is registered before the request leaves, so `cancelComposerSend` can stop it. */
  sendComposerRequest: (
    request: ComposerRequest,
    environment?: Environment | null,
    executionId: string = newExecutionId(),
  ) => call<ComposerSendResult>('send_composer_request', { request, environment, executionId }),
  cancelComposerSend: (executionId: string) => call<Json>('cancel_composer_send', { executionId }),
  getComposerHistoryLimit: () => call<number>('get_composer_history_limit'),
  setComposerHistoryLimit: (limit: number) => call<Json>('set_composer_history_limit', { limit }),
  listComposerHistory: () => call<Json>('list_composer_history'),
  deleteComposerHistoryEntry: (id: string) => call<Json>('delete_composer_history_entry', { id }),
  clearComposerHistory: () => call<Json>('clear_composer_history'),
  saveComposerRequest: (name: string, description: string | null | undefined, tags: string[], request: ComposerRequest) =>
    call<Json>('save_composer_request', { name, description, tags, request }),
  updateSavedComposerRequest: (saved: SavedRequest) => call<Json>('update_saved_composer_request', { saved }),
  listSavedComposerRequests: () => call<Json>('list_saved_composer_requests'),
  deleteSavedComposerRequest: (id: string) => call<Json>('delete_saved_composer_request', { id }),
  saveComposerEnvironment: (environment: Environment) => call<Json>('save_composer_environment', { environment }),
  listComposerEnvironments: () => call<Json>('list_composer_environments'),
  deleteComposerEnvironment: (id: string) => call<Json>('delete_composer_environment', { id }),
  exportComposerRequestSnippets: (request: ComposerRequest, environment?: Environment | null) =>
    call<Json>('export_composer_request_snippets', { request, environment }),
  importCurlCommand: (command: string) => call<ComposerRequest>('import_curl_command', { command }),
  importRawHttpRequest: (raw: string) => call<ComposerRequest>('import_raw_http_request', { raw }),

  // Rules
  listRules: () => call<Rule[]>('list_rules'),
  getRule: (id: string) => call<Rule>('get_rule', { id }),
  createRule: (rule: Rule) => call<Rule>('create_rule', { rule }),
  updateRule: (rule: Rule) => call<Rule>('update_rule', { rule }),
  deleteRule: (id: string) => call<Json>('delete_rule', { id }),
  setRuleEnabled: (id: string, enabled: boolean) => call<Json>('set_rule_enabled', { id, enabled }),
  setAllRulesEnabled: (enabled: boolean) => call<Json>('set_all_rules_enabled', { enabled }),
  reorderRules: (orderedIds: string[]) => call<Json>('reorder_rules', { orderedIds }),
  resetRuleStatistics: (id?: string | null) => call<Json>('reset_rule_statistics', { id }),
  exportRules: () => call<RuleSetExport>('export_rules'),
  importRules: (exported: RuleSetExport) => call<Json>('import_rules', { export: exported }),
  testRule: (rule: Rule, sample: RuleTestSample) => call<Json>('test_rule', { rule, sample }),

  // Performance
  getPerformanceSummary: (query: PerformanceQueryDto, scope?: AbortSignal) => call<Json>('get_performance_summary', { query }, scope),
  getPerformanceTimeseries: (query: PerformanceQueryDto, bucketSeconds: number, scope?: AbortSignal) =>
    call<Json>('get_performance_timeseries', { query, bucketSeconds }, scope),
  listSlowRequests: (query: PerformanceQueryDto, thresholdMs: number | null | undefined, limit: number, scope?: AbortSignal) =>
    call<Json>('list_slow_requests', { query, thresholdMs, limit }, scope),
  listErrorGroups: (query: PerformanceQueryDto, groupBy: string, limit: number, scope?: AbortSignal) =>
    call<Json>('list_error_groups', { query, groupBy, limit }, scope),
  listEndpointStats: (query: PerformanceQueryDto, sortBy: string, limit: number, scope?: AbortSignal) =>
    call<Json>('list_endpoint_stats', { query, sortBy, limit }, scope),
  listHostStats: (query: PerformanceQueryDto, limit: number, scope?: AbortSignal) => call<Json>('list_host_stats', { query, limit }, scope),
  getWaterfall: (query: PerformanceQueryDto, limit: number, scope?: AbortSignal) => call<Json>('get_waterfall', { query, limit }, scope),
  getCriticalPath: (query: PerformanceQueryDto, limit: number, scope?: AbortSignal) => call<Json>('get_critical_path', { query, limit }, scope),
  listRequestDependencies: (query: PerformanceQueryDto, limit: number, scope?: AbortSignal) =>
    call<Json>('list_request_dependencies', { query, limit }, scope),
  detectRetries: (query: PerformanceQueryDto, windowSeconds: number, limit: number, scope?: AbortSignal) =>
    call<Json>('detect_retries', { query, windowSeconds, limit }, scope),
  detectDuplicates: (query: PerformanceQueryDto, limit: number, scope?: AbortSignal) => call<Json>('detect_duplicates', { query, limit }, scope),
  compareSessions: (sessionA: string, sessionB: string, scope?: AbortSignal) => call<Json>('compare_sessions', { sessionA, sessionB }, scope),
  listEndpointRegressions: (sessionA: string, sessionB: string, limit: number, scope?: AbortSignal) =>
    call<Json>('list_endpoint_regressions', { sessionA, sessionB, limit }, scope),
  exportPerformanceReport: (query: PerformanceQueryDto, scope?: AbortSignal) => call<Json>('export_performance_report', { query }, scope),

  // Journeys
  listJourneys: () => call<Journey[]>('list_journeys'),
  getJourney: (id: string) => call<Journey>('get_journey', { id }),
  createJourney: (name: string) => call<Journey>('create_journey', { name }),
  renameJourney: (id: string, name: string) => call<Journey>('rename_journey', { id, name }),
  deleteJourney: (id: string) => call<Json>('delete_journey', { id }),
  addJourneyStep: (journeyId: string, trafficEventId: string, label?: string | null) =>
    call<Journey>('add_journey_step', { journeyId, trafficEventId, label }),
  removeJourneyStep: (journeyId: string, stepId: string) => call<Journey>('remove_journey_step', { journeyId, stepId }),
  reorderJourneySteps: (journeyId: string, orderedStepIds: string[]) =>
    call<Journey>('reorder_journey_steps', { journeyId, orderedStepIds }),
  renameJourneyStep: (journeyId: string, stepId: string, label?: string | null) =>
    call<Journey>('rename_journey_step', { journeyId, stepId, label }),
  setJourneyStepNote: (journeyId: string, stepId: string, note?: string | null) =>
    call<Journey>('set_journey_step_note', { journeyId, stepId, note }),
  getJourneySummary: (id: string) => call<Json>('get_journey_summary', { id }),
  reconstructEstimatedJourney: (query: PerformanceQueryDto, maxGapSeconds: number, scope?: AbortSignal) =>
    call<Json>('reconstruct_estimated_journey', { query, maxGapSeconds }, scope),

  // WebSocket
  /** The newest connections, or with a handshake's event id only that handshake's connection. */
  listWsConnections: (sessionId: string | null | undefined, limit: number, trafficEventId?: string) =>
    call<WsConnection[]>('list_ws_connections', trafficEventId ? { sessionId, limit, trafficEventId } : { sessionId, limit }),
  getWsConnection: (id: string) => call<WsConnection>('get_ws_connection', { id }),
  listWsMessages: (connectionId: string, limit: number, offset: number) =>
    call<WsMessage[]>('list_ws_messages', { connectionId, limit, offset }),
  loadWsMessageBody: (messageId: string) => call<Body>('load_ws_message_body', { messageId }),
  getWsConnectionMetrics: (connectionId: string) => call<WsConnectionMetrics>('get_ws_connection_metrics', { connectionId }),
  getWebsocketPerformanceSummary: (sessionId?: string | null, scope?: AbortSignal) =>
    call<Json>('get_websocket_performance_summary', { sessionId }, scope),

  // gRPC
  listGrpcSessions: (sessionId: string | null | undefined, limit: number) =>
    call<GrpcSession[]>('list_grpc_sessions', { sessionId, limit }),
  getGrpcSession: (id: string) => call<GrpcSession>('get_grpc_session', { id }),
  listGrpcMessages: (grpcSessionId: string, limit: number, offset: number) =>
    call<GrpcMessage[]>('list_grpc_messages', { grpcSessionId, limit, offset }),
  loadGrpcMessageBody: (messageId: string) => call<Body>('load_grpc_message_body', { messageId }),
  searchGrpcSessions: (
    service: string | null | undefined,
    method: string | null | undefined,
    status: string | null | undefined,
    limit: number,
  ) => call<GrpcSession[]>('search_grpc_sessions', { service, method, status, limit }),
  addGrpcDescriptor: (name: string, kind: string, rawBytes: number[]) =>
    call<Json>('add_grpc_descriptor', { name, kind, rawBytes }),
  listGrpcDescriptors: () => call<Json>('list_grpc_descriptors'),
  deleteGrpcDescriptor: (id: string) => call<Json>('delete_grpc_descriptor', { id }),

  // Findings
  analyzeSession: (sessionId: string, scope?: AbortSignal) => call<Finding[]>('analyze_session', { sessionId }, scope),
  analyzeRequest: (requestId: string) => call<Finding[]>('analyze_request', { requestId }),
  listFindings: (sessionId: string | null | undefined, limit: number) =>
    call<Finding[]>('list_findings', { sessionId, limit }),
  getFinding: (id: string) => call<Finding>('get_finding', { id }),
  listFindingsForRequest: (requestId: string) => call<Finding[]>('list_findings_for_request', { requestId }),
  dismissFinding: (id: string) => call<Json>('dismiss_finding', { id }),
  markFindingNotAnIssue: (id: string) => call<Json>('mark_finding_not_an_issue', { id }),
  clearFindingState: (id: string) => call<Json>('clear_finding_state', { id }),
  exportDiagnosisReport: (sessionId?: string | null, scope?: AbortSignal) => call<Json>('export_diagnosis_report', { sessionId }, scope),
};

export type Api = typeof api;
