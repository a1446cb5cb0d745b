#pragma once
// Whether a context is run by one thread (the run time's audio loop): every
// step of a task there runs on that thread, so the task needs no strand to
// keep its steps apart.

#include <boost/asio/any_io_executor.hpp>

namespace tessavon {

// Whether the context that runs `executor` is marked as run by one thread.
bool runs_on_one_thread(const boost::asio::any_io_executor& executor);

}  // namespace tessavon
