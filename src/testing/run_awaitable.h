#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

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

}  // namespace vantore::testing
