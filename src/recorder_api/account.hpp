#pragma once
// The signed-in account as the recorder sees it: the stored sign-in token,
// its removal, and who the service says is signed in with it. The program's
// form asks the service (`service_account` in recorder/sign_in.hpp); tests
// give their own.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tessavon {

// What the service answered about the signed-in account.
struct AccountAnswer {
  enum class Kind { Account, SignedOut, Failed };
  Kind kind = Kind::Failed;
  std::optional<std::string> email;
  std::optional<std::string> language;
  std::string error;  // Failed: the service error's sentence
};

class Account {
 public:
  virtual ~Account() = default;
  // The stored sign-in token; none while signed out.
  virtual std::optional<std::string> token() = 0;
  // Signs out: the token leaves memory at once and the credential store
  // soon after.
  virtual void remove_token() = 0;
  // Who is signed in (`/v1/users/me`) at `origin` with `token`.
  virtual boost::asio::awaitable<AccountAnswer> who_am_i(std::string origin, std::string token) = 0;
};

// The form without a service: no token is stored, so nobody is asked.
Account& no_account();

}  // namespace tessavon
