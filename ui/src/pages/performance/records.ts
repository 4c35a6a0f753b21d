// The analysis records as the back end writes them (the fields these pages read).

export interface RequestRef {
  id: string;
  method: string;
  url: string;
}

export interface PerformanceSummary {
  total_requests: number;
  /** Each exchange is counted in one of these three; they add up to total_requests. */
  successful_requests: number;
  failed_requests: number;
  in_flight_requests: number;
  avg_ms: number | null;
  p50_ms: number | null;
  p75_ms: number | null;
  p90_ms: number | null;
  p95_ms: number | null;
  p99_ms: number | null;
  total_transfer_bytes: number;
  avg_response_size_bytes: number | null;
  slowest_request: RequestRef | null;
  slowest_request_duration_ms: number | null;
  largest_response: RequestRef | null;
  largest_response_bytes: number | null;
}

export interface TimeseriesBucket {
  bucket_start: string;
  request_count: number;
  error_count: number;
  avg_latency_ms: number | null;
  transferred_bytes: number;
}

export interface SlowRequest {
  id: string;
  method: string;
  url: string;
  status_code: number | null;
  duration_ms: number | null;
  ttfb_ms: number | null;
  size_bytes: number | null;
  protocol: string;
  /** A rule blocked, mocked, delayed or throttled it: its time is not the site's alone. */
  rule_made: boolean;
}

export interface ErrorGroup {
  key: string;
  count: number;
}

export interface EndpointStats {
  method: string;
  normalized_path: string;
  count: number;
  avg_ms: number | null;
  p95_ms: number | null;
  error_rate: number;
  total_bytes: number;
}

export interface HostStats {
  host: string;
  count: number;
  error_count: number;
  avg_ms: number | null;
  total_bytes: number;
}

export interface WaterfallEntry {
  id: string;
  method: string;
  host: string;
  path: string;
  status_code: number | null;
  start_offset_ms: number;
  duration_ms: number | null;
}

export interface CriticalPathItem {
  id: string;
  method: string;
  url_or_path: string;
  start_offset_ms: number;
  duration_ms: number;
  contribution_pct: number;
}

export interface CriticalPath {
  total_session_duration_ms: number;
  path: CriticalPathItem[];
  note: string;
}

export interface RequestOccurrence {
  id: string;
  timestamp: string;
  status_code: number | null;
}

export interface RetryGroup {
  method: string;
  normalized_path: string;
  occurrences: RequestOccurrence[];
}

export interface DuplicateGroup {
  method: string;
  url: string;
  count: number;
  occurrence_ids: string[];
}

export interface SessionComparison {
  session_a_summary: PerformanceSummary;
  session_b_summary: PerformanceSummary;
  request_count_change_pct: number | null;
  error_change_pct: number | null;
  p95_change_pct: number | null;
  transferred_change_pct: number | null;
}

export interface EndpointRegression {
  method: string;
  normalized_path: string;
  before_p95_ms: number | null;
  after_p95_ms: number | null;
  p95_change_pct: number | null;
  before_error_rate: number;
  after_error_rate: number;
  error_rate_change_pct: number | null;
}

export interface WsPerformanceSummary {
  connection_count: number;
  message_count: number;
  avg_connection_duration_ms: number | null;
  total_bytes_sent: number;
  total_bytes_received: number;
}

export type ErrorGroupBy = 'STATUS' | 'HOST' | 'PATH' | 'METHOD';
export type EndpointSortKey = 'COUNT' | 'AVG_DURATION' | 'P95' | 'ERROR_RATE' | 'TOTAL_BYTES';
