#include "service/token_store.hpp"

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "base/log.hpp"
#include "base/unicode.hpp"

namespace tessavon {
namespace {

auto token_store_logger() {
  static auto l = log::get("auth");
  return l;
}

std::optional<std::string> non_blank(std::optional<std::string> token) {
  if (token && trim_unicode(*token).empty()) return std::nullopt;
  return token;
}

}  // namespace

TokenStore::TokenStore(std::unique_ptr<platform::CredentialEntry> entry,
                       std::optional<std::string> token)
    : token_(non_blank(std::move(token))), entry_(std::move(entry)) {}

std::optional<std::string> TokenStore::current_token() const {
  std::shared_lock guard(lock_);
  return token_;
}

bool TokenStore::set_token(std::optional<std::string> token) {
  if (!hold_token(std::move(token))) return false;
  write_newest();
  return true;
}

bool TokenStore::hold_token(std::optional<std::string> token) {
  token = non_blank(std::move(token));
  // Compare and swap under one lock, so two callers cannot both change it.
  std::unique_lock guard(lock_);
  if (token_ == token) return false;
  token_ = std::move(token);
  ++version_;
  return true;
}

void TokenStore::write_newest() {
  // One writer at a time, and it writes what memory holds now: a sign-out
  // that races a sign-in cannot leave the older value stored.
  std::lock_guard writer(write_lock_);
  if (!entry_) {
    kept_ = false;
    return;
  }
  std::optional<std::string> newest;
  std::uint64_t version;
  {
    std::shared_lock guard(lock_);
    newest = token_;
    version = version_;
  }
  if (version == written_) return;
  Status status = newest ? entry_->write(*newest) : entry_->remove();
  kept_ = status.ok();
  if (!status.ok()) {
    token_store_logger()->warn("token not written to the credential store: {}", status.error());
  }
  written_ = version;
}

void TokenStore::adopt(std::unique_ptr<platform::CredentialEntry> entry,
                       std::optional<std::string> token) {
  std::lock_guard writer(write_lock_);
  std::unique_lock guard(lock_);
  entry_ = std::move(entry);
  token_ = non_blank(std::move(token));
  ++version_;
  written_ = version_;  // what the entry holds
  kept_ = entry_ != nullptr;
}

bool TokenStore::persistent() const {
  std::lock_guard writer(write_lock_);
  return entry_ != nullptr;
}

bool TokenStore::kept() const {
  std::lock_guard writer(write_lock_);
  return kept_;
}

void load_token_into(TokenStore& store, CredentialOpener open) {
  auto entry = open(kTokenService, kTokenAccount);
  if (!entry.ok()) {
    token_store_logger()->warn(
        "credential store unavailable, the sign-in will not outlive this run: {}", entry.error());
    store.adopt(nullptr, std::nullopt);
    return;
  }
  if (entry.value() == nullptr) {
    token_store_logger()->info(
        "no keyring runs in this desktop session, so a sign-in lasts until Tessavon quits");
    store.adopt(nullptr, std::nullopt);
    return;
  }
  auto stored = entry.value()->read();
  std::optional<std::string> token;
  if (!stored.ok()) {
    token_store_logger()->warn("token not read from the credential store: {}", stored.error());
  } else {
    token = std::move(stored.value());
  }
  // An entry made by hand may hold what no request can carry (a line break,
  // as `secret-tool store` keeps from its input, or more than a header
  // holds): it is not used, and the log says so rather than every call
  // failing as if the network had.
  if (token && !trim_unicode(*token).empty()) {
    if (auto reason = unsendable_token_reason(*token)) {
      token_store_logger()->warn(
          "the token in the credential store cannot be sent ({}); signed out until the website "
          "signs in again",
          *reason);
      token.reset();
    }
  }
  store.adopt(std::move(entry.value()), std::move(token));
}

std::unique_ptr<TokenStore> load_token_store(CredentialOpener open) {
  auto store = std::make_unique<TokenStore>(nullptr, std::nullopt);
  load_token_into(*store, std::move(open));
  return store;
}

std::optional<std::string> unsendable_token_reason(std::string_view token) {
  if (token.empty()) return std::string("it is empty");
  if (token.size() > kMaxTokenBytes) {
    return fmt::format("it is longer than the {} bytes a request can carry", kMaxTokenBytes);
  }
  for (unsigned char c : token) {
    if (c < 0x21 || c > 0x7E) {
      return std::string("it holds spaces, line breaks or other characters a request cannot carry");
    }
  }
  return std::nullopt;
}

bool is_sendable_token(std::string_view token) {
  return !unsendable_token_reason(token);
}

void sign_out(TokenStore& store, boost::asio::thread_pool& blocking) {
  if (!store.hold_token(std::nullopt)) return;
  boost::asio::post(blocking, [&store] {
    // An exception must not leave a job of the blocking pool: it would end the program.
    try {
      store.write_newest();
    } catch (const std::exception& e) {
      token_store_logger()->warn("token not removed from the credential store: {}", e.what());
    } catch (...) {
      token_store_logger()->warn("token not removed from the credential store: an unknown failure");
    }
  });
}

}  // namespace tessavon
