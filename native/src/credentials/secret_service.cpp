#include "credentials/secret_service.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace kelvane::credentials {
namespace {

constexpr const char* kService = "com.kelvane.tracker";
constexpr const char* kAccount = "refresh_token";
constexpr const char* kLabel = "refresh_token.com.kelvane.tracker";

const SecretSchema* schema() {
  static const SecretSchema s = {"com.kelvane.tracker",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// GLib looks for the session bus in DBUS_SESSION_BUS_ADDRESS, then at the
// per-user socket that systemd sessions provide ($XDG_RUNTIME_DIR/bus); when
// both are missing it tries to autolaunch a bus through dbus-launch, which
// can hang for a long time and leaves daemons behind. Refuse before that.
Status session_bus_known() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      address != nullptr && address[0] != '\0') {
    return {};
  }
  const std::string socket = std::string(g_get_user_runtime_dir()) + "/bus";
  struct stat st {};
  if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return {};
  return make_error("no Secret Service: there is no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
}

// Cancels the calls made with its cancellable when the deadline passes. The
// blocking libsecret calls run their own main loop on this thread, so the
// timer runs on a thread of its own.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : cancellable_(g_cancellable_new()), timer_([this, limit] {
          std::unique_lock lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            expired_ = true;
            g_cancellable_cancel(cancellable_);
          }
        }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    timer_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  GCancellable* cancellable() const { return cancellable_; }
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread timer_;  // last: starts once the members above exist
};

// "could not {what}: {reason}", the reason being libsecret's or D-Bus's own
// text (it never holds the secret), or the deadline.
Error failure(const char* what, GError* error, Deadline& deadline, std::chrono::milliseconds limit) {
  std::string reason;
  if (deadline.expired()) {
    reason = "the Secret Service did not answer within " + (limit.count() % 1000 == 0
                                                                ? std::to_string(limit.count() / 1000) + " s"
                                                                : std::to_string(limit.count()) + " ms");
  } else if (error != nullptr) {
    reason = error->message;
  } else {
    reason = "the Secret Service refused the request";
  }
  if (error != nullptr) g_error_free(error);
  return make_error(std::string("could not ") + what + ": " + reason);
}

}  // namespace

Status SecretServiceStore::write(std::string_view secret) {
  if (Status bus = session_bus_known(); !bus) return bus;
  Deadline deadline(deadline_);
  // The value copies the bytes into memory that libsecret wipes when freed.
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* error = nullptr;
  gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, kLabel, value,
                                                      deadline.cancellable(), &error, "service", kService,
                                                      "account", kAccount, nullptr);
  secret_value_unref(value);
  if (!stored) return failure("store the refresh token in the Secret Service", error, deadline, deadline_);
  return {};
}

Result<std::optional<std::string>> SecretServiceStore::read() {
  if (Status bus = session_bus_known(); !bus) return std::move(bus).take_error();
  Deadline deadline(deadline_);
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), deadline.cancellable(), &error, "service",
                                                          kService, "account", kAccount, nullptr);
  if (error != nullptr || deadline.expired()) {
    if (value != nullptr) secret_value_unref(value);
    return failure("read the refresh token from the Secret Service", error, deadline, deadline_);
  }
  if (value == nullptr) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::optional<std::string> out(std::in_place, bytes, length);
  secret_value_unref(value);
  return out;
}

Status SecretServiceStore::erase() {
  if (Status bus = session_bus_known(); !bus) return bus;
  Deadline deadline(deadline_);
  GError* error = nullptr;
  // FALSE without an error means there was nothing to remove.
  secret_password_clear_sync(schema(), deadline.cancellable(), &error, "service", kService, "account",
                             kAccount, nullptr);
  if (error != nullptr || deadline.expired()) {
    return failure("remove the refresh token from the Secret Service", error, deadline, deadline_);
  }
  return {};
}

SecretStore& platform_store() {
  static SecretServiceStore store;
  return store;
}

}  // namespace kelvane::credentials
