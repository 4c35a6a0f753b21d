#pragma once
// The traffic listing's conditions: each filter of a listing written as SQL over the joined event,
// request and response rows, as the test of one row of a page that walks an index, and over the
// listing table, with the values bound to each form; and how a filter becomes them.

#include "core/uuid.hpp"
#include "storage/database.hpp"
#include "storage/row_set.hpp"
#include "storage/traffic_query.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace norvanta::storage::listing {

// A set of rows is bound for `in_row_set` (see row_set.hpp); it outlives the statement.
using BoundValue = std::variant<std::string, std::int64_t, double, const RowSet*>;
using BoundValues = std::vector<BoundValue>;

// The tables a condition reads.
enum Table : unsigned { kEvents = 1, kRequests = 2, kResponses = 4 };

// How a condition is written: over the joined event, request and response rows; as the test of
// each row of a page that walks the sort column's index; or over the listing table `traffic_list`
// (alias tl), whose rows are the request rows under the same numbers.
enum class Form { Joined, RowCheck, Listing };

// One test, with the values its placeholders take in the form it is written in.
struct Condition {
  std::string text;  // over the joined rows
  BoundValues values;
  unsigned tables = 0;
  // Whether an index can gather the condition's events (an equality, a range or a set of rows).
  bool indexed = false;
  // The same test written for a page that walks the sort column's index and checks each row: it
  // keeps SQLite from gathering through the condition's own index. None: `text` behind a unary
  // plus, which has that effect on a plain column comparison.
  std::optional<std::pair<std::string, BoundValues>> row_check;
  // The same test over `traffic_list`; none when the listing table cannot say.
  std::optional<std::pair<std::string, BoundValues>> listing;
  // Whether counting through the listing table beats the joined rows for it: one of the listing's
  // indexes gathers it within a session, or it reads the profiles (no other index can serve it).
  bool listing_first = false;
  // The request rows the condition holds for, as one statement's first column, when it is a set
  // of rows found apart from the listing table (free text, body text): the listing's statements
  // then test each row against that set, collected once, instead of running the statement again.
  std::optional<std::pair<std::string, BoundValues>> rows;
  // The listing index whose entries for the session and the condition's one value are in request
  // time order (the session, the column, then the time), when there is one: with the session alone
  // beside it, a time-ordered page is one run of that index.
  std::string_view session_time_index;

  std::string_view written(Form form) const {
    if (form == Form::Listing) return listing->first;
    if (form == Form::RowCheck && indexed && row_check) return row_check->first;
    return text;
  }
  const BoundValues& bound(Form form) const {
    if (form == Form::Listing) return listing->second;
    if (form == Form::RowCheck && indexed && row_check) return row_check->second;
    return values;
  }
};

// The statement that counts the matches when a cheaper one than the general count gives the
// same number.
struct DirectCount {
  std::string sql;
  BoundValues values;
};

struct Conditions {
  std::vector<Condition> items;
  std::optional<DirectCount> direct_count;
  // The number of matches, when collecting a condition's rows has already counted them.
  std::optional<std::uint64_t> known_count;
  // Whether statements over the listing table read it whole, in its own order, rather than through
  // one of its indexes: they all begin with the session, so over every session an index only adds a
  // lookup of the row for each entry.
  bool scan_listing = false;

  void add(Condition condition) { items.push_back(std::move(condition)); }

  template <class... Values>
  Condition& add(std::string text, unsigned tables, bool indexed, Values&&... bound) {
    Condition condition{std::move(text), {}, tables, indexed, {}, {}, false, {}, {}};
    (condition.values.emplace_back(std::forward<Values>(bound)), ...);
    items.push_back(std::move(condition));
    return items.back();
  }

  unsigned tables() const {
    unsigned out = 0;
    for (const auto& item : items) out |= item.tables;
    return out;
  }

  bool has_indexed() const {
    return std::any_of(items.begin(), items.end(), [](const Condition& c) { return c.indexed; });
  }

  // Whether the count is best taken from the listing table: every condition can be written over it
  // and one of them is served by it.
  bool count_from_listing() const {
    return std::all_of(items.begin(), items.end(), [](const Condition& c) { return c.listing.has_value(); }) &&
           std::any_of(items.begin(), items.end(), [](const Condition& c) { return c.listing_first; });
  }

  std::string where_clause(Form form = Form::Joined) const {
    if (items.empty()) return {};
    return "WHERE " + all_of(form);
  }

  // The conditions ANDed (empty when none).
  std::string all_of(Form form) const {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += " AND ";
      const Condition& item = items[i];
      const bool plus = form == Form::RowCheck && item.indexed && !item.row_check;
      if (plus) out += "+";
      out += item.written(form);
    }
    return out;
  }

  BoundValues values(Form form = Form::Joined) const {
    BoundValues out;
    for (const auto& item : items) {
      const BoundValues& bound = item.bound(form);
      out.insert(out.end(), bound.begin(), bound.end());
    }
    return out;
  }
};

// The LIKE pattern that finds the text anywhere: "%text%", nothing escaped.
inline std::string like_pattern(const std::string& text) { return "%" + text + "%"; }

// The conditions of a filter, in the order they are written, within one session when given.
StorageResult<Conditions> build_conditions(Connection& connection, const std::optional<Uuid>& session_id,
                                           const TrafficFilter& filter);

}  // namespace norvanta::storage::listing
