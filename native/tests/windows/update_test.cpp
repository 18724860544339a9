// The Windows updater: the manifest over WinHTTP from a local HTTPS server
// (update_test.sh) whose CA is trusted in the current user's root store,
// the entry for this target, minisign verification with libgcrypt, and the
// NSIS test installer started through the shell with the installer's
// arguments.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "update/installer.hpp"
#include "update/minisign_platform.hpp"
#include "update/update.hpp"
#include "win_test_support.hpp"

namespace kelvane::update {
namespace {

using namespace wintest;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::filesystem::path marker() { return std::filesystem::temp_directory_path() / L"kelvane-installer-ran.txt"; }

UpdaterConfig config_for(const std::string& manifest) {
  UpdaterConfig config = build_updater_config();
  config.endpoints = {env("KELVANE_TEST_UPDATE_BASE") + "/" + manifest};
  config.pubkey = env("KELVANE_TEST_UPDATE_PUBKEY");
  config.current_version = "0.4.3";
  config.download_dir = std::filesystem::temp_directory_path() / L"kelvane-update-test";
  config.limits.connect_timeout_s = 5;
  config.limits.low_speed_time_s = 5;
  return config;
}

Status trust_test_ca() {
  std::ifstream in(std::filesystem::path(win32::widen(env("KELVANE_TEST_UPDATE_CA"))));
  std::stringstream pem;
  pem << in.rdbuf();
  const std::string text = pem.str();
  DWORD size = 0;
  if (!CryptStringToBinaryA(text.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
    return make_error("the test CA is not PEM");
  }
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(text.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr);
  HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  if (root == nullptr) return make_error("no root store");
  const BOOL added = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), size,
                                                      CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  CertCloseStore(root, 0);
  if (!added) return make_error("could not add the test CA");
  return {};
}

std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
  return out;
}

// libgcrypt's primitives against the published vectors (RFC 7693
// appendix A, RFC 8032 section 7.1 test 1), which libsodium meets on Linux.
TEST(MinisignPrimitives, MeetThePublishedVectors) {
  const auto abc = reinterpret_cast<const unsigned char*>("abc");
  const auto hash = minisign::platform::blake2b512(abc, 3);
  EXPECT_EQ(std::vector<std::uint8_t>(hash.begin(), hash.end()),
            hex("ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
                "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"));
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 64> signature{};
  const auto k = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto sig = hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555"
                       "fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  std::copy(k.begin(), k.end(), key.begin());
  std::copy(sig.begin(), sig.end(), signature.begin());
  EXPECT_TRUE(minisign::platform::ed25519_verify(signature, abc, 0, key));
  EXPECT_FALSE(minisign::platform::ed25519_verify(signature, abc, 1, key)) << "another message";
  signature[10] ^= 1;
  EXPECT_FALSE(minisign::platform::ed25519_verify(signature, abc, 0, key)) << "a changed signature";
}

// The installer started is the file verified: another file put under its
// name in between is refused, and once pinned the file can be neither
// written, renamed nor deleted until the shell has started it.
TEST(InstallerPin, StartsOnlyTheVerifiedFileAndHoldsItInPlace) {
  if (env("KELVANE_TEST_UPDATE_PHASE") != "untrusted") GTEST_SKIP() << "runs once";
  const auto dir = std::filesystem::temp_directory_path() / L"kelvane-pin-test";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  const auto write = [](const std::filesystem::path& p, const char* text) {
    std::ofstream(p, std::ios::binary) << text;
  };
  write(dir / L"download", "MZ verified");
  auto verified = open_own_file(dir / L"download");
  ASSERT_TRUE(verified.ok()) << verified.error();
  ASSERT_TRUE(MoveFileExW((dir / L"download").c_str(), (dir / L"setup.exe").c_str(), 0)) << "renaming stays possible";
  auto pinned = installer_descriptor(std::move(*verified), dir / L"setup.exe");
  ASSERT_TRUE(pinned.ok()) << pinned.error();
  EXPECT_FALSE(MoveFileExW((dir / L"setup.exe").c_str(), (dir / L"moved.exe").c_str(), 0));
  EXPECT_FALSE(DeleteFileW((dir / L"setup.exe").c_str()));
  HANDLE writer = CreateFileW((dir / L"setup.exe").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE |
                              FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  pinned = Result<UniqueFd>(UniqueFd());

  write(dir / L"download2", "MZ verified");
  auto second = open_own_file(dir / L"download2");
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(MoveFileExW((dir / L"download2").c_str(), (dir / L"elsewhere").c_str(), 0));
  write(dir / L"setup2.exe", "MZ something else");
  auto swapped = installer_descriptor(std::move(*second), dir / L"setup2.exe");
  ASSERT_FALSE(swapped.ok());
  EXPECT_NE(swapped.error().find("changed after it was verified"), std::string::npos) << swapped.error();
  swapped = Result<UniqueFd>(UniqueFd());
  std::filesystem::remove_all(dir, ec);
}

// Windows keeps the root store it read for the life of the process, so the
// script runs the refusal first, in a process of its own, before the CA is
// trusted.
TEST(WinHttpUpdater, RefusesAServerItCannotTrust) {
  if (env("KELVANE_TEST_UPDATE_PHASE") != "untrusted") GTEST_SKIP() << "the trusted phase";
  Reply untrusted = update_available(config_for("newer.json"));
  ASSERT_FALSE(untrusted.ok()) << "a server whose CA is not trusted must be refused";
}

TEST(WinHttpUpdater, ChecksDownloadsVerifiesAndStartsTheInstaller) {
  ASSERT_FALSE(env("KELVANE_TEST_UPDATE_BASE").empty()) << "run through update_test.sh";
  if (env("KELVANE_TEST_UPDATE_PHASE") == "trust") {
    ASSERT_TRUE(trust_test_ca().ok());
    return;
  }
  if (env("KELVANE_TEST_UPDATE_PHASE") != "trusted") GTEST_SKIP() << "the untrusted phase";

  const struct {
    const char* manifest;
    Json want;
  } checks[] = {{"same.json", nullptr}, {"none.json", nullptr}, {"newer.json", "0.5.0"}, {"both.json", "0.5.0"}};
  for (const auto& c : checks) {
    Reply reply = update_available(config_for(c.manifest));
    ASSERT_TRUE(reply.ok()) << c.manifest << ": " << reply.error();
    EXPECT_EQ(*reply, c.want) << c.manifest;
  }
  Reply other = update_available(config_for("other.json"));
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().find("fallback platforms"), std::string::npos) << other.error();
  // A server that completes TLS and then never answers: given up after the
  // window, not waited on for ever.
  UpdaterConfig silent = config_for("newer.json");
  silent.endpoints = {env("KELVANE_TEST_UPDATE_SILENT")};
  silent.limits.low_speed_time_s = 2;
  const auto asked = std::chrono::steady_clock::now();
  Reply unanswered = update_available(silent);
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_FALSE(unanswered.ok());
  EXPECT_LT(waited, std::chrono::seconds(20));
  EXPECT_GE(waited, std::chrono::seconds(2)) << "refused, not given up: " << unanswered.error();
  std::cout << "silent server given up after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms: " << unanswered.error() << "\n";
  Reply missing = update_available(config_for("nothing-here.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "update endpoint did not respond with a successful status code");

  const struct {
    const char* manifest;
    const char* error_start;  // nullptr: installs
  } installs[] = {
      {"tampered.json", "the update's signature was rejected"},
      {"otherplatform.json", "the update's signature is for linux-x86_64 makeself"},
      {"missing.json", "Download request failed with status: 404"},
      {"both.json", nullptr},  // the entry with the installer kind, not the missing one
  };
  for (const auto& c : installs) {
    std::error_code ec;
    std::filesystem::remove(marker(), ec);
    int exited = -1;
    AppHandle app;
    app.args = {"--from-test", "two words"};
    app.exit_process = [&](int status) { exited = status; };
    Reply reply = run_update(config_for(c.manifest), app);
    if (c.error_start != nullptr) {
      ASSERT_FALSE(reply.ok()) << c.manifest;
      EXPECT_EQ(reply.error().rfind(c.error_start, 0), 0u) << reply.error();
      EXPECT_EQ(exited, -1) << "nothing started, the tracker keeps running";
      Sleep(500);
      EXPECT_FALSE(std::filesystem::exists(marker())) << c.manifest;
      continue;
    }
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(exited, 0);
    ASSERT_TRUE(eventually([] { return std::filesystem::exists(marker()); })) << "the installer never ran";
    Sleep(200);
    std::ifstream in(marker(), std::ios::binary);
    std::stringstream ran;
    ran << in.rdbuf();
    std::string line = ran.str();
    // NSIS writes $CMDLINE in the ANSI code page: ASCII here.
    EXPECT_NE(line.find("setup.exe"), std::string::npos) << line;
    EXPECT_NE(line.find(R"(/P /R /UPDATE /ARGS --from-test "two words")"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kelvane::update
