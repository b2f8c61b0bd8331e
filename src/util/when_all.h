// `when_all`: runs a list of coroutines at once and waits for every one of
// them, e.g. the agent turns of one coordinator round or the session
// warm-up of a task.
//
// Each coroutine is spawned on the caller's executor (on the multi-threaded
// runtime they may really run side by side); the results come back in the
// order of the list, whatever order the coroutines finished in. Nothing is
// cancelled when one of them ends early. An exception from a coroutine is
// rethrown to the caller after all have finished (the first in list order).
// The result type must be default-constructible.
#pragma once

#include <cstddef>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velkor {

template <typename T>
boost::asio::awaitable<std::vector<T>> when_all(std::vector<boost::asio::awaitable<T>> tasks) {
  namespace asio = boost::asio;
  if (tasks.empty()) co_return std::vector<T>{};
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, std::move(tasks.front()), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(tasks.size());
  for (auto& task : tasks) ops.push_back(asio::co_spawn(executor, std::move(task), asio::deferred));
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  auto waiting = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto [order, errors, values] = co_await std::move(waiting);
  (void)order;
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  co_return std::move(values);
}

}  // namespace velkor
