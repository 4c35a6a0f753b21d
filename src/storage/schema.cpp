#include "storage/migrations.hpp"

#include <array>

namespace norvanta::storage {
namespace {

// Version 1: the traffic store. Captured traffic lives in typed tables with real columns so that
// listings can filter and index by column; headers and cookies name their owner by
// (owner_type, owner_id) and carry no foreign key.
constexpr std::string_view kTrafficStore = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    created TEXT NOT NULL,
    updated TEXT NOT NULL,
    request_count INTEGER NOT NULL DEFAULT 0,
    size_bytes INTEGER NOT NULL DEFAULT 0,
    error_count INTEGER NOT NULL DEFAULT 0,
    error_state TEXT NOT NULL DEFAULT 'NONE',
    source TEXT,
    format TEXT NOT NULL DEFAULT 'NATIVE',
    storage_key TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS traffic_events (
    id TEXT PRIMARY KEY,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    protocol TEXT NOT NULL,
    error_state TEXT NOT NULL DEFAULT 'NONE',
    process_source TEXT,
    notes TEXT,
    created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS requests (
    traffic_event_id TEXT PRIMARY KEY REFERENCES traffic_events(id) ON DELETE CASCADE,
    method TEXT NOT NULL,
    url TEXT NOT NULL,
    scheme TEXT NOT NULL,
    host TEXT NOT NULL,
    port INTEGER NOT NULL,
    http_version TEXT NOT NULL,
    content_type TEXT,
    timestamp TEXT NOT NULL,
    body_kind TEXT NOT NULL DEFAULT 'EMPTY',
    body_bytes BLOB,
    body_size INTEGER NOT NULL DEFAULT 0,
    body_unavailable_reason TEXT,
    remote_addr TEXT,
    local_addr TEXT,
    reused_connection INTEGER
);

CREATE TABLE IF NOT EXISTS responses (
    traffic_event_id TEXT PRIMARY KEY REFERENCES traffic_events(id) ON DELETE CASCADE,
    status_code INTEGER NOT NULL,
    status_text TEXT NOT NULL,
    content_type TEXT,
    size_bytes INTEGER NOT NULL DEFAULT 0,
    body_kind TEXT NOT NULL DEFAULT 'EMPTY',
    body_bytes BLOB,
    body_size INTEGER NOT NULL DEFAULT 0,
    body_unavailable_reason TEXT,
    total_ms REAL,
    dns_ms REAL,
    connect_ms REAL,
    tls_ms REAL,
    request_ms REAL,
    waiting_ms REAL,
    response_ms REAL,
    tls_protocol TEXT,
    tls_cipher_suite TEXT,
    tls_cert_subject TEXT,
    tls_cert_issuer TEXT,
    tls_valid INTEGER
);

CREATE TABLE IF NOT EXISTS headers (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    owner_type TEXT NOT NULL,
    owner_id TEXT NOT NULL,
    name TEXT NOT NULL,
    value TEXT NOT NULL,
    ordinal INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS cookies (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    owner_type TEXT NOT NULL,
    owner_id TEXT NOT NULL,
    name TEXT NOT NULL,
    value TEXT NOT NULL,
    domain TEXT,
    path TEXT,
    secure INTEGER,
    http_only INTEGER,
    same_site TEXT,
    expires TEXT
);

CREATE TABLE IF NOT EXISTS query_parameters (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    traffic_event_id TEXT NOT NULL REFERENCES traffic_events(id) ON DELETE CASCADE,
    name TEXT NOT NULL,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS traffic_event_errors (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    traffic_event_id TEXT NOT NULL REFERENCES traffic_events(id) ON DELETE CASCADE,
    message TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS tags (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE,
    color TEXT
);

CREATE TABLE IF NOT EXISTS session_tags (
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    PRIMARY KEY (session_id, tag_id)
);

CREATE TABLE IF NOT EXISTS traffic_event_tags (
    traffic_event_id TEXT NOT NULL REFERENCES traffic_events(id) ON DELETE CASCADE,
    tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
    PRIMARY KEY (traffic_event_id, tag_id)
);

CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_traffic_events_session ON traffic_events(session_id);
CREATE INDEX IF NOT EXISTS idx_requests_timestamp ON requests(timestamp);
CREATE INDEX IF NOT EXISTS idx_requests_method ON requests(method);
CREATE INDEX IF NOT EXISTS idx_requests_host ON requests(host);
CREATE INDEX IF NOT EXISTS idx_requests_url ON requests(url);
CREATE INDEX IF NOT EXISTS idx_responses_status_code ON responses(status_code);
CREATE INDEX IF NOT EXISTS idx_headers_owner ON headers(owner_type, owner_id);
CREATE INDEX IF NOT EXISTS idx_cookies_owner ON cookies(owner_type, owner_id);
)sql";

// Version 2: bookmarks and the certificate details of intercepted exchanges (the origin's
// certificate dates and fingerprint, and the certificate shown to the client).
constexpr std::string_view kBookmarksAndTls = R"sql(
ALTER TABLE traffic_events ADD COLUMN bookmarked INTEGER NOT NULL DEFAULT 0;
ALTER TABLE responses ADD COLUMN tls_cert_not_before TEXT;
ALTER TABLE responses ADD COLUMN tls_cert_not_after TEXT;
ALTER TABLE responses ADD COLUMN tls_cert_fingerprint TEXT;
ALTER TABLE responses ADD COLUMN mitm_client_cert_subject TEXT;
ALTER TABLE responses ADD COLUMN mitm_client_cert_fingerprint TEXT;
CREATE INDEX IF NOT EXISTS idx_traffic_events_bookmarked ON traffic_events(bookmarked);
)sql";

// Version 3: the composer's history, saved requests and environments; nested parts as JSON text.
constexpr std::string_view kComposer = R"sql(
CREATE TABLE IF NOT EXISTS composer_saved_requests (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    tags TEXT NOT NULL DEFAULT '[]',
    request_json TEXT NOT NULL,
    created TEXT NOT NULL,
    updated TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS composer_history (
    id TEXT PRIMARY KEY,
    request_json TEXT NOT NULL,
    response_status INTEGER,
    response_status_text TEXT,
    duration_ms REAL,
    response_size_bytes INTEGER,
    error TEXT,
    timestamp TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS composer_environments (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    variables_json TEXT NOT NULL DEFAULT '[]'
);

CREATE INDEX IF NOT EXISTS idx_composer_history_timestamp ON composer_history(timestamp);
)sql";

// Version 4: rules, with their condition tree and action list as JSON text, and the rules that
// touched each traffic event.
constexpr std::string_view kRules = R"sql(
CREATE TABLE IF NOT EXISTS rules (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    enabled INTEGER NOT NULL DEFAULT 1,
    priority INTEGER NOT NULL DEFAULT 0,
    match_scope TEXT NOT NULL,
    condition_group_json TEXT NOT NULL,
    actions_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    hit_count INTEGER NOT NULL DEFAULT 0,
    last_matched_at TEXT,
    version INTEGER NOT NULL DEFAULT 1
);

CREATE INDEX IF NOT EXISTS idx_rules_priority ON rules(priority);
CREATE INDEX IF NOT EXISTS idx_rules_enabled ON rules(enabled);

ALTER TABLE traffic_events ADD COLUMN rules_matched_json TEXT;
ALTER TABLE traffic_events ADD COLUMN rule_effects_json TEXT;
)sql";

// Version 5: journeys. A step names its traffic event without a reference, so it outlives it.
constexpr std::string_view kJourneys = R"sql(
CREATE TABLE IF NOT EXISTS journeys (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS journey_steps (
    id TEXT PRIMARY KEY,
    journey_id TEXT NOT NULL REFERENCES journeys(id) ON DELETE CASCADE,
    traffic_event_id TEXT NOT NULL,
    label TEXT,
    note TEXT,
    position INTEGER NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_journey_steps_journey ON journey_steps(journey_id);
)sql";

// Version 6: gRPC calls with their metadata and messages, and uploaded descriptor sources.
constexpr std::string_view kGrpc = R"sql(
CREATE TABLE IF NOT EXISTS grpc_sessions (
    id TEXT PRIMARY KEY,
    traffic_event_id TEXT REFERENCES traffic_events(id) ON DELETE CASCADE,
    service TEXT NOT NULL,
    method TEXT NOT NULL,
    authority TEXT,
    call_kind TEXT NOT NULL,
    status TEXT,
    status_message TEXT,
    started_at TEXT NOT NULL,
    headers_at TEXT,
    first_message_at TEXT,
    completed_at TEXT,
    total_duration_ms REAL
);

CREATE TABLE IF NOT EXISTS grpc_metadata (
    id TEXT PRIMARY KEY,
    grpc_session_id TEXT NOT NULL REFERENCES grpc_sessions(id) ON DELETE CASCADE,
    scope TEXT NOT NULL,
    key TEXT NOT NULL,
    value TEXT NOT NULL,
    is_sensitive INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS grpc_messages (
    id TEXT PRIMARY KEY,
    grpc_session_id TEXT NOT NULL REFERENCES grpc_sessions(id) ON DELETE CASCADE,
    direction TEXT NOT NULL,
    sequence INTEGER NOT NULL,
    timestamp TEXT NOT NULL,
    body_kind TEXT NOT NULL,
    body_bytes BLOB,
    body_size INTEGER NOT NULL,
    body_unavailable_reason TEXT
);

CREATE TABLE IF NOT EXISTS grpc_descriptor_sources (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    kind TEXT NOT NULL,
    raw_bytes BLOB NOT NULL,
    uploaded_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_grpc_sessions_service_method ON grpc_sessions(service, method);
CREATE INDEX IF NOT EXISTS idx_grpc_messages_session ON grpc_messages(grpc_session_id);
CREATE INDEX IF NOT EXISTS idx_grpc_metadata_session ON grpc_metadata(grpc_session_id);
)sql";

// Version 7: WebSocket connections and their messages; a message body uses the same four
// columns as the bodies of requests and responses.
constexpr std::string_view kWebSocket = R"sql(
CREATE TABLE IF NOT EXISTS websocket_connections (
    id TEXT PRIMARY KEY,
    traffic_event_id TEXT NOT NULL REFERENCES traffic_events(id) ON DELETE CASCADE,
    url TEXT NOT NULL,
    host TEXT NOT NULL,
    port INTEGER NOT NULL,
    scheme TEXT NOT NULL,
    protocol TEXT,
    handshake_at TEXT NOT NULL,
    connected_at TEXT,
    disconnected_at TEXT,
    status TEXT NOT NULL,
    close_code INTEGER,
    close_reason TEXT,
    close_initiator TEXT,
    message_count INTEGER NOT NULL DEFAULT 0,
    bytes_sent INTEGER NOT NULL DEFAULT 0,
    bytes_received INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS websocket_messages (
    id TEXT PRIMARY KEY,
    connection_id TEXT NOT NULL REFERENCES websocket_connections(id) ON DELETE CASCADE,
    direction TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    frame_type TEXT NOT NULL,
    body_kind TEXT NOT NULL,
    body_bytes BLOB,
    body_size INTEGER NOT NULL,
    body_unavailable_reason TEXT
);

CREATE INDEX IF NOT EXISTS idx_ws_messages_connection ON websocket_messages(connection_id);
CREATE INDEX IF NOT EXISTS idx_ws_messages_timestamp ON websocket_messages(timestamp);
CREATE INDEX IF NOT EXISTS idx_ws_messages_direction ON websocket_messages(direction);
CREATE INDEX IF NOT EXISTS idx_ws_connections_traffic_event ON websocket_connections(traffic_event_id);
)sql";

// Version 8: findings. They name sessions and requests without a reference, so they outlive them.
constexpr std::string_view kFindings = R"sql(
CREATE TABLE IF NOT EXISTS intelligence_findings (
    id TEXT PRIMARY KEY,
    category TEXT NOT NULL,
    severity TEXT NOT NULL,
    title TEXT NOT NULL,
    summary TEXT NOT NULL,
    facts_json TEXT NOT NULL,
    inferences_json TEXT NOT NULL,
    recommendations_json TEXT NOT NULL,
    confidence_level TEXT,
    confidence_score REAL,
    confidence_reason TEXT,
    session_id TEXT,
    request_id TEXT,
    related_request_ids_json TEXT NOT NULL,
    created_at TEXT NOT NULL,
    occurrence_count INTEGER NOT NULL DEFAULT 1,
    dismissed INTEGER NOT NULL DEFAULT 0,
    marked_not_an_issue INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX IF NOT EXISTS idx_findings_session ON intelligence_findings(session_id);
CREATE INDEX IF NOT EXISTS idx_findings_severity ON intelligence_findings(severity);
CREATE INDEX IF NOT EXISTS idx_findings_dismissed ON intelligence_findings(dismissed);
)sql";

// Version 9: what keeps the traffic list, event loading and deletion fast on a large store.
// Every child table of traffic_events gets an index on its event reference (a load or a cascade
// delete otherwise reads the whole table for each event); the list's range filters and orders get
// their columns indexed.
//
// URLs get a trigram index so that a free-text word finds its events without reading every URL: it
// holds each URL as the list's matching sees it, cut at a NUL character and with ASCII letters
// lowered, keyed by the request row. Adding to it costs a segment write per transaction, which
// would slow the capture's small commits down by half; so rows above the index's mark (the highest
// request row it covers) are left to the next free-text search, which indexes them in one go and
// raises the mark. A row at or below the mark (a changed URL, a row number used again after the
// newest row was deleted) and every deletion are applied at once by the triggers. The URLs already
// stored are indexed here, and the index merged into one segment, which reads fastest.
constexpr std::string_view kListingIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_query_parameters_traffic_event ON query_parameters(traffic_event_id);
CREATE INDEX IF NOT EXISTS idx_traffic_event_errors_traffic_event ON traffic_event_errors(traffic_event_id);
CREATE INDEX IF NOT EXISTS idx_grpc_sessions_traffic_event ON grpc_sessions(traffic_event_id);

CREATE INDEX IF NOT EXISTS idx_responses_size_bytes ON responses(size_bytes);
CREATE INDEX IF NOT EXISTS idx_responses_total_ms ON responses(total_ms);
CREATE INDEX IF NOT EXISTS idx_responses_content_type ON responses(content_type);
CREATE INDEX IF NOT EXISTS idx_requests_content_type ON requests(content_type);
CREATE INDEX IF NOT EXISTS idx_traffic_events_error_state ON traffic_events(error_state);
CREATE INDEX IF NOT EXISTS idx_traffic_events_session_error_state ON traffic_events(session_id, error_state);

CREATE VIRTUAL TABLE IF NOT EXISTS request_url_search USING fts5(
    url, tokenize = 'trigram case_sensitive 1', content = '', columnsize = 0);
CREATE TABLE IF NOT EXISTS request_url_search_mark (last_rowid INTEGER NOT NULL);

INSERT INTO request_url_search (rowid, url)
    SELECT rowid, lower(CASE WHEN instr(CAST(requests.url AS TEXT), char(0)) > 0
                                THEN substr(CAST(requests.url AS TEXT), 1, instr(CAST(requests.url AS TEXT), char(0)) - 1)
                                ELSE CAST(requests.url AS TEXT) END)
    FROM requests;
INSERT INTO request_url_search (request_url_search) VALUES ('optimize');
INSERT INTO request_url_search_mark (last_rowid) SELECT COALESCE(MAX(rowid), 0) FROM requests;

CREATE TRIGGER IF NOT EXISTS request_url_search_insert AFTER INSERT ON requests
    WHEN new.rowid <= (SELECT last_rowid FROM request_url_search_mark) BEGIN
    INSERT INTO request_url_search (rowid, url) VALUES (new.rowid, lower(CASE WHEN instr(CAST(new.url AS TEXT), char(0)) > 0
                                THEN substr(CAST(new.url AS TEXT), 1, instr(CAST(new.url AS TEXT), char(0)) - 1)
                                ELSE CAST(new.url AS TEXT) END));
END;

CREATE TRIGGER IF NOT EXISTS request_url_search_delete AFTER DELETE ON requests
    WHEN old.rowid <= (SELECT last_rowid FROM request_url_search_mark) BEGIN
    INSERT INTO request_url_search (request_url_search, rowid, url) VALUES ('delete', old.rowid, lower(CASE WHEN instr(CAST(old.url AS TEXT), char(0)) > 0
                                THEN substr(CAST(old.url AS TEXT), 1, instr(CAST(old.url AS TEXT), char(0)) - 1)
                                ELSE CAST(old.url AS TEXT) END));
END;

CREATE TRIGGER IF NOT EXISTS request_url_search_update AFTER UPDATE OF url ON requests
    WHEN old.rowid <= (SELECT last_rowid FROM request_url_search_mark) BEGIN
    INSERT INTO request_url_search (request_url_search, rowid, url) VALUES ('delete', old.rowid, lower(CASE WHEN instr(CAST(old.url AS TEXT), char(0)) > 0
                                THEN substr(CAST(old.url AS TEXT), 1, instr(CAST(old.url AS TEXT), char(0)) - 1)
                                ELSE CAST(old.url AS TEXT) END));
    INSERT INTO request_url_search (rowid, url) VALUES (new.rowid, lower(CASE WHEN instr(CAST(new.url AS TEXT), char(0)) > 0
                                THEN substr(CAST(new.url AS TEXT), 1, instr(CAST(new.url AS TEXT), char(0)) - 1)
                                ELSE CAST(new.url AS TEXT) END));
END;
)sql";

// Version 10: the listing's own narrow copy of each event, so that a count within one session, or
// by the content type, scheme or protocol, is a range of one index instead of a random lookup of
// three UUID-keyed rows per event. `traffic_list` holds one row per request row (same row number)
// with its session as a small number, the profile of its few-valued text columns (scheme,
// protocol, both content types) as a number, and the columns the list filters and sorts on, copied
// as they are stored; the numbers for a new session or profile are made by the row that first
// needs them.
//
// Like the URL index, it covers the request rows up to its mark: keeping it in step inside every
// capture commit would cost capture a quarter of its rate, so the capture writer adds the rows
// above the mark in bulk between its batches, and the listing reads the few still above it from
// the stored rows. A row at or below the mark is kept exact by the triggers on every insert,
// change and deletion. Its session indexes end with the request time, so that a page of the few
// matches of a session, in time order, is read from an index alone. What is already stored is copied here.
constexpr std::string_view kListingRows = R"sql(
CREATE TABLE IF NOT EXISTS traffic_list_sessions (
    session_no INTEGER PRIMARY KEY,
    session_id TEXT NOT NULL UNIQUE
);

CREATE TABLE IF NOT EXISTS traffic_list_profiles (
    profile_no INTEGER PRIMARY KEY,
    scheme TEXT,
    protocol TEXT,
    response_type TEXT,
    request_type TEXT
);
CREATE INDEX IF NOT EXISTS idx_traffic_list_profiles_values
    ON traffic_list_profiles(scheme, protocol, response_type, request_type);

CREATE TABLE IF NOT EXISTS traffic_list (
    request_row INTEGER PRIMARY KEY,
    session_no INTEGER,
    profile_no INTEGER,
    method TEXT,
    host TEXT,
    status INTEGER,
    size_bytes INTEGER,
    total_ms REAL,
    errored INTEGER,
    bookmarked INTEGER,
    timestamp TEXT,
    response_row INTEGER
);
CREATE INDEX IF NOT EXISTS idx_traffic_list_session_status ON traffic_list(session_no, status, timestamp)
    WHERE status IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_traffic_list_session_method ON traffic_list(session_no, method, timestamp);
CREATE INDEX IF NOT EXISTS idx_traffic_list_session_host ON traffic_list(session_no, host, timestamp);
CREATE INDEX IF NOT EXISTS idx_traffic_list_session_size ON traffic_list(session_no, size_bytes, timestamp)
    WHERE size_bytes IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_traffic_list_session_duration ON traffic_list(session_no, total_ms, timestamp)
    WHERE total_ms IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_traffic_list_profile_session ON traffic_list(profile_no, session_no);

CREATE TABLE IF NOT EXISTS traffic_list_mark (last_row INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS traffic_list_stale (request_row INTEGER);

-- The stored values behind each listing row, and the row itself.
CREATE VIEW IF NOT EXISTS traffic_list_values AS
    SELECT req.rowid AS request_row, te.session_id, req.scheme, te.protocol, r.content_type AS response_type,
           req.content_type AS request_type, req.method, req.host, r.status_code AS status, r.size_bytes,
           r.total_ms, te.error_state != 'NONE' AS errored, te.bookmarked, req.timestamp, r.rowid AS response_row
    FROM requests req
        JOIN traffic_events te ON te.id = req.traffic_event_id
        LEFT JOIN responses r ON r.traffic_event_id = req.traffic_event_id;
CREATE VIEW IF NOT EXISTS traffic_list_rows AS
    SELECT v.request_row,
           (SELECT s.session_no FROM traffic_list_sessions s WHERE s.session_id = v.session_id),
           (SELECT p.profile_no FROM traffic_list_profiles p WHERE p.scheme IS v.scheme AND p.protocol IS v.protocol
                AND p.response_type IS v.response_type AND p.request_type IS v.request_type),
           v.method, v.host, v.status, v.size_bytes, v.total_ms, v.errored, v.bookmarked, v.timestamp, v.response_row
    FROM traffic_list_values v;

-- What is already stored, read once in request row order.
CREATE TEMP TABLE traffic_list_fill AS SELECT * FROM traffic_list_values ORDER BY request_row;
INSERT INTO traffic_list_sessions (session_id) SELECT DISTINCT session_id FROM temp.traffic_list_fill;
INSERT INTO traffic_list_profiles (scheme, protocol, response_type, request_type)
    SELECT DISTINCT scheme, protocol, response_type, request_type FROM temp.traffic_list_fill;
INSERT INTO traffic_list
    SELECT f.request_row, s.session_no, p.profile_no, f.method, f.host, f.status, f.size_bytes, f.total_ms,
           f.errored, f.bookmarked, f.timestamp, f.response_row
    FROM temp.traffic_list_fill f
        JOIN traffic_list_sessions s ON s.session_id = f.session_id
        JOIN traffic_list_profiles p ON p.scheme IS f.scheme AND p.protocol IS f.protocol
            AND p.response_type IS f.response_type AND p.request_type IS f.request_type
    ORDER BY f.request_row;
DROP TABLE temp.traffic_list_fill;
INSERT INTO traffic_list_mark (last_row) SELECT COALESCE(MAX(rowid), 0) FROM requests;

-- A row to compute again from its stored values is named in traffic_list_stale; this one trigger
-- does it (and leaves a row above the mark alone).
CREATE TRIGGER IF NOT EXISTS traffic_list_refresh AFTER INSERT ON traffic_list_stale BEGIN
    DELETE FROM traffic_list WHERE request_row = new.request_row;
    INSERT INTO traffic_list_sessions (session_id)
        SELECT v.session_id FROM traffic_list_values v WHERE v.request_row = new.request_row
        AND NOT EXISTS (SELECT 1 FROM traffic_list_sessions s WHERE s.session_id = v.session_id);
    INSERT INTO traffic_list_profiles (scheme, protocol, response_type, request_type)
        SELECT v.scheme, v.protocol, v.response_type, v.request_type FROM traffic_list_values v
        WHERE v.request_row = new.request_row AND NOT EXISTS (SELECT 1 FROM traffic_list_profiles p
            WHERE p.scheme IS v.scheme AND p.protocol IS v.protocol AND p.response_type IS v.response_type
            AND p.request_type IS v.request_type);
    INSERT INTO traffic_list SELECT * FROM traffic_list_rows
        WHERE request_row = new.request_row AND request_row <= (SELECT last_row FROM traffic_list_mark);
    DELETE FROM traffic_list_stale WHERE rowid = new.rowid;
END;

CREATE TRIGGER IF NOT EXISTS traffic_list_request_insert AFTER INSERT ON requests
    WHEN new.rowid <= (SELECT last_row FROM traffic_list_mark) BEGIN
    INSERT INTO traffic_list_stale (request_row) VALUES (new.rowid);
END;

CREATE TRIGGER IF NOT EXISTS traffic_list_request_update AFTER UPDATE ON requests
    WHEN old.rowid <= (SELECT last_row FROM traffic_list_mark) OR new.rowid <= (SELECT last_row FROM traffic_list_mark) BEGIN
    DELETE FROM traffic_list WHERE request_row = old.rowid;
    INSERT INTO traffic_list_stale (request_row) VALUES (new.rowid);
END;

CREATE TRIGGER IF NOT EXISTS traffic_list_request_delete AFTER DELETE ON requests
    WHEN old.rowid <= (SELECT last_row FROM traffic_list_mark) BEGIN
    DELETE FROM traffic_list WHERE request_row = old.rowid;
END;

CREATE TRIGGER IF NOT EXISTS traffic_list_response_insert AFTER INSERT ON responses
    WHEN (SELECT rowid FROM requests WHERE traffic_event_id = new.traffic_event_id) <= (SELECT last_row FROM traffic_list_mark) BEGIN
    INSERT INTO traffic_list_stale (request_row) VALUES ((SELECT rowid FROM requests WHERE traffic_event_id = new.traffic_event_id));
END;

CREATE TRIGGER IF NOT EXISTS traffic_list_response_update AFTER UPDATE ON responses
    WHEN (SELECT rowid FROM requests WHERE traffic_event_id = old.traffic_event_id) <= (SELECT last_row FROM traffic_list_mark) OR (SELECT rowid FROM requests WHERE traffic_event_id = new.traffic_event_id) <= (SELECT last_row FROM traffic_list_mark) BEGIN
    INSERT INTO traffic_list_stale (request_row) VALUES ((SELECT rowid FROM requests WHERE traffic_event_id = old.traffic_event_id));
    INSERT INTO traffic_list_stale (request_row) VALUES ((SELECT rowid FROM requests WHERE traffic_event_id = new.traffic_event_id));
END;

CREATE TRIGGER IF NOT EXISTS traffic_list_response_delete AFTER DELETE ON responses
    WHEN (SELECT rowid FROM requests WHERE traffic_event_id = old.traffic_event_id) <= (SELECT last_row FROM traffic_list_mark) BEGIN
    INSERT INTO traffic_list_stale (request_row) VALUES ((SELECT rowid FROM requests WHERE traffic_event_id = old.traffic_event_id));
END;

CREATE TRIGGER IF NOT EXISTS traffic_list_event_update
    AFTER UPDATE OF id, session_id, protocol, error_state, bookmarked ON traffic_events
    WHEN (SELECT rowid FROM requests WHERE traffic_event_id = old.id) <= (SELECT last_row FROM traffic_list_mark) OR (SELECT rowid FROM requests WHERE traffic_event_id = new.id) <= (SELECT last_row FROM traffic_list_mark) BEGIN
    INSERT INTO traffic_list_stale (request_row) VALUES ((SELECT rowid FROM requests WHERE traffic_event_id = old.id));
    INSERT INTO traffic_list_stale (request_row) VALUES ((SELECT rowid FROM requests WHERE traffic_event_id = new.id));
END;

CREATE TRIGGER IF NOT EXISTS traffic_list_session_delete AFTER DELETE ON sessions BEGIN
    DELETE FROM traffic_list_sessions WHERE session_id = old.id;
END;
)sql";

// Version 11: trigram indexes of the loaded request and response bodies, so that a body search
// reads only the bodies that hold every trigram of its words instead of every stored body. Each
// holds the body as text, folded for case by the tokenizer, keyed by its row; with no positions
// kept it is much smaller than the bodies and only narrows: the body's LIKE still decides. Like the
// URL index each covers its table up to a mark kept in step by triggers; the capture writer indexes
// the rows above it once its load pauses, a bounded amount of body text at a time, and a search
// reads the rows still above it from the stored bodies. What is already stored is indexed the same
// way after the upgrade, starting from a mark of 0, so that opening a large store stays quick. The
// listing table's response rows get an index, through which a matching response body finds its
// request row in the responses' own order.
constexpr std::string_view kBodySearch = R"sql(
CREATE INDEX IF NOT EXISTS idx_traffic_list_response_row ON traffic_list(response_row);

CREATE VIRTUAL TABLE IF NOT EXISTS request_body_search USING fts5(
    body, tokenize = 'trigram', content = '', columnsize = 0, detail = none);
CREATE TABLE IF NOT EXISTS request_body_search_mark (last_rowid INTEGER NOT NULL);
INSERT INTO request_body_search_mark (last_rowid) VALUES (0);

CREATE TRIGGER IF NOT EXISTS request_body_search_insert AFTER INSERT ON requests
    WHEN new.body_kind = 'LOADED' AND new.rowid <= (SELECT last_rowid FROM request_body_search_mark) BEGIN
    INSERT INTO request_body_search (rowid, body) VALUES (new.rowid, CAST(new.body_bytes AS TEXT));
END;

CREATE TRIGGER IF NOT EXISTS request_body_search_delete AFTER DELETE ON requests
    WHEN old.body_kind = 'LOADED' AND old.rowid <= (SELECT last_rowid FROM request_body_search_mark) BEGIN
    INSERT INTO request_body_search (request_body_search, rowid, body) VALUES ('delete', old.rowid, CAST(old.body_bytes AS TEXT));
END;

CREATE TRIGGER IF NOT EXISTS request_body_search_update AFTER UPDATE OF body_kind, body_bytes ON requests
    WHEN old.rowid <= (SELECT last_rowid FROM request_body_search_mark) BEGIN
    INSERT INTO request_body_search (request_body_search, rowid, body)
        SELECT 'delete', old.rowid, CAST(old.body_bytes AS TEXT) WHERE old.body_kind = 'LOADED';
    INSERT INTO request_body_search (rowid, body)
        SELECT new.rowid, CAST(new.body_bytes AS TEXT) WHERE new.body_kind = 'LOADED';
END;

CREATE VIRTUAL TABLE IF NOT EXISTS response_body_search USING fts5(
    body, tokenize = 'trigram', content = '', columnsize = 0, detail = none);
CREATE TABLE IF NOT EXISTS response_body_search_mark (last_rowid INTEGER NOT NULL);
INSERT INTO response_body_search_mark (last_rowid) VALUES (0);

CREATE TRIGGER IF NOT EXISTS response_body_search_insert AFTER INSERT ON responses
    WHEN new.body_kind = 'LOADED' AND new.rowid <= (SELECT last_rowid FROM response_body_search_mark) BEGIN
    INSERT INTO response_body_search (rowid, body) VALUES (new.rowid, CAST(new.body_bytes AS TEXT));
END;

CREATE TRIGGER IF NOT EXISTS response_body_search_delete AFTER DELETE ON responses
    WHEN old.body_kind = 'LOADED' AND old.rowid <= (SELECT last_rowid FROM response_body_search_mark) BEGIN
    INSERT INTO response_body_search (response_body_search, rowid, body) VALUES ('delete', old.rowid, CAST(old.body_bytes AS TEXT));
END;

CREATE TRIGGER IF NOT EXISTS response_body_search_update AFTER UPDATE OF body_kind, body_bytes ON responses
    WHEN old.rowid <= (SELECT last_rowid FROM response_body_search_mark) BEGIN
    INSERT INTO response_body_search (response_body_search, rowid, body)
        SELECT 'delete', old.rowid, CAST(old.body_bytes AS TEXT) WHERE old.body_kind = 'LOADED';
    INSERT INTO response_body_search (rowid, body)
        SELECT new.rowid, CAST(new.body_bytes AS TEXT) WHERE new.body_kind = 'LOADED';
END;
)sql";

// Version 12: why a WebSocket connection failed, shown with its record.
constexpr std::string_view kWebSocketFailureReason = R"sql(
ALTER TABLE websocket_connections ADD COLUMN error TEXT;
)sql";

// Scripts only ever add tables, columns and indexes, so data written under an older version
// stays readable. A new script gets the next version number at the end of this list.
constexpr std::array kMigrations{
    Migration{1, "traffic_store", kTrafficStore},
    Migration{2, "bookmarks_and_tls_details", kBookmarksAndTls},
    Migration{3, "composer", kComposer},
    Migration{4, "rules", kRules},
    Migration{5, "journeys", kJourneys},
    Migration{6, "grpc", kGrpc},
    Migration{7, "websocket", kWebSocket},
    Migration{8, "findings", kFindings},
    Migration{9, "listing_indexes", kListingIndexes},
    Migration{10, "listing_rows", kListingRows},
    Migration{11, "body_search", kBodySearch},
    Migration{12, "websocket_failure_reason", kWebSocketFailureReason},
};

}  // namespace

std::span<const Migration> schema_migrations() { return kMigrations; }

}  // namespace norvanta::storage
