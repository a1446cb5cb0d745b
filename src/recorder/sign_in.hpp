#pragma once
// The recorder's account over the service client: the token from the
// shared token store (and the sign-out, which clears the credential store
// on the blocking pool), and who-am-I (`/v1/users/me`) under the portal origin.

#include <boost/asio/thread_pool.hpp>

#include <memory>

#include "recorder/recorder_loop.hpp"
#include "service/api.hpp"

namespace tessavon {

// The account over the shared token store and the service. `shared` and
// `blocking` outlive it.
std::unique_ptr<Account> service_account(AppState& shared, boost::asio::thread_pool& blocking,
                                         ApiOptions options = {});

}  // namespace tessavon
