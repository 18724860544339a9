// update_available and run_update against a local HTTPS server whose CA the
// test makes, with release keys and signatures made by Debian's minisign. The
// installer served is a small script that records its arguments, so a test
// sees whether it was started and with what.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <optional>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "lib/dispatcher.hpp"
#include "update/install_gate.hpp"
#include "update/installer.hpp"
#include "update/support.hpp"
#include "update/update.hpp"

using namespace kelvane;
using namespace kelvane::update;
using namespace kelvane::update::testing;
using namespace std::chrono_literals;

namespace {

struct Route {
  int status = 200;
  std::string body;
};

struct Request {
  std::string path;
  std::string accept;
  std::string user_agent;
};

// An HTTPS server on 127.0.0.1 answering from a table of routes.
class UpdateServer {
 public:
  UpdateServer(const fs::path& cert, const fs::path& key) : server_(cert.c_str(), key.c_str()) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      requests_.push_back({req.path, req.get_header_value("Accept"), req.get_header_value("User-Agent")});
      auto it = routes_.find(req.path);
      if (it == routes_.end()) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
      }
      res.status = it->second.status;
      if (it->second.status != 204) res.set_content(it->second.body, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~UpdateServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  void set(const std::string& path, Route route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
  }
  void reset() {
    std::lock_guard lock(mutex_);
    routes_.clear();
    requests_.clear();
  }
  std::vector<Request> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<Request> requests_;
};

// What the release tool signs for this build's installer.
constexpr const char* kInstallerComment = "version:0.4.4\tplatform:linux-x86_64\tkind:makeself";

std::string manifest(const std::string& version,
                     const std::map<std::string, std::pair<std::string, std::string>>& platforms) {
  Json p = Json::object();
  for (const auto& [key, entry] : platforms) p[key] = {{"url", entry.first}, {"signature", entry.second}};
  return Json{{"version", version}, {"pub_date", "2025-06-01T12:00:00Z"}, {"platforms", p}}.dump();
}

class UpdateCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    run(sh_quote(KELVANE_UPDATE_TEST_DIR "/make-test-ca.sh") + " " + sh_quote((*dir_ / "tls").string()));
    release_ = new SigningKey(*dir_ / "release");
    other_ = new SigningKey(*dir_ / "other");
    // Installers go to the configured download folder, never under TMPDIR:
    // point TMPDIR at a folder of ours to see that it stays empty.
    fs::create_directories(*dir_ / "tmp");
    setenv("TMPDIR", (*dir_ / "tmp").c_str(), 1);
    server_ = new UpdateServer(*dir_ / "tls/server.pem", *dir_ / "tls/server.key");

    // The installer records its arguments, one a line, then renames the
    // record into place so a reader never sees half of it.
    marker_ = *dir_ / "installer-args";
    installer_ = *dir_ / "setup.run";
    write_file(installer_, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + sh_quote(marker_.string() + ".part") +
                               " && mv " + sh_quote(marker_.string() + ".part") + " " +
                               sh_quote(marker_.string()) + "\n");
    good_signature_ = base64_encode(release_->sign(installer_, kInstallerComment));

