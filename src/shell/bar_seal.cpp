#include "shell/bar_seal.hpp"

#include <array>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "platform/capture_shield.hpp"

namespace tessavon::shell {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

auto bar_seal_logger() {
  static auto log = log::get("bar_seal");
  return log;
}

constexpr auto kCacheFor = std::chrono::seconds(600);
constexpr std::array<const char*, 3> kPaths = {"/v1/companion/access", "/v1/auth/me",
                                               "/v1/users/me"};

std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

bool is_true(const json& value) {
  return value.is_boolean() && value.get<bool>();
}

}  // namespace

std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  std::uint64_t v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  auto compress = [&](std::uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < c; ++i) round();
    v0 ^= m;
  };
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    std::uint64_t m = 0;
    for (int i = 0; i < 8; ++i) {
      m |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    compress(m);
  }
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
  for (std::size_t i = whole; i < bytes.size(); ++i) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * (i - whole));
  }
  compress(last);
  v2 ^= 0xff;
  for (int i = 0; i < d; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::uint64_t seal_account_key(std::string_view token) {
  std::string bytes(token);
  bytes.push_back(static_cast<char>(0xff));
  return siphash(1, 3, 0, 0, bytes);
}

bool seal_allowed(std::string_view access, std::string_view auth_me, std::string_view users_me) {
  const json a = json::parse(access, nullptr, false);
  const json me = json::parse(auth_me, nullptr, false);
  const json user = json::parse(users_me, nullptr, false);
  if (a.is_discarded() || me.is_discarded() || user.is_discarded()) return false;
  if (!a.is_object() || !a.contains("seal") || !is_true(a["seal"])) return false;
  if (me.is_object()) {
    if (me.contains("calm_mode") && is_true(me["calm_mode"])) return false;
    if (me.contains("is_admin") && is_true(me["is_admin"])) return false;
  }
  const json::json_pointer seal_off("/preferences/seal_off");
  // A missing object, key or value passes; so does a step through a non-object.
  try {
    if (user.contains(seal_off) && is_true(user.at(seal_off))) return false;
  } catch (const json::exception&) {
    // a step through an array with a key that is no index: nothing there
  }
  return true;
}

CaptureShield desktop_capture_shield() {
  return {[] { return platform::capture_protection_available(); },
          [](const std::string& window) { return platform::protect_from_capture(window); }};
}

asio::awaitable<bool> BarSeal::ask(std::string window) {
  // 1. No sign-in: no mascot, nothing kept.
  const auto token = parts_.token != nullptr ? parts_.token->current_token() : std::nullopt;
  if (!token) co_return false;

  // The desktop cannot keep the bar out of captures: the service is not asked.
  if (const Status can = parts_.shield.available(); !can) {
    std::lock_guard guard(lock_);
    if (!said_unavailable_) {
      said_unavailable_ = true;
      bar_seal_logger()->info(
          "the floating bar shows its red dot and not the mascot: this desktop cannot keep a "
          "window out of screen shares");
    }
    co_return false;
  }

  // 2, 3. A recent answer for this account.
  const std::uint64_t key = seal_account_key(*token);
  std::optional<bool> answer;
  {
    std::lock_guard guard(lock_);
    if (cache_ && cache_->key == key && parts_.now() - cache_->at < kCacheFor) {
      answer = cache_->answer;
    }
  }

  if (!answer) {
    // 4. The three questions at once.
    using Reply = void(boost::system::error_code, std::size_t, ApiResult<std::string>);
    auto executor = co_await asio::this_coro::executor;
    auto answers =
        std::make_shared<asio::experimental::concurrent_channel<Reply>>(executor, kPaths.size());
    auto api = std::make_shared<const Api>(
        make_api(*parts_.blocking, parts_.origin(), *token, parts_.api_options));
    for (std::size_t i = 0; i < kPaths.size(); ++i) {
      auto ask_one = [api, answers, i]() -> asio::awaitable<void> {
        ApiRequest request;
        request.path = kPaths[i];
        ApiResult<std::string> got = co_await send_request(*api, std::move(request));
        (void)answers->try_send(boost::system::error_code{}, i, std::move(got));
      };
      asio::co_spawn(executor, std::move(ask_one), asio::detached);
    }
    std::array<std::string, 3> bodies;
    std::optional<std::string> failed;
    for (std::size_t n = 0; n < kPaths.size(); ++n) {
      auto received = co_await answers->async_receive(asio::use_awaitable);
      const std::size_t index = std::get<0>(received);
      auto& got = std::get<1>(received);
      if (api_ok(got)) {
        bodies[index] = std::get<0>(std::move(got));
      } else if (!failed) {
        failed = api_error_text(std::get<1>(got));
      }
    }
    // 5. A question without its answer: asked again next time.
    if (failed) {
      bar_seal_logger()->info("the seal's answers did not come ({}); the bar keeps its dot",
                              *failed);
      co_return false;
    }
    // 6.
    answer = seal_allowed(bodies[0], bodies[1], bodies[2]);
    std::lock_guard guard(lock_);
    cache_ = Cached{parts_.now(), key, *answer};
  }

  // 7, 8.
  if (!*answer) co_return false;
  if (const Status kept = parts_.shield.protect(window); !kept) {
    bar_seal_logger()->warn("the bar could not be kept out of screen shares ({}); no seal on it",
                            kept.error());
    co_return false;
  }
  co_return true;
}

}  // namespace tessavon::shell
