#pragma once
// The desktop's credential store (the Secret Service on Linux): one secret
// kept under a service and an account name. Every call may block on the
// session bus or an unlock prompt: call them on the blocking pool, never on
// the main thread or an Asio worker.

#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace tessavon::platform {

class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  // The stored secret, or none when the entry holds nothing.
  virtual Result<std::optional<std::string>> read() = 0;
  // Stores `secret`, replacing what was there.
  virtual Status write(const std::string& secret) = 0;
  // Deletes the secret; nothing stored counts as success.
  virtual Status remove() = 0;
};

// The entry of `service` and `account`; none (a null entry) when the
// session has no keyring (no Secret Service on its bus); an error when the
// store cannot be opened (no session bus, a keyring that does not answer).
Result<std::unique_ptr<CredentialEntry>> open_credential_entry(const std::string& service,
                                                               const std::string& account);

}  // namespace tessavon::platform