    // The desktop's handler for Debian packages, as GIO finds it: a desktop
    // entry of ours made the default for the type, whose program records the
    // file it was asked to open. Set before anything asks GLib for its folders.
    package_ = *dir_ / "package.deb";
    write_file(package_, "!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n");
    deb_signature_ = base64_encode(release_->sign(package_, "version:0.4.4\tplatform:linux-x86_64\tkind:deb"));
    opened_ = *dir_ / "opened";
    const fs::path opener = *dir_ / "open-package";
    write_file(opener, "#!/bin/sh\ncp \"$1\" " + sh_quote(opened_.string() + ".part") +
                           " && printf '%s\\n' \"$1\" > " + sh_quote(opened_.string() + ".path") + " && mv " +
                           sh_quote(opened_.string() + ".part") + " " + sh_quote(opened_.string()) + "\n");
    fs::permissions(opener, fs::perms::owner_all);
    fs::create_directories(*dir_ / "data/applications");
    fs::create_directories(*dir_ / "config");
    write_file(*dir_ / "data/applications/kelvane-test-installer.desktop",
               "[Desktop Entry]\nType=Application\nName=Test installer\nExec=" + opener.string() +
                   " %f\nMimeType=application/vnd.debian.binary-package;\n");
    write_file(
        *dir_ / "config/mimeapps.list",
        "[Default Applications]\napplication/vnd.debian.binary-package=kelvane-test-installer.desktop\n");
    setenv("XDG_DATA_HOME", (*dir_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (*dir_ / "config").c_str(), 1);
    setenv("XDG_DATA_DIRS", "/usr/share", 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete other_;
    delete release_;
    delete dir_;
  }
  void SetUp() override {
    server_->reset();
    fs::remove(marker_);
    fs::remove(opened_);
    for (const auto& entry : fs::directory_iterator(*dir_ / "tmp")) fs::remove_all(entry.path());
    fs::remove_all(downloads());
    exit_status_ = -1;
    app_.args = {"--flag", "two words"};
    app_.exit_process = [this](int status) { exit_status_ = status; };
  }

  static UpdaterConfig config() {
    UpdaterConfig c;
    c.endpoints = {server_->url("/latest.json")};
    c.pubkey = release_->pubkey_setting();
    c.current_version = "0.4.3";
    c.target = {"linux", "x86_64", kLinuxInstallerKind};
    c.user_agent = "kelvane-updater/0.4.3";
    c.extra_ca_file = (*dir_ / "tls/ca.pem").string();
    c.download_dir = downloads();
    return c;
  }
  static fs::path downloads() { return *dir_ / "cache" / "updates"; }
  static std::vector<fs::path> install_folders() {
    if (!fs::exists(downloads())) return {};
    return {fs::directory_iterator(downloads()), fs::directory_iterator()};
  }

  // Serves the installer at `path` and a manifest for `version` pointing at it.
  void offer(const std::string& version, const std::string& key, const std::string& path,
             const std::string& signature) {
    server_->set("/latest.json", {200, manifest(version, {{key, {server_->url(path), signature}}})});
    server_->set(path, {200, read_file(installer_)});
  }

  // Waits for the installer's record of its arguments.
  std::vector<std::string> installer_args() {
    for (int i = 0; i < 100 && !fs::exists(marker_); ++i) std::this_thread::sleep_for(50ms);
    std::vector<std::string> lines;
    std::istringstream in(read_file(marker_));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Nothing was written for an installer, nothing started, no exit.
  void expect_nothing_started() {
    EXPECT_TRUE(fs::is_empty(*dir_ / "tmp")) << "something was written under TMPDIR";
    EXPECT_TRUE(install_folders().empty()) << "a failed run left its folder";
    EXPECT_TRUE(!fs::exists(downloads()) || !fs::is_empty(downloads()))
        << "an empty downloads folder was left";
    EXPECT_EQ(exit_status_, -1) << "the process was ended";
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(marker_)) << "an installer ran";
  }

  static TempDir* dir_;
  static SigningKey* release_;
  static SigningKey* other_;
  static UpdateServer* server_;
  static fs::path marker_;
  static fs::path installer_;
  static std::string good_signature_;
  static fs::path package_;
  static fs::path opened_;
  static std::string deb_signature_;
  AppHandle app_;
  int exit_status_ = -1;
};
TempDir* UpdateCommands::dir_ = nullptr;
SigningKey* UpdateCommands::release_ = nullptr;
SigningKey* UpdateCommands::other_ = nullptr;
UpdateServer* UpdateCommands::server_ = nullptr;
fs::path UpdateCommands::marker_;
fs::path UpdateCommands::installer_;
std::string UpdateCommands::good_signature_;
fs::path UpdateCommands::package_;
fs::path UpdateCommands::opened_;
std::string UpdateCommands::deb_signature_;

}  // namespace

TEST(UpdateCommandTable, BothCommandsRunInTheBackground) {
  for (const char* name : {"update_available", "run_update"}) {
    const Command* command = command_table().find(name);
    ASSERT_NE(command, nullptr) << name;
    EXPECT_EQ(command->mode, RunMode::Background) << name;
  }
}

