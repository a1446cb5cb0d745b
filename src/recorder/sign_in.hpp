#pragma once
// The sign-in check's parts over the service client: the token from the
// shared token store (and its removal, which also clears the credential
// store), and who-am-I (`/v1/users/me`) under the portal origin.

#include <boost/asio/thread_pool.hpp>

#include "recorder/recorder_loop.hpp"
#include "service/api.hpp"

namespace tessavon {

class TokenStore;

// Signs out without waiting on the credential store: the token leaves memory
// at once and the store on the blocking pool, so that a stuck keyring never
// holds the caller.
void sign_out_in_background(TokenStore& token, boost::asio::thread_pool& blocking);

// Fills `read_token`, `remove_token` and `who_am_i` of `parts`. `shared`
// outlives the recorder.
void use_service_for_sign_in(RecorderParts& parts, AppShared& shared,
                             boost::asio::thread_pool& blocking, ApiOptions options = {});

}  // namespace tessavon
