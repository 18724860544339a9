// The refresh-token commands against a real gnome-keyring on the test
// session's own D-Bus (scripts/with-test-session), and against sessions where
// the Secret Service is missing, unreachable or silent: those must fail with
// a clear text, quickly, and write nothing anywhere else.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/dispatcher.hpp"
#include "test_support.hpp"

extern char** environ;

using namespace kelvane;
namespace fs = std::filesystem;

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"com.kelvane.tracker",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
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

Reply call(std::string_view name, const Json& args = Json::object()) {
  return kelvane::testing::call_command(name, args);
}

using kelvane::testing::TempDir;

struct ChildRun {
  bool finished = false;  // false: killed after the time limit
  int status = -1;
  std::string out, err;
};

// Runs a program with changes to this process's environment (nullopt unsets
// a variable); kills it when it outlives `limit`, which counts as a hang.
ChildRun run(const std::vector<std::string>& argv,
             const std::map<std::string, std::optional<std::string>>& changes,
             std::chrono::seconds limit = std::chrono::seconds(20)) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (!changes.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  std::vector<char*> envp, args;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (std::string& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  ChildRun r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open_fds;
      } else {
        (k == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  if (open_fds > 0) ::kill(pid, SIGKILL);
  for (pollfd& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.finished = open_fds == 0;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A D-Bus session bus of the test's own with no services at all.
class PrivateBus {
 public:
  PrivateBus() {
    const fs::path conf = dir_.path() / "bus.conf";
    FILE* f = std::fopen(conf.c_str(), "w");
    std::fprintf(f,
                 "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                 "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                 "<busconfig><type>session</type><listen>unix:tmpdir=%s</listen><auth>EXTERNAL</auth>"
                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
                 dir_.path().c_str());
    std::fclose(f);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipe_fds[0]);
      ::dup2(pipe_fds[1], 3);
      int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, 2);
      ::execlp("dbus-daemon", "dbus-daemon", "--nofork", "--print-address=3",
               ("--config-file=" + conf.string()).c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) {
      address_.append(buf, static_cast<std::size_t>(n));
      if (address_.find('\n') != std::string::npos) break;
    }
    ::close(pipe_fds[0]);
    address_ = address_.substr(0, address_.find('\n'));
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// Owns the Secret Service's name on a bus and never answers a call.
class SilentSecretService {
 public:
  explicit SilentSecretService(const std::string& address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    // Swallow every incoming call: no reply, no error.
    g_dbus_connection_add_filter(
        connection_,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) -> GDBusMessage* {
          if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            g_object_unref(message);
            return nullptr;
          }
          return message;
        },
        nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.secrets", 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr, &error);
    if (reply == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      return;
    }
    g_variant_unref(reply);
  }
  ~SilentSecretService() {
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }

 private:
  GDBusConnection* connection_ = nullptr;
};

bool is_empty_dir(const fs::path& dir) { return fs::is_empty(dir); }

}  // namespace

TEST(RefreshTokenStore, SaveLoadClearSequences) {
  // Longer than the Windows vault's 2560 bytes: the Secret Service keeps it.
  const std::string long_token(64 * 1024, 'r');
  std::string non_ascii = "tök€n · “ü” 😀 ";
  non_ascii += '\0';
  non_ascii += " end";
  struct Step {
    const char* command;
    std::optional<std::string> token;  // argument of a save
    std::optional<Json> expect;        // the reply; nullopt: an error
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"nothing stored",
       {{"load_refresh_token", {}, Json()},
        {"clear_refresh_token", {}, Json()},
        {"clear_refresh_token", {}, Json()},
        {"load_refresh_token", {}, Json()}}},
      {"the newest save wins",
       {{"save_refresh_token", "A", Json()},
        {"save_refresh_token", "B", Json()},
        {"load_refresh_token", {}, Json("B")}}},
      {"clear forgets",
       {{"save_refresh_token", "A", Json()},
        {"clear_refresh_token", {}, Json()},
        {"load_refresh_token", {}, Json()}}},
      {"a rotated 64 KiB token replaces the spent one whole",
       {{"save_refresh_token", "spent", Json()},
        {"save_refresh_token", long_token, Json()},
        {"load_refresh_token", {}, Json(long_token)}}},
      {"non-ASCII comes back identical",
       {{"save_refresh_token", non_ascii, Json()}, {"load_refresh_token", {}, Json(non_ascii)}}},
      {"an empty token is a token",
       {{"save_refresh_token", "", Json()}, {"load_refresh_token", {}, Json("")}}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(call("clear_refresh_token").ok());
    for (const Step& step : c.steps) {
      Json args = Json::object();
      if (step.token) args["token"] = *step.token;
      Reply r = call(step.command, args);
      if (step.expect) {
        ASSERT_TRUE(r.ok()) << c.what << ": " << step.command << ": " << r.error();
        EXPECT_EQ(r.value(), *step.expect) << c.what << ": " << step.command;
      } else {
        ASSERT_FALSE(r.ok()) << c.what << ": " << step.command;
        EXPECT_EQ(r.error().find("rrrrrrrr"), std::string::npos) << "the token is in the error text";
      }
    }
  }
  ASSERT_TRUE(call("clear_refresh_token").ok());
}

namespace {

// The vault's items for the tracker's service and account, whatever schema
// wrote them.
GList* tracker_items() {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>("com.kelvane.tracker"));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>("refresh_token"));
  GError* error = nullptr;
  GList* items = secret_service_search_sync(
      nullptr, nullptr, attributes, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
      nullptr, &error);
  g_hash_table_unref(attributes);
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  return items;
}

}  // namespace

