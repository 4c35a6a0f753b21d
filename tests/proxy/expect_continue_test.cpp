// Clients that ask to be told to go on before they send their body (Expect: 100-continue), on the
// plain road and in a decrypted tunnel: the proxy, which reads the body before it forwards it,
// tells them at once, exactly once, or answers finally when the head alone decides; the origin
// gets every byte; a client that did not ask hears nothing before its answer.

#include "early_endings_fixture.hpp"

namespace norvanta::proxy {
namespace {

using namespace early_endings;

constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kExpectLine = "Expect: 100-continue\r\n";

// Rules that answer every request with a 403 of their own, after seeing its body.
class AnsweringRules final : public RuleHook {
 public:
  RequestPhaseResult request_phase(const RequestPhaseInput&, ForwardedRequest&) override {
    RequestPhaseResult result;
    result.action = RequestPhaseResult::Action::Answer;
    result.local_response = LocalResponse{403, "Forbidden", {{"Content-Length", "7"}}, {'b', 'l', 'o', 'c', 'k', 'e', 'd'}};
    return result;
  }
  ResponsePhaseResult response_phase(const ResponsePhaseInput&, RelayedResponse&) override { return {}; }
};

// Reads one response head (an interim one has nothing more); empty when the connection ends first.
std::string read_head(RoadClient& client) {
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    auto more = client.read(1);
    if (more.empty()) return head;
    head += more;
  }
  return head;
}

// What the client heard: the interim answers before the final one, and the final one.
struct Heard {
  std::string before_answer;
  std::string answer;
  std::chrono::steady_clock::time_point sent_at;  // of the head
  bool origin_had_head = false;  // before the client sent more than the first part of its body
};

// Sends the head; with the Expect, sends the body only once told to go on (a final answer instead
// ends the request), as clients that wait without a limit do; without it, sends the body at once.
// With a first part, sends that much of the body and waits until `origin_has_head` before the rest.
Heard upload(RoadClient& client, const std::string& head, const std::shared_ptr<const std::string>& body, bool expect,
             bool streamed, std::size_t first_part = 0, const std::function<bool()>& origin_has_head = {}) {
  Heard heard;
  heard.sent_at = std::chrono::steady_clock::now();
  client.send(head);
  if (expect) {
    auto first = read_head(client);
    if (first != kContinue) {
      heard.answer = first.empty() ? first : first + client.read(std::stoull(first.substr(first.find("Content-Length: ") + 16)));
      return heard;
    }
    heard.before_answer = first;
  }
  if (streamed) {
    client.send_until_stalled(body);
    return heard;  // the caller lets the origin read and then finishes
  }
  if (first_part > 0) {
    client.send(std::string_view(*body).substr(0, first_part));
    heard.origin_had_head = norvanta::testing::eventually(origin_has_head);
    client.send(std::string_view(*body).substr(first_part));
  } else {
    client.send(*body);
  }
  for (auto reply = client.read_response(); !reply.empty(); reply = client.read_response()) {
    if (!reply.starts_with("HTTP/1.1 1")) {
      heard.answer = reply;
      break;
    }
    heard.before_answer += reply;
  }
  return heard;
}

// The table: what the client hears before its answer (one 100 or nothing, never two: the origin
// sends its own 100 too), that the origin got every byte (its answer is their digest), what the
// record keeps of the body, and that the record's time lies within the client's exchange (from its
// head's sending to the record's end): the client sends no byte of its body before it is told to go
// on, so no test passes with a proxy that leaves it waiting, and none of the record's time can be a
// wait for a 100. The roads read the body before forwarding it whole (1 MiB), or forward a body
// announced past the capture limit from its first byte (on the plain road from socket to socket):
// its client sends a mebibyte and goes on only once the origin has the head, which a proxy that
// holds the first part back never gives it; or relay it while the upload queue is full (its room is
// 1 MiB, the origin reads only once released).
TEST(ExpectContinue, AClientThatAsksIsToldToGoOnOnceAndOneThatDoesNotHearsNothing) {
  const auto small = std::make_shared<const std::string>(patterned_bytes(1 << 20));
  const auto past_limit = std::make_shared<const std::string>(patterned_bytes(kBodyCaptureLimit + (2 << 20), 7));
  const auto queued = std::make_shared<const std::string>(patterned_bytes(64 << 20, 9));
  const std::string continued(kContinue);
  constexpr std::size_t kFirstPart = 1 << 20;
  enum class Origin { Fast, Queue, Rule };
  const struct Row {
    std::string name;
    bool expect;
    std::shared_ptr<const std::string> body;
    Origin origin;
    std::string before_answer;
    std::uint16_t status;
    std::size_t first_part = 0;  // sent before the origin must have the head
  } rows[] = {
      {"Expect, a fast origin", true, small, Origin::Fast, continued, 200},
      {"Expect, past the capture limit", true, past_limit, Origin::Fast, continued, 200, kFirstPart},
      {"Expect, the upload queue full", true, queued, Origin::Queue, continued, 200},
      {"Expect, a rule that answers", true, small, Origin::Rule, continued, 403},
      {"no Expect, a fast origin", false, small, Origin::Fast, "", 200},
      {"no Expect, past the capture limit", false, past_limit, Origin::Fast, "", 200, kFirstPart},
      {"no Expect, the upload queue full", false, queued, Origin::Queue, "", 200},
  };
  for (const Road road : {Road::Plain, Road::Decrypted}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(road_name(road) + ", " + row.name);
      norvanta::testing::TempDir spool;
      UploadHolding holding;
      if (row.origin == Origin::Queue) holding.spool_room = std::make_shared<SpoolRoom>(spool.path(), std::uint64_t{1} << 20);
      std::shared_ptr<RuleHook> rules;
      if (row.origin == Origin::Rule) rules = std::make_shared<AnsweringRules>();
      RoadSetup setup(road, rules, holding);
      if (row.origin != Origin::Queue) setup.origin.release_uploads();
      RoadClient client(road, setup.proxy, setup.origin);
      auto head = client.head("POST", "/released", row.body->size());
      if (row.expect) head.insert(head.size() - 2, kExpectLine);

      const int heads_before = setup.origin.heads_read();
      auto heard = upload(client, head, row.body, row.expect, row.origin == Origin::Queue, row.first_part,
                          [&] { return setup.origin.heads_read() > heads_before; });
      if (row.first_part > 0) {
        EXPECT_TRUE(heard.origin_had_head) << "the head waited for the body's first part";
      }
      if (row.origin == Origin::Queue) {
        ASSERT_LT(client.sent(), row.body->size()) << "the proxy took the whole upload: it never waited for room";
        setup.origin.release_uploads();
        client.finish_sending();
        ASSERT_EQ(client.sent(), row.body->size());
        for (auto reply = client.read_response(); !reply.empty(); reply = client.read_response()) {
          if (!reply.starts_with("HTTP/1.1 1")) {
            heard.answer = reply;
            break;
          }
          heard.before_answer += reply;
        }
      }
      EXPECT_EQ(heard.before_answer, row.before_answer);
      ASSERT_TRUE(heard.answer.starts_with("HTTP/1.1 " + std::to_string(row.status) + " ")) << heard.answer.substr(0, 200);
      if (row.origin == Origin::Rule) {
        EXPECT_TRUE(heard.answer.ends_with("\r\n\r\nblocked")) << heard.answer;
      } else {
        EXPECT_TRUE(heard.answer.ends_with("\r\n\r\n" + norvanta::testing::sha256_hex(*row.body)))
            << "the origin did not get every byte";
      }

      auto id = setup.proxy.sink->finished_exchange(setup.origin.url("/released"));
      ASSERT_TRUE(id);
      const auto span_ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - heard.sent_at).count();
      auto event = setup.proxy.stored(*id);
      EXPECT_TRUE(event.errors.empty()) << event.errors.front();
      ASSERT_TRUE(event.response);
      EXPECT_EQ(event.response->status_code, row.status);
      if (row.body->size() > kBodyCaptureLimit) {
        EXPECT_EQ(event.request.body, storage::Body::unavailable("Body exceeds capture limit (10485760 bytes)."));
      } else {
        EXPECT_EQ(text_of(event.request.body), *row.body);
      }
      ASSERT_TRUE(event.response->timing.total_ms);
      EXPECT_LE(*event.response->timing.total_ms, span_ms) << "the record counts time before the client's head";
    }
  }
}

