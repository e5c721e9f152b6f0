#pragma once

#include <chrono>
#include <cstdlib>
#include <future>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace vantore::testing {

// Runs one awaitable to its end on a private io_context and returns what it
// gave.
template <typename T>
T run_awaitable(boost::asio::awaitable<T> work)
{
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
    io.run();
    return done.get();
}

// Runs one awaitable on `executor` and waits at most `limit` for it; a test
// whose awaitable doesn't finish in time fails and stops there.
template <typename T, typename Executor>
T run_on(const Executor& executor, boost::asio::awaitable<T> work, std::chrono::seconds limit)
{
    auto done = boost::asio::co_spawn(executor, std::move(work), boost::asio::use_future);
    if (done.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "no answer in time";
        std::abort();
    }
    return done.get();
}

}  // namespace vantore::testing