TEST(RefreshTokenStore, KeepsOneItemWithTheLabelAndAttributes) {
  ASSERT_TRUE(call("save_refresh_token", Json{{"token", "first"}}).ok());
  ASSERT_TRUE(call("save_refresh_token", Json{{"token", "second"}}).ok());

  GList* items = tracker_items();
  ASSERT_EQ(g_list_length(items), 1u);
  auto* item = static_cast<SecretItem*>(items->data);
  gchar* label = secret_item_get_label(item);
  EXPECT_STREQ(label, "refresh_token.com.kelvane.tracker");
  g_free(label);
  GHashTable* held = secret_item_get_attributes(item);
  EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(held, "xdg:schema")), "com.kelvane.tracker");
  EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(held, "service")), "com.kelvane.tracker");
  EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(held, "account")), "refresh_token");
  g_hash_table_unref(held);
  g_list_free_full(items, g_object_unref);

  // Clearing removes it, and neither a load nor a clear brings an item back.
  ASSERT_TRUE(call("clear_refresh_token").ok());
  ASSERT_TRUE(call("load_refresh_token").ok());
  ASSERT_TRUE(call("clear_refresh_token").ok());
  items = tracker_items();
  EXPECT_EQ(g_list_length(items), 0u);
  g_list_free_full(items, g_object_unref);
}

TEST(RefreshTokenStore, AStoredValueThatIsNotTextFailsTheLoadAndClearStillRemovesIt) {
  const char bytes[] = "\xff\xfe\x00z";
  SecretValue* value = secret_value_new(bytes, 4, "application/octet-stream");
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_binary_sync(
      schema(), SECRET_COLLECTION_DEFAULT, "refresh_token.com.kelvane.tracker", value, nullptr, &error,
      "service", "com.kelvane.tracker", "account", "refresh_token", nullptr));
  secret_value_unref(value);

  Reply loaded = call("load_refresh_token");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "the stored refresh token is not valid UTF-8 text");
  ASSERT_TRUE(call("clear_refresh_token").ok());
  EXPECT_EQ(call("load_refresh_token").value(), Json());
}

// Without a reachable Secret Service every command fails at once with a text
// that says so, and nothing is written to the data, config or cache folders
// instead. Run as separate processes: the bus a process found first stays.
TEST(RefreshTokenStore, FailsQuicklyWithoutASecretServiceAndWritesNoFile) {
  TempDir home, runtime;
  PrivateBus empty_bus;
  ASSERT_FALSE(empty_bus.address().empty());
  struct Case {
    const char* what;
    std::map<std::string, std::optional<std::string>> env;
    std::string error_part;
  };
  const std::vector<Case> cases = {
      // DISPLAY stays set: GLib would autolaunch a bus here if let.
      {"no session bus at all",
       {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", runtime.path().string()}},
       "no Secret Service: there is no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)"},
      {"a bus address nobody listens on",
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime.path() / "gone").string()}},
       "Could not connect"},
      {"a bus without the service",
       {{"DBUS_SESSION_BUS_ADDRESS", empty_bus.address()}},
       "org.freedesktop.secrets"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {KELVANE_INVOKE_PATH, "save_refresh_token", R"({"token":"s3cr3t-token"})"},
      {KELVANE_INVOKE_PATH, "load_refresh_token"},
      {KELVANE_INVOKE_PATH, "clear_refresh_token"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::optional<std::string>> env = c.env;
    env["HOME"] = home.path().string();
    env["XDG_DATA_HOME"] = (home.path() / "data").string();
    env["XDG_CONFIG_HOME"] = (home.path() / "config").string();
    env["XDG_CACHE_HOME"] = (home.path() / "cache").string();
    for (const auto& argv : commands) {
      ChildRun r = run(argv, env);
      ASSERT_TRUE(r.finished) << c.what << ": " << argv[1] << " hung";
      EXPECT_EQ(r.status, 1) << c.what << ": " << argv[1] << " " << r.out;
      EXPECT_NE(r.err.find(c.error_part), std::string::npos) << c.what << ": " << r.err;
      EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos) << "the token is in the error text";
    }
    EXPECT_TRUE(is_empty_dir(home.path())) << c.what << ": something was written under HOME";
  }
}

TEST(RefreshTokenStore, GivesUpOnASecretServiceThatNeverAnswers) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  SilentSecretService silent(bus.address());
  for (const char* op : {"save", "load", "clear"}) {
    ChildRun r = run({SECRET_PROBE_PATH, op, "1000", "token"}, {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}});
    ASSERT_TRUE(r.finished) << op << " hung past its deadline";
    EXPECT_EQ(r.status, 1) << op << ": " << r.out;
    EXPECT_NE(r.err.find("the Secret Service did not answer within 1 s"), std::string::npos)
        << op << ": " << r.err;
  }
}
