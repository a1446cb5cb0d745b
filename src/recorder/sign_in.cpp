#include "recorder/sign_in.hpp"

#include "core/app_shared.hpp"
#include "service/endpoints.hpp"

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

void use_service_for_sign_in(RecorderParts& parts, AppShared& shared,
                             boost::asio::thread_pool& blocking, ApiOptions options) {
  parts.read_token = [&shared] { return shared.token.current_token(); };
  parts.remove_token = [&shared, &blocking] { sign_out(shared.token, blocking); };
  parts.who_am_i = [&blocking, options](std::string origin, std::string token) {
    return ask_who_am_i(blocking, options, std::move(origin), std::move(token));
  };
}

}  // namespace tessavon