TEST(UpdateCommandTable, TheHoldIsInlineAndTakesABoolean) {
  const Command* command = command_table().find("update_hold");
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->mode, RunMode::Inline);
  AppHandle app;
  for (const Json& bad : {Json("yes"), Json(1), Json(nullptr)}) {
    auto bound = command->bind(Json{{"hold", bad}}, app);
    ASSERT_TRUE(bound.ok()) << bound.error();
    EXPECT_FALSE((*bound)().ok()) << bad.dump();
  }
  EXPECT_FALSE(install_gate().held());
}

// A download that finishes while the member tracks is verified and prepared,
// then waits: the process ends only once the hold is released at Stop.
TEST_F(UpdateCommands, AnInstallReadyWhileTrackingWaitsForTheHoldToEnd) {
  offer("0.4.4", "linux-x86_64", "/generic.run", good_signature_);
  const Command* hold = command_table().find("update_hold");
  ASSERT_NE(hold, nullptr);
  ASSERT_TRUE((*hold->bind(Json{{"hold", true}}, app_))().ok());

  std::atomic<bool> done{false};
  std::thread install([&] {
    EXPECT_TRUE(run_update(config(), app_).ok());
    done = true;
  });
  // Prepared and waiting.
  bool prepared = false;
  for (int i = 0; i < 200 && !prepared; ++i) {
    std::this_thread::sleep_for(25ms);
    for (const fs::path& f : install_folders()) prepared = prepared || fs::exists(f / "kelvane-tracker-setup");
  }
  EXPECT_TRUE(prepared) << "the installer was not prepared while held";
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done);
  EXPECT_EQ(exit_status_, -1) << "the process was ended while tracking";
  EXPECT_FALSE(fs::exists(marker_)) << "the installer started while tracking";

  ASSERT_TRUE((*hold->bind(Json{{"hold", false}}, app_))().ok());
  install.join();
  EXPECT_EQ(exit_status_, 0);
  EXPECT_EQ(installer_args().front(), "/P");
}

// Whatever is put under the installer's name or its log's after the check is
// never run or waited on: the verified file itself starts, with TMPDIR in
// its own private folder.
TEST_F(UpdateCommands, ExactlyTheVerifiedFileStartsWithItsOwnTmpdir) {
  const fs::path seen_tmpdir = *dir_ / "seen-tmpdir";
  const fs::path reporter = *dir_ / "reporter.run";
  write_file(reporter, "#!/bin/sh\nprintf '%s' \"$TMPDIR\" > " + sh_quote(seen_tmpdir.string() + ".part") +
                           " && mv " + sh_quote(seen_tmpdir.string() + ".part") + " " +
                           sh_quote(seen_tmpdir.string()) + "\n");
  const std::string signature = base64_encode(release_->sign(reporter, kInstallerComment));
  const fs::path swapped_ran = *dir_ / "swapped-ran";
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> meddle;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"the installer replaced by another program",
       [&](const fs::path& folder) {
         fs::remove(folder / "kelvane-tracker-setup");
         write_file(folder / "kelvane-tracker-setup", "#!/bin/sh\ntouch " + sh_quote(swapped_ran.string()) + "\n");
         fs::permissions(folder / "kelvane-tracker-setup", fs::perms::owner_all);
       },
       true},
      {"a FIFO as the log",
       [](const fs::path& folder) { ASSERT_EQ(mkfifo((folder / "installer.log").c_str(), 0600), 0); }, false},
      {"a link as the log",
       [&](const fs::path& folder) { fs::create_symlink(*dir_ / "elsewhere.log", folder / "installer.log"); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->reset();
    fs::remove(seen_tmpdir);
    fs::remove_all(downloads());
    exit_status_ = -1;
    server_->set("/latest.json", {200, manifest("0.4.4", {{"linux-x86_64", {server_->url("/r.run"), signature}}})});
    server_->set("/r.run", {200, read_file(reporter)});
    install_gate().hold(true);
    std::optional<Reply> reply;
    std::thread install([&] { reply = run_update(config(), app_); });
    fs::path folder;
    for (int i = 0; i < 200 && folder.empty(); ++i) {
      std::this_thread::sleep_for(25ms);
      for (const fs::path& f : install_folders())
        if (fs::exists(f / "kelvane-tracker-setup")) folder = f;
    }
    if (!folder.empty()) c.meddle(folder);
    install_gate().hold(false);
    install.join();
    ASSERT_FALSE(folder.empty());
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->ok(), c.starts) << (reply->ok() ? "" : reply->error());
    EXPECT_EQ(exit_status_, c.starts ? 0 : -1);
    if (c.starts) {
      for (int i = 0; i < 100 && !fs::exists(seen_tmpdir); ++i) std::this_thread::sleep_for(50ms);
      EXPECT_EQ(read_file(seen_tmpdir), folder.string()) << "the verified installer did not run with its TMPDIR";
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(swapped_ran)) << "the program put in its place ran";
    EXPECT_FALSE(fs::exists(*dir_ / "elsewhere.log"));
  }
}

