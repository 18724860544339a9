// One call to the desktop portal and its answer. The portal answers a call
// later, with a Response signal on a Request object whose path the caller
// fixes in advance through a `handle_token`: the subscription is in place
// before the call, so a quick answer is never missed, and only the portal's
// own signal counts.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <string>
#include <utility>

#include "lib/result.hpp"

namespace kelvane::shots {

inline constexpr const char* kPortalBusName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalObjectPath = "/org/freedesktop/portal/desktop";

// The portal's answer: 0 granted, 1 cancelled by the member, 2 refused
// otherwise; `results` is the a{sv} of the answer (owned).
struct PortalAnswer {
  guint32 code = 2;
  GVariant* results = nullptr;

  PortalAnswer() = default;
  PortalAnswer(const PortalAnswer&) = delete;
  PortalAnswer& operator=(const PortalAnswer&) = delete;
  PortalAnswer(PortalAnswer&& other) noexcept : code(other.code), results(other.results) {
    other.results = nullptr;
  }
  PortalAnswer& operator=(PortalAnswer&& other) noexcept {
    std::swap(code, other.code);
    std::swap(results, other.results);
    return *this;
  }
  ~PortalAnswer() {
    if (results != nullptr) g_variant_unref(results);
  }
  bool granted() const { return code == 0 && results != nullptr; }
};

// A fresh handle_token, unique in this process.
std::string portal_handle_token();

// Calls `interface`.`method` on the portal with `parameters` (floating,
// consumed), whose options carry `handle_token`, and waits up to `limit` for
// the answer. Runs the calling thread's own main context meanwhile; an error
// when the call fails or no answer comes in time.
Result<PortalAnswer> portal_request(GDBusConnection* bus, const char* interface, const char* method,
                                    GVariant* parameters, const std::string& handle_token,
                                    std::chrono::milliseconds limit);

}  // namespace kelvane::shots
