#include "har/har_writer.hpp"

#include "core/json_text.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace norvanta::har {
namespace {

// An indenting JSON writer: objects and arrays open and close around members written in order.
class PrettyWriter {
 public:
  explicit PrettyWriter(std::string& out) : out_(out) {}

  void begin_object(std::string_view key = {}) { open(key, '{'); }
  void end_object() { close('}'); }
  void begin_array(std::string_view key = {}) { open(key, '['); }
  void end_array() { close(']'); }

  void text(std::string_view key, std::string_view value) {
    member(key);
    append_json_string(out_, value);
  }
  void real(std::string_view key, double value) {
    member(key);
    out_ += real_to_json_text(value);
  }
  void integer(std::string_view key, std::int64_t value) {
    member(key);
    out_ += std::to_string(value);
  }
  void boolean(std::string_view key, bool value) {
    member(key);
    out_ += value ? "true" : "false";
  }
  void empty_object(std::string_view key) {
    member(key);
    out_ += "{}";
  }

  template <class T, class Write>
  void optional(std::string_view key, const std::optional<T>& value, Write write) {
    if (value) (this->*write)(key, *value);
  }

 private:
  // Starts a member (a key inside an object) or an element (no key inside an array).
  void member(std::string_view key) {
    if (!first_.empty()) {
      if (!first_.back()) out_.push_back(',');
      first_.back() = false;
      out_.push_back('\n');
      out_.append(2 * first_.size(), ' ');
    }
    if (!key.empty()) {
      append_json_string(out_, key);
      out_ += ": ";
    }
  }

  void open(std::string_view key, char bracket) {
    member(key);
    out_.push_back(bracket);
    first_.push_back(true);
  }

  void close(char bracket) {
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) {
      out_.push_back('\n');
      out_.append(2 * first_.size(), ' ');
    }
    out_.push_back(bracket);
  }

  std::string& out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
};

void write_name_values(PrettyWriter& w, std::string_view key, const std::vector<HarNameValue>& list) {
  w.begin_array(key);
  for (const auto& item : list) {
    w.begin_object();
    w.text("name", item.name);
    w.text("value", item.value);
    w.end_object();
  }
  w.end_array();
}

void write_cookies(PrettyWriter& w, const std::vector<HarCookie>& cookies) {
  w.begin_array("cookies");
  for (const auto& c : cookies) {
    w.begin_object();
    w.text("name", c.name);
    w.text("value", c.value);
    w.optional("path", c.path, &PrettyWriter::text);
    w.optional("domain", c.domain, &PrettyWriter::text);
    w.optional("expires", c.expires, &PrettyWriter::text);
    w.optional("httpOnly", c.http_only, &PrettyWriter::boolean);
    w.optional("secure", c.secure, &PrettyWriter::boolean);
    w.end_object();
  }
  w.end_array();
}

void write_request(PrettyWriter& w, const HarRequest& r) {
  w.begin_object("request");
  w.text("method", r.method);
  w.text("url", r.url);
  w.text("httpVersion", r.http_version);
  write_cookies(w, r.cookies);
  write_name_values(w, "headers", r.headers);
  write_name_values(w, "queryString", r.query_string);
  if (r.post_data) {
    w.begin_object("postData");
    w.text("mimeType", r.post_data->mime_type);
    w.optional("text", r.post_data->text, &PrettyWriter::text);
    w.end_object();
  }
  w.integer("headersSize", r.headers_size);
  w.integer("bodySize", r.body_size);
  w.end_object();
}

void write_response(PrettyWriter& w, const HarResponse& r) {
  w.begin_object("response");
  w.integer("status", r.status);
  w.text("statusText", r.status_text);
  w.text("httpVersion", r.http_version);
  write_cookies(w, r.cookies);
  write_name_values(w, "headers", r.headers);
  w.begin_object("content");
  w.integer("size", r.content.size);
  w.optional("compression", r.content.compression, &PrettyWriter::integer);
  w.text("mimeType", r.content.mime_type);
  w.optional("text", r.content.text, &PrettyWriter::text);
  w.optional("encoding", r.content.encoding, &PrettyWriter::text);
  w.optional("comment", r.content.comment, &PrettyWriter::text);
  w.end_object();
  w.text("redirectURL", r.redirect_url);
  w.integer("headersSize", r.headers_size);
  w.integer("bodySize", r.body_size);
  w.optional("_error", r.error, &PrettyWriter::text);
  w.end_object();
}

void write_timings(PrettyWriter& w, const HarTimings& t) {
  w.begin_object("timings");
  w.real("blocked", t.blocked.value_or(-1));
  w.real("dns", t.dns.value_or(-1));
  w.real("connect", t.connect.value_or(-1));
  w.real("send", t.send);
  w.real("wait", t.wait);
  w.real("receive", t.receive);
  w.real("ssl", t.ssl.value_or(-1));
  w.optional("_tcp_connect", t.tcp_connect, &PrettyWriter::real);
  w.optional("_tunnel_ssl", t.tunnel_ssl, &PrettyWriter::real);
  if (!t.unmeasured.empty()) {
    w.begin_array("_unmeasured");
    for (const auto& name : t.unmeasured) w.text({}, name);
    w.end_array();
  }
  w.end_object();
}

void write_entry(PrettyWriter& w, const HarEntry& e) {
  w.begin_object();
  w.text("startedDateTime", e.started_date_time);
  w.real("time", e.time);
  write_request(w, e.request);
  write_response(w, e.response);
  w.empty_object("cache");
  write_timings(w, e.timings);
  w.optional("serverIPAddress", e.server_ip_address, &PrettyWriter::text);
  w.optional("comment", e.comment, &PrettyWriter::text);
  w.end_object();
}

}  // namespace

struct HarDocumentWriter::Layout {
  explicit Layout(std::string& out) : writer(out) {}
  PrettyWriter writer;
};

HarDocumentWriter::HarDocumentWriter(std::string& out, const std::string& version, const HarCreator& creator)
    : layout_(std::make_unique<Layout>(out)) {
  PrettyWriter& w = layout_->writer;
  w.begin_object();
  w.begin_object("log");
  w.text("version", version);
  w.begin_object("creator");
  w.text("name", creator.name);
  w.text("version", creator.version);
  w.end_object();
  w.begin_array("entries");
}

HarDocumentWriter::~HarDocumentWriter() = default;

void HarDocumentWriter::add(const HarEntry& entry) { write_entry(layout_->writer, entry); }

void HarDocumentWriter::finish() {
  PrettyWriter& w = layout_->writer;
  w.end_array();
  w.end_object();
  w.end_object();
}

void har_file_to_json(const HarFile& file, std::string& out) {
  HarDocumentWriter document(out, file.log.version, file.log.creator);
  for (const auto& entry : file.log.entries) document.add(entry);
  document.finish();
}

}  // namespace norvanta::har
