#pragma once
// Whether the floating bar may show the mascot in its circle (`bar_seal`):
// the service decides from three of its answers, and the mascot shows only
// on a bar the desktop keeps out of screen captures and screen sharing, so
// that the others in the call never see it. The answer is kept for ten
// minutes for the account signed in.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/result.hpp"
#include "service/api.hpp"
#include "service/token_store.hpp"

namespace tessavon::shell {

// SipHash with `c` compression and `d` finalisation rounds and the keys
// (k0, k1) over `bytes`.
std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view bytes);
// The account's key: SipHash-1-3 with keys 0 over the token's bytes and 0xFF.
std::uint64_t seal_account_key(std::string_view token);

// The three answers' bodies read together: whether they let the mascot show.
// A body that is not JSON forbids it.
bool seal_allowed(std::string_view access, std::string_view auth_me, std::string_view users_me);

// Keeping a window out of screen captures, as the desktop can.
struct CaptureShield {
  // Whether the desktop can at all; its reason when it cannot.
  std::function<Status()> available;
  // Keeps window `window` out of captures from now on.
  std::function<Status(const std::string& window)> protect;
};

// The desktop's shield: on X11 there is none ("not available on this desktop").
CaptureShield desktop_capture_shield();

// What `bar_seal` reaches; each outlives it.
struct BarSealParts {
  const TokenStore* token = nullptr;
  std::function<std::string()> origin;  // the service origin now
  boost::asio::thread_pool* blocking = nullptr;
  ApiOptions api_options;
  CaptureShield shield = desktop_capture_shield();
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

class BarSeal {
 public:
  explicit BarSeal(BarSealParts parts) : parts_(std::move(parts)) {}
  // The answer for window `window` (the caller's): true only when the
  // service allows the mascot and the window is kept out of captures.
  boost::asio::awaitable<bool> ask(std::string window);

 private:
  struct Cached {
    std::chrono::steady_clock::time_point at;
    std::uint64_t key = 0;
    bool answer = false;
  };

  BarSealParts parts_;
  std::mutex lock_;
  std::optional<Cached> cache_;
  bool said_unavailable_ = false;  // under `lock_`
};

}  // namespace tessavon::shell
