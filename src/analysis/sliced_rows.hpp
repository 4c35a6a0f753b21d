#pragma once
// The rows of an analytics filter read in slices of the events' storing order (storage/read_slices.hpp):
// no analysis keeps a snapshot of the store for longer than one slice, and the events stored after
// it began are not read. Figures are combined as the rows come; an order other than the storing
// order ("the earliest N") is kept by `FirstRows`, which holds no more than the N rows it answers.

#include "analysis/analytics_query.hpp"
#include "analysis/analytics_rows.hpp"
#include "storage/read_slices.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace norvanta::analysis {

// Hands `row` every row of "SELECT {columns} FROM … {where} {conditions}" in the order the events
// were stored, the first `cap` rows at most. The where values are bound first, then `extra`; the
// statement's last column is the event's key, after `columns` (which `row` reads from column 0).
storage::StorageResult<void> for_each_analytics_row(const storage::SharedDatabase& db, std::string_view columns,
                                                    const WhereClause& where, std::string_view conditions,
                                                    const std::vector<BoundValue>& extra, std::uint64_t cap,
                                                    const storage::SliceRow& row);

// The first `limit` items in the order `before` gives (a strict weak order), ties in the order they
// were added. Holds at most `limit` items.
template <class T, class Before>
class FirstRows {
 public:
  FirstRows(std::size_t limit, Before before) : limit_(limit), before_(std::move(before)) {}

  void add(T item) {
    if (limit_ == 0) return;
    Entry entry{std::move(item), added_++};
    if (heap_.size() < limit_) {
      heap_.push_back(std::move(entry));
      std::push_heap(heap_.begin(), heap_.end(), later());
    } else if (later()(entry, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), later());
      heap_.back() = std::move(entry);
      std::push_heap(heap_.begin(), heap_.end(), later());
    }
  }

  // The items kept, first first.
  std::vector<T> take() && {
    std::sort_heap(heap_.begin(), heap_.end(), later());
    std::vector<T> out;
    out.reserve(heap_.size());
    for (auto& entry : heap_) out.push_back(std::move(entry.item));
    return out;
  }

 private:
  struct Entry {
    T item;
    std::uint64_t order;
  };
  // Whether `a` comes before `b`: the heap keeps the one that comes last on top.
  auto later() const {
    return [this](const Entry& a, const Entry& b) {
      if (before_(a.item, b.item)) return true;
      if (before_(b.item, a.item)) return false;
      return a.order < b.order;
    };
  }

  std::size_t limit_;
  Before before_;
  std::vector<Entry> heap_;
  std::uint64_t added_ = 0;
};

// The earliest `limit` matching requests by their request time (as "ORDER BY req.timestamp LIMIT"
// would give them), ties in storing order, each mapped by `map` (returning StorageResult<T>) from the
// columns selected. A row that does not map fails the call only when it is among those answered.
template <class T, class Map>
storage::StorageResult<std::vector<T>> earliest_rows(const storage::SharedDatabase& db, std::string_view columns,
                                                     const WhereClause& where, std::int64_t limit, Map&& map) {
  struct Timed {
    std::string timestamp;
    storage::StorageResult<T> item;
  };
  auto before = [](const Timed& a, const Timed& b) { return a.timestamp < b.timestamp; };
  FirstRows<Timed, decltype(before)> first(static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)), before);
  const std::string selected = std::string(columns) + ", CAST(req.timestamp AS BLOB)";
  auto read = for_each_analytics_row(db, selected, where, "", {}, UINT64_MAX,
                                     [&](const storage::Statement& row) -> storage::StorageResult<void> {
                                       const auto bytes = row.column_blob(row.column_count() - 2);
                                       first.add({std::string(bytes.begin(), bytes.end()), map(row)});
                                       return {};
                                     });
  if (!read) return std::unexpected(read.error());
  std::vector<T> out;
  for (auto& timed : std::move(first).take()) {
    if (!timed.item) return std::unexpected(timed.item.error());
    out.push_back(std::move(*timed.item));
  }
  return out;
}

}  // namespace norvanta::analysis