// A head that alone decides the answer (a chunked body, which the proxy refuses) is answered at
// once, with no 100 before it: on the plain road with the refusal, in a decrypted tunnel (where the
// proxy answers nothing of its own) by the tunnel's end. The client sends no body.
TEST(ExpectContinue, AHeadThatAloneDecidesIsAnsweredWithoutATellingToGoOn) {
  for (const Road road : {Road::Plain, Road::Decrypted}) {
    SCOPED_TRACE(road_name(road));
    RoadSetup setup(road);
    setup.origin.release_uploads();
    RoadClient client(road, setup.proxy, setup.origin);
    auto head = client.head("POST", "/released");
    head.insert(head.size() - 2, std::string(kExpectLine) + "Transfer-Encoding: chunked\r\n");
    client.send(head);
    const auto first = read_head(client);
    if (road == Road::Plain) {
      EXPECT_TRUE(first.starts_with("HTTP/1.1 501 Not Implemented\r\n")) << first;
    } else {
      EXPECT_EQ(first, "") << "the tunnel did not end";
    }
    auto id = setup.proxy.sink->finished_exchange(setup.origin.url("/released"));
    ASSERT_TRUE(id);
    EXPECT_EQ(setup.proxy.stored(*id).errors, std::vector<std::string>{"Chunked request bodies are not supported yet."});
  }
}

}  // namespace
}  // namespace norvanta::proxy
