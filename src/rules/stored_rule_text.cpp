// The stored column texts of a rule read back strictly: one JSON value with nothing but white
// space after it, and no key given twice in one object.

#include <fmt/format.h>

#include <set>

#include "rules/rule_json.hpp"

namespace norvanta::rules {
namespace {

using Fail = std::unexpected<std::string>;

// Builds a JSON value from parser events, refusing a key that an object already
// holds.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
  bool string(string_t& v) { return put(Json(std::move(v))); }
  bool binary(binary_t&) { return put(Json(nullptr)); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(string_t& k) {
    if (!keys_.back().insert(k).second) {
      error_ = fmt::format("duplicate field `{}`", k);
      return false;
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    keys_.pop_back();
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  Json root;
  std::string error_;

 private:
  Json* insert(Json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    Json& slot = top[key_];
    slot = std::move(value);
    return &slot;
  }
  bool put(Json value) {
    insert(std::move(value));
    return true;
  }
  bool open(Json container) {
    bool object = container.is_object();
    stack_.push_back(insert(std::move(container)));
    if (object) keys_.emplace_back();
    return true;
  }

  std::vector<Json*> stack_;  // the open containers; a parent gets no new child
                              // while one is open
  std::vector<std::set<std::string>> keys_;
  std::string key_;
};

}  // namespace

JsonRead<Json> parse_strict_json(std::string_view text) {
  StrictBuilder builder;
  bool ok = Json::sax_parse(text, &builder, Json::input_format_t::json, true);
  if (!ok) return Fail(builder.error_.empty() ? std::string("invalid JSON") : builder.error_);
  return std::move(builder.root);
}

JsonRead<RuleConditionGroup> read_condition_group_text(std::string_view text) {
  auto parsed = parse_strict_json(text);
  if (!parsed) return Fail(parsed.error());
  return read_condition_group(*parsed);
}

JsonRead<std::vector<RuleAction>> read_actions_text(std::string_view text) {
  auto parsed = parse_strict_json(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_array()) return Fail(invalid_type_text(*parsed, "a sequence"));
  return read_actions(*parsed);
}

}  // namespace norvanta::rules