TEST_F(UpdateCommands, NoContentOrNoNewerVersionMeansNull) {
  for (const char* served : {"204", "0.4.3", "0.4.3+build.9", "0.4.2", "0.4.4-rc.1"}) {
    SCOPED_TRACE(served);
    server_->reset();
    if (std::string(served) == "204") {
      server_->set("/latest.json", {204, ""});
    } else {
      offer(served, "linux-x86_64", "/setup.run", good_signature_);
    }
    UpdaterConfig c = config();
    if (std::string(served) == "0.4.4-rc.1") c.current_version = "0.4.4";  // a pre-release is older
    EXPECT_EQ(update_available(c).value(), Json(nullptr));
    EXPECT_EQ(run_update(c, app_).value(), Json(nullptr));
    for (const Request& r : server_->requests()) EXPECT_EQ(r.path, "/latest.json") << "nothing downloaded";
  }
  expect_nothing_started();
}

TEST_F(UpdateCommands, NewerGenericEntryIsDownloadedVerifiedAndStarted) {
  offer("0.4.4", "linux-x86_64", "/generic.run", good_signature_);
  EXPECT_EQ(update_available(config()).value(), Json("0.4.4"));

  auto reply = run_update(config(), app_);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(exit_status_, 0);
  EXPECT_EQ(installer_args(),
            (std::vector<std::string>{"/P", "/R", "/UPDATE", "/ARGS", "--flag", "two words"}));

  auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 3u);  // check, check again, download
  for (const Request& r : requests) EXPECT_EQ(r.user_agent, "kelvane-updater/0.4.3");
  EXPECT_EQ(requests[1].accept, "application/json");
  EXPECT_EQ(requests[2].path, "/generic.run");
  EXPECT_EQ(requests[2].accept, "application/octet-stream");

  // Written into a fresh private folder in the download folder (the
  // member's cache), executable by its owner only; nothing under TMPDIR.
  EXPECT_TRUE(fs::is_empty(*dir_ / "tmp"));
  std::vector<fs::path> folders = install_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].filename().string().rfind("install-", 0), 0u);
  EXPECT_EQ(fs::status(downloads()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(folders[0]).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(folders[0] / "kelvane-tracker-setup").permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_EQ(read_file(folders[0] / "kelvane-tracker-setup"), read_file(installer_));
  EXPECT_FALSE(fs::exists(folders[0] / "download"));

  // A later run removes the folders of installs started long ago.
  fs::last_write_time(folders[0], fs::file_time_type::clock::now() - std::chrono::hours(2));
  fs::remove(marker_);
  ASSERT_TRUE(run_update(config(), app_).ok());
  EXPECT_FALSE(fs::exists(folders[0]));
  EXPECT_EQ(install_folders().size(), 1u);
  installer_args();
}

TEST_F(UpdateCommands, TheEntryWithTheInstallerKindWins) {
  server_->set(
      "/latest.json",
      {200, manifest("0.4.4", {{"linux-x86_64", {server_->url("/generic.run"), good_signature_}},
                               {"linux-x86_64-makeself", {server_->url("/kind.run"), good_signature_}}})});
  server_->set("/kind.run", {200, read_file(installer_)});  // the generic one is not served at all
  auto reply = run_update(config(), app_);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(server_->requests().back().path, "/kind.run");
  EXPECT_EQ(installer_args().at(0), "/P");
}

// A copy from the Debian package asks for the package entry, hands the
// verified package to the desktop's handler and ends; it never runs the
// home-folder installer, even when that is all the server offers.
TEST_F(UpdateCommands, APackagedCopyHandsThePackageToTheSoftwareInstaller) {
  UpdaterConfig packaged = config();
  packaged.install_kind = InstallKind::DebianPackage;
  packaged.target.installer_kind = kDebianPackageKind;
  server_->set(
      "/latest.json",
      {200, manifest("0.4.4", {{"linux-x86_64-makeself", {server_->url("/setup.run"), good_signature_}},
                               {"linux-x86_64-deb", {server_->url("/tracker.deb"), deb_signature_}}})});
  server_->set("/setup.run", {200, read_file(installer_)});
  server_->set("/tracker.deb", {200, read_file(package_)});

  auto reply = run_update(packaged, app_);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(exit_status_, 0);
  EXPECT_EQ(server_->requests().back().path, "/tracker.deb");
  for (int i = 0; i < 100 && !fs::exists(opened_); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(opened_)) << "the handler was not started";
  EXPECT_EQ(read_file(opened_), read_file(package_));
  std::vector<fs::path> folders = install_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(read_file(opened_.string() + ".path"),
            (folders[0] / "kelvane-tracker_0.4.4.deb").string() + "\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(marker_)) << "the home-folder installer ran";

  // Offered only the home-folder installer (the generic entry), it refuses:
  // its signature names another kind of file.
  server_->reset();
  fs::remove_all(downloads());
  fs::remove(opened_);
  exit_status_ = -1;
  offer("0.4.4", "linux-x86_64", "/setup.run", good_signature_);
  auto refused = run_update(packaged, app_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "the update's signature is for linux-x86_64 makeself, not for this linux-x86_64 deb copy; refusing to "
            "install it");
  expect_nothing_started();
  EXPECT_FALSE(fs::exists(opened_));
}

TEST_F(UpdateCommands, FailuresRejectWithTheirTextsAndStartNothing) {
  struct Case {
    const char* what;
    std::function<void(UpdaterConfig&)> arrange;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"no endpoint", [](UpdaterConfig& c) { c.endpoints.clear(); },
       "Updater does not have any endpoints set."},
      {"http endpoint", [](UpdaterConfig& c) { c.endpoints = {"http://127.0.0.1:1/latest.json"}; },
       "The configured updater endpoint must use a secure protocol like `https`."},
      {"server error",
       [](UpdaterConfig&) {
         server_->set("/latest.json", {500, "oops"});
       },
       "update endpoint did not respond with a successful status code"},
      {"missing manifest", [](UpdaterConfig&) {},
       "update endpoint did not respond with a successful status code"},
      {"body not a manifest",
       [](UpdaterConfig&) {
         server_->set("/latest.json", {200, "<html>maintenance</html>"});
       },
       "failed to deserialize update response: parse error at line 1, column 1"},
      {"manifest nested 200,000 deep",
       [](UpdaterConfig&) {
         server_->set("/latest.json", {200, R"({"version":"9.9.9","x":)" + std::string(200000, '[') +
                                                std::string(200000, ']') + "}"});
       },
       "failed to deserialize update response: JSON nested deeper than 64 levels"},
      {"no entry for this target",
       [](UpdaterConfig&) {
         server_->set("/latest.json",
                      {200, manifest("0.4.4", {{"windows-x86_64-nsis", {"https://x/s.exe", "s"}}})});
       },
       "None of the fallback platforms `[\"linux-x86_64-makeself\", \"linux-x86_64\"]` were found in the "
       "response "
       "`platforms` object"},
      {"CA not trusted",
       [](UpdaterConfig& c) {
         server_->set("/latest.json", {204, ""});
         c.extra_ca_file.clear();  // the system store alone does not know the test CA
       },
       "SSL certificate problem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_->reset();
    UpdaterConfig cfg = config();
    c.arrange(cfg);
    auto available = update_available(cfg);
    ASSERT_FALSE(available.ok());
    EXPECT_EQ(available.error().rfind(c.error_start, 0), 0u) << available.error();
    auto reply = run_update(cfg, app_);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().rfind(c.error_start, 0), 0u) << reply.error();
  }
  expect_nothing_started();
}

TEST_F(UpdateCommands, RefusesDownloadsThatAreNotTheSignedRelease) {
  // A copy to sign, outside TMPDIR where only installers may appear.
  const fs::path copy = *dir_ / "copy" / "setup.run";
  fs::create_directories(copy.parent_path());
  write_file(copy, read_file(installer_));
  const std::string by_other_key = base64_encode(other_->sign(copy, kInstallerComment));
  const std::string replayed = base64_encode(release_->sign(copy, "version:0.4.3\tplatform:linux-x86_64\tkind:makeself"));
  std::string tampered = read_file(installer_);
  tampered += "\n# one more line\n";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"download answered 404",
       [&] {
         server_->set(
             "/latest.json",
             {200, manifest("0.4.4", {{"linux-x86_64", {server_->url("/gone.run"), good_signature_}}})});
       },
       "Download request failed with status: 404 Not Found"},
      {"signed with another key", [&] { offer("0.4.4", "linux-x86_64", "/setup.run", by_other_key); },
       "the update's signature was rejected: the signature was made with a different key"},
      {"tampered download",
       [&] {
         offer("0.4.4", "linux-x86_64", "/setup.run", good_signature_);
         server_->set("/setup.run", {200, tampered});
       },
       "the update's signature was rejected: the signature does not match the downloaded file"},
      {"signature not base64", [&] { offer("0.4.4", "linux-x86_64", "/setup.run", "%%%"); },
       "the update's signature is not usable: not a minisign signature: the value is not valid base64"},
      {"old release replayed under a newer number",
       [&] { offer("0.4.9", "linux-x86_64", "/setup.run", replayed); },
       "the update's signature is for version 0.4.3, not for the offered version 0.4.9; refusing to install "
       "it"},
      {"signed 0.4.4 offered as 0.4.9",
       [&] { offer("0.4.9", "linux-x86_64", "/setup.run", good_signature_); },
       "the update's signature is for version 0.4.4, not for the offered version 0.4.9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_->reset();
    c.arrange();
    auto reply = run_update(config(), app_);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().rfind(c.error_start, 0), 0u) << reply.error();
  }
  // A configuration without a usable key refuses everything.
  offer("0.4.4", "linux-x86_64", "/setup.run", good_signature_);
  UpdaterConfig no_key = config();
  no_key.pubkey.clear();
  EXPECT_EQ(run_update(no_key, app_).error(), "the updater has no release public key configured");
  expect_nothing_started();
}

