// The refresh-token entry on the freedesktop Secret Service (GNOME Keyring,
// KWallet) through libsecret: one item with the schema
// "com.kelvane.tracker", the attributes service "com.kelvane.tracker" and
// account "refresh_token", and the label "refresh_token.com.kelvane.tracker",
// stored in the default collection.
//
// Commands run on the UI thread, so a call must never hang: without a
// session bus it fails at once instead of letting GLib autolaunch one, and
// every call is cancelled when the service has not answered by the deadline.
#pragma once

#include <chrono>

#include "credentials/refresh_token.hpp"

namespace kelvane::credentials {

class SecretServiceStore final : public SecretStore {
 public:
  static constexpr std::chrono::milliseconds kDefaultDeadline{10'000};

  explicit SecretServiceStore(std::chrono::milliseconds deadline = kDefaultDeadline) : deadline_(deadline) {}

  Status write(std::string_view secret) override;
  Result<std::optional<std::string>> read() override;
  Status erase() override;

 private:
  std::chrono::milliseconds deadline_;
};

}  // namespace kelvane::credentials
