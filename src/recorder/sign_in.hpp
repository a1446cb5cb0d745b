#pragma once
// The sign-in check's parts over the service client: the token from the
// shared token store (and the sign-out, which clears the credential store
// on the blocking pool), and who-am-I (`/v1/users/me`) under the portal origin.

#include <boost/asio/thread_pool.hpp>

#include "recorder/recorder_loop.hpp"
#include "service/api.hpp"

namespace tessavon {

// Fills `read_token`, `remove_token` and `who_am_i` of `parts`. `shared`
// outlives the recorder.
void use_service_for_sign_in(RecorderParts& parts, AppShared& shared,
                             boost::asio::thread_pool& blocking, ApiOptions options = {});

}  // namespace tessavon