TEST_F(UpdateCommands, SignaturesWithoutASignedVersionAreRefused) {
  // The release tool always signs "version:..."; a signature without it could
  // be an old release offered under a newer number.
  // A copy to sign, outside TMPDIR where only installers may appear.
  const fs::path copy = *dir_ / "copy" / "setup.run";
  fs::create_directories(copy.parent_path());
  write_file(copy, read_file(installer_));
  for (const std::optional<std::string>& comment :
       {std::optional<std::string>(), std::optional<std::string>("timestamp:1\tfile:setup.run")}) {
    offer("0.5.0", "linux-x86_64", "/setup.run", base64_encode(release_->sign(copy, comment)));
    auto reply = run_update(config(), app_);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "the update's signature names no version; refusing to install it");
  }
  expect_nothing_started();
}

// A genuine release for another platform or of another kind, offered under
// this build's entry, is refused: the signature names what it was made for.
TEST_F(UpdateCommands, SignaturesForAnotherPlatformOrKindAreRefused) {
  const fs::path copy = *dir_ / "copy" / "setup.run";
  fs::create_directories(copy.parent_path());
  write_file(copy, read_file(installer_));
  struct Case {
    const char* comment;
    const char* error;
  };
  const Case cases[] = {
      {"version:0.5.0\tplatform:linux-aarch64\tkind:makeself",
       "the update's signature is for linux-aarch64 makeself, not for this linux-x86_64 makeself copy; refusing to "
       "install it"},
      {"version:0.5.0\tplatform:windows-x86_64\tkind:nsis",
       "the update's signature is for windows-x86_64 nsis, not for this linux-x86_64 makeself copy; refusing to "
       "install it"},
      {"version:0.5.0\tplatform:linux-x86_64\tkind:deb",
       "the update's signature is for linux-x86_64 deb, not for this linux-x86_64 makeself copy; refusing to "
       "install it"},
      {"version:0.5.0", "the update's signature names no platform and kind; refusing to install it"},
      {"version:0.5.0\tplatform:linux-x86_64", "the update's signature names no platform and kind; refusing to install it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    for (const char* key : {"linux-x86_64-makeself", "linux-x86_64"}) {
      offer("0.5.0", key, "/setup.run", base64_encode(release_->sign(copy, std::string(c.comment))));
      auto reply = run_update(config(), app_);
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error(), c.error);
    }
  }
  expect_nothing_started();
}

