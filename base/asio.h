#pragma once
// Short names for the Asio pieces used everywhere.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace karvel {
namespace asio = boost::asio;
using asio::awaitable;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using Executor = asio::any_io_executor;
using Strand = asio::strand<Executor>;
using ErrorCode = boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// Completion token that hands back (error_code, results...) instead of throwing.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}  // namespace karvel
