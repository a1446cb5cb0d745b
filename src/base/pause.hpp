#pragma once
// A plain wait on the run time: the caller resumes after `wait`, or with
// operation_aborted when its task is cancelled meanwhile.

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace tessavon {

boost::asio::awaitable<void> pause_for(std::chrono::milliseconds wait);

}  // namespace tessavon
