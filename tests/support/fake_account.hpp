#pragma once
// A stand-in for the signed-in account in tests of the recorder: the token
// and the service's answer (and what happens before it) are set by the test.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "recorder_api/account.hpp"

namespace tessavon::testing {

class FakeAccount final : public Account {
 public:
  std::optional<std::string> token() override { return stored; }
  void remove_token() override {
    ++removed;
    stored.reset();
  }
  boost::asio::awaitable<AccountAnswer> who_am_i(std::string origin, std::string token) override {
    asked.push_back(origin + " " + token);
    if (before_answer) co_await before_answer();
    co_return answer;
  }

  std::optional<std::string> stored;
  AccountAnswer answer{AccountAnswer::Kind::Account, "ada@example.com", "en", ""};
  // Awaited before each answer when set: a slow service, or what a test does
  // while the question is out.
  std::function<boost::asio::awaitable<void>()> before_answer;
  int removed = 0;
  std::vector<std::string> asked;  // "origin token"
};

}  // namespace tessavon::testing
