// Records exchanged with the back end, with its snake_case keys. Records that only later pages read
// in detail are kept open here and narrowed where they are used.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

/** A body's bytes: a number per byte as the JSON carries them, or read straight into a byte array. */
export type BodyBytes = Uint8Array | number[];

/** A loaded body whose headers name a content coding: the body with it undone, or why it could not be. */
export type BodyDecoding =
  | { encoding: string; bytes: BodyBytes; size_bytes: number }
  | { encoding: string; error: string };

export type Body =
  | { kind: 'EMPTY' }
  | { kind: 'LOADED'; bytes: BodyBytes; size_bytes: number; decoded?: BodyDecoding }
  | { kind: 'DEFERRED'; size_bytes: number }
  | { kind: 'UNAVAILABLE'; reason: string };

export interface Header {
  name: string;
  value: string;
}

export interface QueryParameter {
  name: string;
  value: string;
}

export interface Cookie {
  name: string;
  value: string;
  domain?: string | null;
  path?: string | null;
  expires?: string | null;
  same_site?: string | null;
  secure: boolean;
  http_only: boolean;
}

export interface Tag {
  name: string;
  color: string | null;
}

export interface Timing {
  dns_ms?: number | null;
  connect_ms?: number | null;
  tls_ms?: number | null;
  request_ms?: number | null;
  waiting_ms?: number | null;
  response_ms?: number | null;
  total_ms?: number | null;
}

export interface TlsInfo {
  protocol?: string | null;
  cipher_suite?: string | null;
  certificate_subject?: string | null;
  certificate_issuer?: string | null;
  certificate_not_before?: string | null;
  certificate_not_after?: string | null;
  certificate_fingerprint_sha256?: string | null;
  valid?: boolean | null;
  client_facing_subject?: string | null;
  client_facing_fingerprint_sha256?: string | null;
}

export interface Request {
  method: string;
  url: string;
  scheme: string;
  host: string;
  port: number;
  http_version: string;
  headers: Header[];
  cookies: Cookie[];
  query_params: QueryParameter[];
  body: Body;
  content_type?: string | null;
  timestamp: string;
}

export interface Response {
  status_code: number;
  status_text: string;
  headers: Header[];
  cookies: Cookie[];
  body: Body;
  content_type?: string | null;
  size_bytes: number;
  timing: Timing;
  tls_info?: TlsInfo | null;
}

export type Protocol = 'HTTP1' | 'HTTP2' | 'WEB_SOCKET' | 'GRPC' | 'SSE';

export interface TrafficEvent {
  id: string;
  session_id: string;
  request: Request;
  response: Response | null;
  protocol: Protocol | string;
  bookmarked: boolean;
  tags: Tag[];
  notes: string | null;
  rule_effects: string[];
  process_source?: string | null;
  errors?: Json[];
  error_state?: Json;
  rules_matched?: Json[];
}

export interface TrafficPage {
  events: TrafficEvent[];
  total: number;
}

export interface TrafficQueryArgs {
  session_id: string | null;
  filter_text: string;
  sort_field: string;
  sort_direction: string;
  offset: number;
  limit: number;
  body_search_text?: string;
}

export interface SessionMetadata {
  name: string;
  created: string;
  updated: string;
  request_count: number;
  error_count: number;
  size_bytes: number;
}

export interface NetworkSession {
  id: string;
  metadata: SessionMetadata;
  traffic_event_ids?: string[];
  tags?: Tag[];
  source?: Json;
  /** In `list_sessions` only: true while a Duplicate of this session runs. */
  duplicating?: boolean;
}

export type ProxyStatusDto =
  | { state: 'STOPPED' }
  | { state: 'RUNNING'; address: string }
  | { state: 'PAUSED'; address: string }
  | { state: 'ERROR'; message: string };

export interface MetricsSummary {
  total_requests: number;
  [key: string]: Json;
}

