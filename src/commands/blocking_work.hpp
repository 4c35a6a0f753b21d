#pragma once
// Moves a command body that reads or writes the store or files off the runtime's threads, onto the
// threads of its class (command_table.hpp's CommandThreads, the state's pools): the caller resumes
// on its own executor with the outcome (an exception the body throws reaches the caller the same
// way). A write goes on the ordered write queue with its deadline counted from the moment it is
// handed over, which is its place in the queue.

#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "storage/database.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>

namespace norvanta::commands {

template <class Body>
auto run_on(boost::asio::thread_pool& pool, Body body) -> boost::asio::awaitable<std::invoke_result_t<Body&>> {
  using Result = std::invoke_result_t<Body&>;
  if constexpr (std::is_void_v<Result>) {
    co_await run_on(pool, [&body] {
      body();
      return true;
    });
  } else {
    // The caller resumes straight from the body's thread. (co_spawn would first queue the
    // coroutine's end on `pool` again, behind every body handed to it meanwhile: a write's answer
    // would wait for the writes that came after it, and those for their own lock waits.)
    std::optional<Result> result;
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [&pool, &body, &result](auto handler) {
          boost::asio::post(pool, [&body, &result, handler = std::move(handler)]() mutable {
            std::exception_ptr failure;
            try {
              result.emplace(body());
            } catch (...) {
              failure = std::current_exception();
            }
            auto home = boost::asio::get_associated_executor(handler);
            boost::asio::post(home, [handler = std::move(handler), failure]() mutable { std::move(handler)(failure); });
          });
        },
        boost::asio::use_awaitable);
    co_return std::move(*result);
  }
}

// The threads of a class of command.
inline boost::asio::thread_pool& command_threads(AppState& state, CommandThreads threads) {
  switch (threads) {
    case CommandThreads::quick_write: return *state.quick_writes;
    case CommandThreads::heavy_read: return *state.heavy_reads;
    case CommandThreads::long_work: return *state.long_work;
    case CommandThreads::prepared_write: return *state.write_preparation;
    case CommandThreads::quick_read: break;
  }
  return *state.blocking_work;
}

template <class Body>
auto run_blocking(AppState& state, Body body) -> boost::asio::awaitable<std::invoke_result_t<Body&>> {
  co_return co_await run_on(*state.blocking_work, std::move(body));
}

// `write` wrapped to run on the write queue under the deadline of a write that comes now.
template <class Write>
auto with_write_deadline(Write write) {
  return [arrival = std::chrono::steady_clock::now(), write = std::move(write)]() mutable {
    const storage::WriteDeadline deadline(arrival);
    return write();
  };
}

// Runs `body` on the threads of `threads`; a write after every write handed over before it.
template <class Body>
auto run_as(AppState& state, CommandThreads threads, Body body) -> boost::asio::awaitable<std::invoke_result_t<Body&>> {
  if (threads != CommandThreads::quick_write) co_return co_await run_on(command_threads(state, threads), std::move(body));
  co_return co_await run_on(*state.quick_writes, with_write_deadline(std::move(body)));
}

// Hands `task` (which answers for itself) to the threads of `threads`, without waiting.
template <class Task>
void post_as(AppState& state, CommandThreads threads, Task task) {
  if (threads != CommandThreads::quick_write) boost::asio::post(command_threads(state, threads), std::move(task));
  else boost::asio::post(*state.quick_writes, with_write_deadline(std::move(task)));
}

// Runs a write that carries a large body: `prepare` on the write-preparation threads, then the step
// it gives on the write queue, handed over as soon as it is ready (with `place`, once the prepared
// writes that came before it have been), its patience for another program's lock counted from
// then; then `answered(outcome)` back on the write-preparation threads, where the answer's text is
// written. A refusal found while preparing is answered at once.
template <class Answered>
void post_prepared_write(AppState& state, std::move_only_function<PreparedWrite()> prepare,
                         std::optional<ArrivalLine::Place> place, Answered answered) {
  boost::asio::post(*state.write_preparation, [&state, prepare = std::move(prepare), place = std::move(place),
                                               answered = std::move(answered)]() mutable {
    PreparedWrite prepared = prepare();
    if (!prepared) {
      answered(CommandOutcome(std::unexpected(std::move(prepared.error()))));
      return;
    }
    auto step = [&state, write = std::move(*prepared), answered = std::move(answered)]() mutable {
      boost::asio::post(*state.write_preparation, [outcome = write(), answered = std::move(answered)]() mutable {
        answered(std::move(outcome));
      });
    };
    auto enqueue = [&state, step = std::move(step)]() mutable {
      boost::asio::post(*state.quick_writes, with_write_deadline(std::move(step)));
    };
    if (place) state.prepared_writes_line->hand_over(std::move(*place), std::move(enqueue));
    else enqueue();
  });
}

// As post_prepared_write, for a caller that waits: resumes on its own executor with what `answer`
// made of the outcome.
template <class Answer>
auto run_prepared_write(AppState& state, std::move_only_function<PreparedWrite()> prepare,
                        std::optional<ArrivalLine::Place> place, Answer answer)
    -> boost::asio::awaitable<std::invoke_result_t<Answer&, CommandOutcome&>> {
  using Result = std::invoke_result_t<Answer&, CommandOutcome&>;
  std::optional<Result> result;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        post_prepared_write(state, std::move(prepare), std::move(place),
                            [&result, &answer, handler = std::move(handler)](CommandOutcome outcome) mutable {
                              result.emplace(answer(outcome));
                              auto home = boost::asio::get_associated_executor(handler);
                              boost::asio::post(home, [handler = std::move(handler)]() mutable { std::move(handler)(); });
                            });
      },
      boost::asio::use_awaitable);
  co_return std::move(*result);
}

// For a body on another pool that stores what it found (a heavy read's findings): runs `write` on
// the ordered write queue, after the writes that came before it, and waits for it there. Never called
// from the write queue itself, which would wait for itself.
template <class Write>
auto write_in_order(AppState& state, Write write) -> std::invoke_result_t<Write&> {
  std::packaged_task<std::invoke_result_t<Write&>()> task(with_write_deadline(std::move(write)));
  auto written = task.get_future();
  boost::asio::post(*state.quick_writes, [&task] { task(); });
  return written.get();
}

}  // namespace norvanta::commands
