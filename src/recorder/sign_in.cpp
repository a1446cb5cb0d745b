#include "recorder/sign_in.hpp"

#include "service/endpoints.hpp"
#include "state/app_state.hpp"

namespace tessavon {
namespace {

asio::awaitable<AccountAnswer> ask_who_am_i(boost::asio::thread_pool& blocking, ApiOptions options,
                                            std::string origin, std::string token) {
  const Api api = make_api(blocking, origin, std::move(token), std::move(options));
  const ApiResult<Me> me = co_await fetch_me(api);
  AccountAnswer answer;
  if (const auto* account = std::get_if<Me>(&me)) {
    answer.kind = AccountAnswer::Kind::Account;
    answer.email = account->email;
    answer.language = account->transcription_language;
  } else if (std::holds_alternative<SignedOut>(std::get<ApiError>(me))) {
    answer.kind = AccountAnswer::Kind::SignedOut;
  } else {
    answer.kind = AccountAnswer::Kind::Failed;
    answer.error = api_error_text(std::get<ApiError>(me));
  }
  co_return answer;
}

}  // namespace

std::unique_ptr<Account> service_account(AppState& shared, boost::asio::thread_pool& blocking,
                                         ApiOptions options) {
  class ServiceAccount final : public Account {
   public:
    ServiceAccount(AppState& shared, boost::asio::thread_pool& blocking, ApiOptions options)
        : shared_(shared), blocking_(blocking), options_(std::move(options)) {}
    std::optional<std::string> token() override { return shared_.token.current_token(); }
    void remove_token() override { sign_out(shared_.token, blocking_); }
    asio::awaitable<AccountAnswer> who_am_i(std::string origin, std::string token) override {
      return ask_who_am_i(blocking_, options_, std::move(origin), std::move(token));
    }

   private:
    AppState& shared_;
    boost::asio::thread_pool& blocking_;
    ApiOptions options_;
  };
  return std::make_unique<ServiceAccount>(shared, blocking, std::move(options));
}

}  // namespace tessavon
