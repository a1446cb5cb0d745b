#pragma once
// The sign-in token: held in memory for every task that talks to the
// service, mirrored into the desktop's credential store (service "Tessavon",
// account "portal-token"). Without a credential store it lives in memory for
// this run only; it is never written to a file and never logged.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "platform/credential_store.hpp"

namespace tessavon {

inline constexpr const char* kTokenService = "Tessavon";
inline constexpr const char* kTokenAccount = "portal-token";

class TokenStore {
 public:
  // `entry` may be null (no credential store this run).
  TokenStore(std::unique_ptr<platform::CredentialEntry> entry, std::optional<std::string> token);
  TokenStore(const TokenStore&) = delete;
  TokenStore& operator=(const TokenStore&) = delete;

  std::optional<std::string> current_token() const;

  // Sets (or with none or blank text, clears) the token; true when the held
  // value changed. Writes the credential store: blocks, so call it on the
  // blocking pool. Store writes are serialised and always write the newest
  // value, so the store ends equal to memory whatever the order of callers.
  bool set_token(std::optional<std::string> token);

  // The two halves of `set_token`: the value in memory, at once (true when
  // it changed), and the credential-store write of the newest value, which
  // blocks.
  bool hold_token(std::optional<std::string> token);
  void write_newest();

  // Takes the start-up's credential-store entry and the token read from it
  // (blank counts as none), before any task uses the store.
  void adopt(std::unique_ptr<platform::CredentialEntry> entry, std::optional<std::string> token);

  bool persistent() const;

  // Whether the token held now outlives this run: false without a credential
  // store, or when the store refused its last write.
  bool kept() const;

 private:
  mutable std::shared_mutex lock_;
  std::optional<std::string> token_;
  std::uint64_t version_ = 0;  // under lock_

  mutable std::mutex write_lock_;
  std::uint64_t written_ = 0;                         // under write_lock_
  std::unique_ptr<platform::CredentialEntry> entry_;  // under write_lock_
  bool kept_ = false;                                 // under write_lock_
};

// The start-up read: opens the credential-store entry with `open` and reads
// the saved token, logging under `auth` when the store is unavailable or
// unreadable. Blocks: call it on the blocking pool.
using CredentialOpener = std::function<Result<std::unique_ptr<platform::CredentialEntry>>(
    const std::string& service, const std::string& account)>;
std::unique_ptr<TokenStore> load_token_store(
    CredentialOpener open = platform::open_credential_entry);
// The same read, handed to an existing `store` (`TokenStore::adopt`).
void load_token_into(TokenStore& store, CredentialOpener open = platform::open_credential_entry);

// Signs out: the token is gone from memory at once, and the credential
// store's entry is removed on `blocking`, so that a stuck keyring never holds
// up the caller (failures there are logged). `store` outlives the pool's jobs.
void sign_out(TokenStore& store, boost::asio::thread_pool& blocking);

// The longest token a request can carry: "Bearer " and the token make one
// header value, which the HTTP library holds to 65,533 bytes.
inline constexpr std::size_t kMaxTokenBytes = 65'526;

// Why `token` cannot be sent as a bearer credential (a lower-case reason),
// or none when it can: visible ASCII only, at most `kMaxTokenBytes`.
// Callers that take a token from a page check it before `set_token`.
std::optional<std::string> unsendable_token_reason(std::string_view token);
bool is_sendable_token(std::string_view token);

}  // namespace tessavon