export interface MetricThresholds {
  slow_ms: number;
  large_bytes: number;
  error_status_min: number;
}

export interface ProxyMarker {
  host: string;
  port: number;
  enabled_at: string;
  [key: string]: Json;
}

export interface HarImportResult {
  session: NetworkSession;
  imported_count: number;
}

export type FindingSeverity = 'CRITICAL' | 'HIGH' | 'MEDIUM' | 'LOW' | 'INFO';

export interface Finding {
  id: string;
  severity: FindingSeverity;
  category: string;
  title: string;
  summary: string;
  facts: string[];
  inferences: string[];
  recommendations: string[];
  confidence?: { level: string; reason: string } | null;
  related_request_ids: string[];
  occurrence_count: number;
  marked_not_an_issue: boolean;
  dismissed: boolean;
}

export interface AssistantAnswer {
  matched_intent: string;
  summary: string;
  findings: Finding[];
  suggested_actions: string[];
}

export interface Journey {
  id: string;
  name: string;
}

export interface ComposerResponse {
  status_code: number;
  status_text: string;
  headers: Header[];
  cookies: Cookie[];
  body: Body;
  content_type?: string | null;
  size_bytes: number;
  timing: Timing;
}

export interface ComposerSendResult {
  execution_id: string;
  response: ComposerResponse | null;
  error: string | null;
}

/** Records owned by later pages; carried through unchanged. */
export type ComposerRequest = JsonObject;
export type Environment = JsonObject;
export type SavedRequest = JsonObject;
export type Rule = JsonObject;
export type RuleSetExport = JsonObject;
export type RuleTestSample = JsonObject;
export type PerformanceQueryDto = JsonObject;
export type Browser = 'CHROME' | 'EDGE';

export interface WsCloseInfo {
  code: number | null;
  reason: string | null;
  initiator: 'CLIENT' | 'SERVER' | 'UNKNOWN' | string;
}

export interface WsConnection {
  id: string;
  traffic_event_id: string;
  url: string;
  scheme: string;
  host: string;
  port: number;
  protocol: string | null;
  status: 'CONNECTING' | 'OPEN' | 'CLOSED' | 'FAILED' | string;
  message_count: number;
  bytes_sent: number;
  bytes_received: number;
  close_info: WsCloseInfo | null;
  handshake_at: string;
  connected_at: string | null;
  disconnected_at: string | null;
  /** Why the connection failed; null unless it did. */
  error?: string | null;
}

export interface WsConnectionMetrics {
  client_message_count: number;
  server_message_count: number;
  avg_message_size: number | null;
  largest_message_bytes: number | null;
  duration_ms: number | null;
}

export type Direction = 'CLIENT_TO_SERVER' | 'SERVER_TO_CLIENT';

export interface WsMessage {
  id: string;
  direction: Direction;
  timestamp: string;
  frame_type: 'TEXT' | 'BINARY' | 'PING' | 'PONG' | 'CLOSE' | 'CONTINUATION' | string;
  size_bytes: number;
  body: Body;
  /** Why the body is not the message as sent (a compressed message that could not be inflated). */
  error?: string | null;
}

export interface GrpcMetadataEntry {
  key: string;
  value: string;
  is_sensitive: boolean;
}

export interface GrpcSession {
  id: string;
  traffic_event_id: string | null;
  service: string;
  method: string;
  authority: string | null;
  call_kind: string;
  status: string | null;
  status_message: string | null;
  request_metadata: GrpcMetadataEntry[];
  response_metadata: GrpcMetadataEntry[];
  trailers: GrpcMetadataEntry[];
  started_at: string;
  headers_at: string | null;
  first_message_at: string | null;
  completed_at: string | null;
  total_duration_ms: number | null;
}

export interface GrpcMessage {
  id: string;
  direction: Direction;
  timestamp: string;
  sequence: number;
  raw_protobuf: Body;
  decoded: { fields: { field: string; field_type: string; value: string }[] } | null;
}