// A plain TCP server on 127.0.0.1 that answers every connection with `reply`
// (which may be empty) and then either holds the connection open without a
// word more or closes it.
class RawServer {
 public:
  // `trickle`: after the reply, one byte every 100 ms until the client leaves.
  RawServer(std::string reply, bool hold, bool trickle = false)
      : reply_(std::move(reply)), hold_(hold), trickle_(trickle) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        if (!reply_.empty()) (void)::send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        while (trickle_ && !stopping_ && ::send(client, "#", 1, MSG_NOSIGNAL) == 1)
          std::this_thread::sleep_for(100ms);
        if (hold_) {
          std::lock_guard lock(mutex_);
          held_.push_back(client);
        } else {
          ::close(client);
        }
      }
    });
  }
  ~RawServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }
  std::string url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::string reply_;
  bool hold_;
  bool trickle_;
  std::atomic<bool> stopping_{false};
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> held_;
};

TEST_F(UpdateCommands, TransfersAreBoundedInTimeAndSize) {
  // A manifest server that accepts and never answers.
  {
    RawServer silent("", /*hold=*/true);
    UpdaterConfig c = config();
    c.endpoints = {silent.url("https", "/latest.json")};
    c.limits.connect_timeout_s = 1;
    c.limits.low_speed_time_s = 1;
    auto reply = update_available(c);
    ASSERT_FALSE(reply.ok());
    EXPECT_TRUE(reply.error().find("timed out") != std::string::npos ||
                reply.error().find("timeout") != std::string::npos)
        << reply.error();
  }
  // A manifest larger than allowed.
  {
    server_->set("/latest.json", {200, manifest("0.4.4", {{"linux-x86_64", {std::string(4000, 'u'), "s"}}})});
    UpdaterConfig c = config();
    c.max_manifest_bytes = 1000;
    EXPECT_EQ(update_available(c).error(), too_large_message(1000));
  }
  // A download that starts and then stalls.
  {
    RawServer stalling("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n#!/bin/sh\n", /*hold=*/true);
    server_->set(
        "/latest.json",
        {200, manifest("0.4.4", {{"linux-x86_64", {stalling.url("http", "/setup.run"), good_signature_}}})});
    UpdaterConfig c = config();
    c.limits.low_speed_time_s = 1;
    auto reply = run_update(c, app_);
    ASSERT_FALSE(reply.ok());
    EXPECT_NE(reply.error().find("too slow"), std::string::npos) << reply.error();
  }
  // A download that keeps just above the speed floor ends at its deadline.
  {
    RawServer trickling("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n#!/bin/sh\n", /*hold=*/false,
                        /*trickle=*/true);
    server_->set(
        "/latest.json",
        {200, manifest("0.4.4", {{"linux-x86_64", {trickling.url("http", "/setup.run"), good_signature_}}})});
    UpdaterConfig c = config();
    c.limits.low_speed_bytes = 1;
    c.limits.low_speed_time_s = 5;
    c.installer_deadline_s = 2;
    const auto began = std::chrono::steady_clock::now();
    auto reply = run_update(c, app_);
    ASSERT_FALSE(reply.ok());
    EXPECT_NE(reply.error().find("timed out"), std::string::npos) << reply.error();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "the deadline did not end it";
  }
  // Installers larger than allowed: with a declared length, and without one
  // (counted while the body arrives).
  {
    const std::string big = "#!/bin/sh\n" + std::string(5000, '#');
    RawServer undeclared("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big, /*hold=*/false);
    server_->set("/big.run", {200, big});
    for (const std::string& url : {server_->url("/big.run"), undeclared.url("http", "/big.run")}) {
      SCOPED_TRACE(url);
      server_->set("/latest.json", {200, manifest("0.4.4", {{"linux-x86_64", {url, good_signature_}}})});
      UpdaterConfig c = config();
      c.max_installer_bytes = 1000;
      EXPECT_EQ(run_update(c, app_).error(), too_large_message(1000));
    }
  }
  expect_nothing_started();
}
