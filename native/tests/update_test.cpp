// The updater's portable parts: version order, manifest parsing, target keys,
// minisign verification (keys and signatures made by Debian's minisign), and
// how a download is recognised as an installer.
#include <gtest/gtest.h>
#include <zip.h>

#include <string>
#include <vector>

#include "update/installer.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"
#include "update/semver.hpp"
#include "update/support.hpp"

using namespace kelvane;
using namespace kelvane::update;
using namespace kelvane::update::testing;

namespace {

Version v(const char* text) {
  auto parsed = parse_version(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed ? "" : parsed.error());
  return parsed ? *parsed : Version{};
}

}  // namespace

TEST(Semver, OrdersVersionsAsSemVer2) {
  // Each version is lower than the next, the standard's own pre-release chain included.
  const std::vector<const char*> ascending = {
      "0.4.3",          "0.4.4-alpha",  "0.4.4-alpha.1", "0.4.4-alpha.beta",
      "0.4.4-beta",     "0.4.4-beta.2", "0.4.4-beta.11", "0.4.4-rc.1",
      "0.4.4",          "0.4.10",       "0.10.0",        "1.0.0-0.3.7",
      "1.0.0-x.7.z.92", "1.0.0",        "2.0.0",         "18446744073709551615.0.0"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_TRUE(compare_versions(v(ascending[i]), v(ascending[i + 1])) < 0)
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(compare_versions(v(ascending[i + 1]), v(ascending[i])) > 0)
        << ascending[i + 1] << " > " << ascending[i];
  }
  // Build metadata and a leading "v" do not change the precedence.
  EXPECT_TRUE(compare_versions(v("0.4.4+build.7"), v("0.4.4")) == 0);
  EXPECT_TRUE(compare_versions(v("v0.4.4"), v("0.4.4")) == 0);
  EXPECT_TRUE(compare_versions(v("1.0.0-rc.1+a"), v("1.0.0-rc.1+b")) == 0);
  EXPECT_EQ(v("v1.2.3-rc.1+sha.5").to_string(), "1.2.3-rc.1+sha.5");
}

TEST(Semver, RejectsTextThatIsNotAVersion) {
  for (const char* bad :
       {"", "0.4", "0.4.3.1", "01.2.3", "1.02.3", "1.2.3-01", "1.2.3-", "1.2.3+", "1.2.3-a..b", "a.b.c",
        "1.2.3-al_pha", "1.2.-3", " 1.2.3", "18446744073709551616.0.0", "vv1.2.3"}) {
    EXPECT_FALSE(parse_version(bad).ok()) << bad;
  }
  EXPECT_TRUE(parse_version("1.2.3+001").ok()) << "leading zeros are fine in build metadata";
}

TEST(TargetKeys, MostSpecificKeyFirstForBothPlatforms) {
  EXPECT_EQ(target_keys({"windows", "x86_64", "nsis"}),
            (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
  EXPECT_EQ(target_keys({"linux", "x86_64", kLinuxInstallerKind}),
            (std::vector<std::string>{"linux-x86_64-makeself", "linux-x86_64"}));
  EXPECT_EQ(target_keys({"linux", "aarch64", ""}), (std::vector<std::string>{"linux-aarch64"}));
}

TEST(Manifest, PicksTheInstallerEntryForTheTarget) {
  const Target linux_target{"linux", "x86_64", kLinuxInstallerKind};
  const Target windows_target{"windows", "x86_64", "nsis"};
  struct Case {
    const char* what;
    const char* body;
    Target target;
    const char* url;  // nullptr: no entry found
  };
  const std::vector<Case> cases = {
      {"generic key only", R"({"version":"0.4.4","platforms":{"linux-x86_64":{"url":"g","signature":"s"}}})",
       linux_target, "g"},
      {"kind wins over generic",
       R"({"version":"0.4.4","platforms":{"linux-x86_64":{"url":"g","signature":"s"},
           "linux-x86_64-makeself":{"url":"k","signature":"s"}}})",
       linux_target, "k"},
      {"windows kind wins",
       R"({"version":"0.4.4","platforms":{"windows-x86_64":{"url":"g","signature":"s"},
           "windows-x86_64-nsis":{"url":"n","signature":"s"},"linux-x86_64":{"url":"l","signature":"s"}}})",
       windows_target, "n"},
      {"windows generic", R"({"version":"0.4.4","platforms":{"windows-x86_64":{"url":"g","signature":"s"}}})",
       windows_target, "g"},
      {"top level for every target",
       R"({"version":"0.4.4","url":"top","signature":"s","platforms":{"linux-x86_64":{"url":"g","signature":"s"}}})",
       linux_target, "top"},
      {"other platform only",
       R"({"version":"0.4.4","platforms":{"darwin-aarch64":{"url":"d","signature":"s"}}})", linux_target,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto manifest = parse_manifest(c.body);
    ASSERT_TRUE(manifest.ok()) << manifest.error();
    auto entry = pick_entry(*manifest, target_keys(c.target));
    if (c.url == nullptr) {
      ASSERT_FALSE(entry.ok());
      EXPECT_EQ(
          entry.error(),
          "None of the fallback platforms `[\"linux-x86_64-makeself\", \"linux-x86_64\"]` were found in the "
          "response `platforms` object");
    } else {
      ASSERT_TRUE(entry.ok()) << entry.error();
      EXPECT_EQ(entry->url, c.url);
      EXPECT_EQ(entry->signature, "s");
    }
  }
}

TEST(Manifest, ReadsOptionalFields) {
  auto full = parse_manifest(
      R"({"version":"v0.5.0-rc.1","notes":"Fixes","pub_date":"2025-06-01T12:00:00.5+02:00","platforms":{}})");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->version_text, "v0.5.0-rc.1");
  EXPECT_EQ(full->version.to_string(), "0.5.0-rc.1");
  EXPECT_EQ(full->notes, "Fixes");
  EXPECT_EQ(full->pub_date, "2025-06-01T12:00:00.5+02:00");

  // Every RFC 3339 form, and a very long fraction: read without recursion,
  // so no manifest can exhaust the updater's stack.
  for (const std::string& date :
       {std::string("2025-06-01t23:59:60z"), std::string("2025-06-01 00:00:00-11:30"),
        "2025-06-01T12:00:00." + std::string(100000, '7') + "Z"}) {
    auto m = parse_manifest(R"({"version":"0.4.4","pub_date":")" + date + R"(","platforms":{}})");
    ASSERT_TRUE(m.ok()) << m.error().substr(0, 200);
    EXPECT_EQ(m->pub_date, date);
  }
  auto broken = parse_manifest(R"({"version":"0.4.4","pub_date":"2025-06-01T12:00:00.)" +
                               std::string(100000, '7') + R"(x","platforms":{}})");
  EXPECT_FALSE(broken.ok());

  auto nulls =
      parse_manifest(R"({"version":"0.4.4","notes":null,"pub_date":null,"url":"u","signature":"s"})");
  ASSERT_TRUE(nulls.ok()) << nulls.error();
  EXPECT_FALSE(nulls->notes.has_value());
  EXPECT_FALSE(nulls->pub_date.has_value());
  ASSERT_TRUE(nulls->top_level.has_value());
  EXPECT_EQ(nulls->top_level->url, "u");
}

TEST(Manifest, RejectsBadBodiesWithTheParsersMessage) {
  struct Case {
    const char* body;
    const char* error_start;
  };
  const std::vector<Case> cases = {
      {"", "parse error at line 1, column 1"},
      {"<html>Bad gateway</html>", "parse error at line 1, column 1"},
      {R"({"version":"0.4.4",)", "parse error"},
      {"[]", "invalid type: sequence, expected a release manifest (a map)"},
      {"{}", "missing field `version`"},
      {R"({"version":5,"platforms":{}})", "invalid type: integer `5`, expected a string for `version`"},
      {R"({"version":"latest","platforms":{}})", "invalid version \"latest\""},
      {R"({"version":"0.4.4"})", "missing field `platforms`"},
      {R"({"version":"0.4.4","platforms":"linux"})",
       "invalid type: string \"linux\", expected a map for `platforms`"},
      {R"({"version":"0.4.4","platforms":{"linux-x86_64":{"signature":"s"}}})",
       "platforms.linux-x86_64: missing field `url`"},
      {R"({"version":"0.4.4","platforms":{"linux-x86_64":{"url":"u","signature":7}}})",
       "platforms.linux-x86_64: invalid type: integer `7`, expected a string for `signature`"},
      {R"({"version":"0.4.4","platforms":{"linux-x86_64":[]}})",
       "platforms.linux-x86_64: invalid type: sequence, expected a map with `url` and `signature`"},
      {R"({"version":"0.4.4","url":"u"})", "missing field `signature`"},
      {R"({"version":"0.4.4","notes":["a"],"platforms":{}})",
       "invalid type: sequence, expected a string for `notes`"},
      {R"({"version":"0.4.4","pub_date":"yesterday","platforms":{}})", "invalid `pub_date` \"yesterday\""},
      {R"({"version":"0.4.4","pub_date":"2025-13-01T00:00:00Z","platforms":{}})", "invalid `pub_date`"},
      {R"({"version":"0.4.4","pub_date":"2025-06-01T24:00:00Z","platforms":{}})", "invalid `pub_date`"},
      {R"({"version":"0.4.4","pub_date":"2025-06-01T12:00:00.Z","platforms":{}})", "invalid `pub_date`"},
      {R"({"version":"0.4.4","pub_date":"2025-06-01T12:00:00+0200","platforms":{}})", "invalid `pub_date`"},
      {R"({"version":"0.4.4","pub_date":"2025-06-01T12:00:00Zx","platforms":{}})", "invalid `pub_date`"},
      {R"({"version":"0.4.4","pub_date":"2025-06-01","platforms":{}})", "invalid `pub_date`"},
  };
  for (const Case& c : cases) {
    auto manifest = parse_manifest(c.body);
    ASSERT_FALSE(manifest.ok()) << c.body;
    EXPECT_EQ(manifest.error().rfind(c.error_start, 0), 0u) << c.body << " -> " << manifest.error();
  }
}

// A manifest is outside text: its nesting and the length of what an error
// quotes from it are bounded, so a tampered one can neither crash the
// check nor travel on as a message of megabytes.
TEST(Manifest, DeepNestingIsRefusedAndLongTextsAreCutInErrors) {
  const auto nested = [](std::size_t depth) {
    return R"({"version":"9.9.9","x":)" + std::string(depth, '[') + std::string(depth, ']') +
           R"(,"url":"u","signature":"s"})";
  };
  EXPECT_TRUE(parse_manifest(nested(63)).ok()) << "64 levels with the manifest's own";
  for (std::size_t depth : {64u, 200000u}) {
    auto deep = parse_manifest(nested(depth));
    ASSERT_FALSE(deep.ok()) << depth;
    EXPECT_EQ(deep.error(), "JSON nested deeper than 64 levels") << depth;
  }

  const std::string long_text(100 * 1024, '7');
  const std::vector<std::string> bodies = {
      R"({"version":"0.4.4","pub_date":")" + long_text + R"(","platforms":{}})",
      R"({"version":")" + long_text + R"(","platforms":{}})",
      R"({"version":"0.4.4","platforms":")" + long_text + R"("})",
      R"({"version":"0.4.4","platforms":{")" + long_text + R"(":[]}})",
      R"({"version":"0.4.4","notes":")" + long_text + "\n" + R"("})",  // a raw line break: a syntax error
      long_text,                                                       // a number too large for a double
      R"({"version":"0.4.4","x":)" + long_text + "}",
  };
  for (const std::string& body : bodies) {
    auto manifest = parse_manifest(body);
    ASSERT_FALSE(manifest.ok());
    EXPECT_LT(manifest.error().size(), 400u) << manifest.error().substr(0, 120);
    EXPECT_NE(manifest.error().find("…"), std::string::npos) << manifest.error().substr(0, 400);
    EXPECT_NE(manifest.error().find("7777777"), std::string::npos) << manifest.error().substr(0, 400);
  }
}

class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    release_ = new SigningKey(*dir_ / "release");
    other_ = new SigningKey(*dir_ / "other");
    write_file(*dir_ / "setup.run", "#!/bin/sh\necho installing\n");
  }
  static void TearDownTestSuite() {
    delete other_;
    delete release_;
    delete dir_;
  }
  static fs::path file() { return *dir_ / "setup.run"; }
  static minisign::PublicKey key(const SigningKey& k) {
    auto parsed = minisign::decode_public_key(k.pubkey_setting());
    EXPECT_TRUE(parsed.ok()) << (parsed ? "" : parsed.error());
    return parsed ? *parsed : minisign::PublicKey{};
  }
  static minisign::Signature signature(const std::string& text) {
    auto parsed = minisign::parse_signature(text);
    EXPECT_TRUE(parsed.ok()) << (parsed ? "" : parsed.error());
    return parsed ? *parsed : minisign::Signature{};
  }

  static TempDir* dir_;
  static SigningKey* release_;
  static SigningKey* other_;
};
TempDir* Minisign::dir_ = nullptr;
SigningKey* Minisign::release_ = nullptr;
SigningKey* Minisign::other_ = nullptr;

TEST_F(Minisign, PublicKeyMatchesWhatMinisignPrints) {
  std::string pub = read_file(release_->pub());
  auto parsed = minisign::parse_public_key(pub);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // One key in sixteen has an id below 2^60, which minisign prints with fewer digits.
  EXPECT_EQ(pub.substr(0, pub.find('\n')),
            "untrusted comment: minisign public key " + minisign::key_id_hex(parsed->key_id));
  EXPECT_EQ(minisign::key_id_hex({0x01, 0x02, 0, 0, 0, 0, 0, 0x0A}), "A00000000000201");
  EXPECT_EQ(minisign::key_id_hex({0xB7, 0x62, 0x3F, 0x4B, 0x21, 0x5C, 0xA1, 0x01}), "1A15C214B3F62B7");
  EXPECT_EQ(release_->pubkey_setting().size(), 152u) << "the size the update configuration expects";
}

TEST_F(Minisign, VerifiesBothFormsAndRejectsEveryFault) {
  const std::string data = read_file(file());
  const std::string prehashed = release_->sign(file(), "version:0.4.4");
  const std::string legacy = release_->sign(file(), "version:0.4.4", /*legacy=*/true);
  const std::string by_other = other_->sign(file(), "version:0.4.4");
  EXPECT_EQ(signature(prehashed).algorithm, minisign::Algorithm::Prehashed);
  EXPECT_EQ(signature(legacy).algorithm, minisign::Algorithm::Legacy);

  std::string tampered = data;
  tampered[tampered.size() / 2] ^= 0x01;
  // The trusted comment changed after signing: the global signature no longer holds.
  std::string forged_comment = prehashed;
  forged_comment.replace(forged_comment.find("version:0.4.4"), 13, "version:0.4.9");
  std::string crlf;
  for (char c : legacy) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);

  struct Case {
    const char* what;
    std::string signature;
    std::string data;
    const char* error;  // nullptr: verifies
  };
  const std::vector<Case> cases = {
      {"prehashed", prehashed, data, nullptr},
      {"legacy", legacy, data, nullptr},
      {"CR-LF line ends", crlf, data, nullptr},
      {"other key", by_other, data, "the signature was made with a different key"},
      {"tampered byte, prehashed", prehashed, tampered, "the signature does not match the downloaded file"},
      {"tampered byte, legacy", legacy, tampered, "the signature does not match the downloaded file"},
      {"forged trusted comment", forged_comment, data,
       "the signature's trusted comment was not signed by the release key"},
  };
  const minisign::PublicKey release_key = key(*release_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto verified = minisign::verify(release_key, signature(c.signature), c.data);
    if (c.error == nullptr) {
      EXPECT_TRUE(verified.ok()) << verified.error();
    } else {
      ASSERT_FALSE(verified.ok());
      EXPECT_EQ(verified.error().rfind(c.error, 0), 0u) << verified.error();
    }
  }
}

TEST_F(Minisign, RejectsTextsThatAreNotMinisignFiles) {
  const std::string good = release_->sign(file());
  std::string bad_line = good;
  bad_line.replace(bad_line.find('\n') + 1, 4, "R!!!");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"%%% not base64 %%%", "not a minisign signature: the value is not valid base64"},
      {base64_encode("hello"), "not a minisign signature: expected an untrusted comment"},
      {base64_encode(bad_line), "not a minisign signature: the signature line is not valid base64"},
      {base64_encode(read_file(release_->pub())), "not a minisign signature: expected"},
  };
  for (const auto& [setting, error] : cases) {
    auto parsed = minisign::decode_signature(setting);
    ASSERT_FALSE(parsed.ok()) << setting;
    EXPECT_EQ(parsed.error().rfind(error, 0), 0u) << parsed.error();
  }
  EXPECT_FALSE(minisign::decode_public_key("%%%").ok());
  EXPECT_FALSE(minisign::decode_public_key(base64_encode(good)).ok());
  EXPECT_FALSE(minisign::decode_public_key(base64_encode("untrusted comment: x\nRWQ=\n")).ok());
}

TEST_F(Minisign, ReadsTheSignedVersionFromTheTrustedComment) {
  auto with_version =
      signature(release_->sign(file(), "timestamp:1700000000\tfile:setup.run\tversion:0.4.4"));
  EXPECT_EQ(minisign::trusted_comment_field(with_version.trusted_comment, "version"), "0.4.4");
  EXPECT_EQ(minisign::trusted_comment_field(with_version.trusted_comment, "file"), "setup.run");

  // minisign's own default comment: "timestamp:…\tfile:…\thashed", no version.
  auto without = signature(release_->sign(file()));
  EXPECT_NE(without.trusted_comment.find("timestamp:"), std::string::npos);
  EXPECT_FALSE(minisign::trusted_comment_field(without.trusted_comment, "version").has_value());
  EXPECT_FALSE(minisign::trusted_comment_field("subversion:1.0.0", "version").has_value());
}

namespace {

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& entries) {
  TempDir dir;
  fs::path path = dir / "a.zip";
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (zip == nullptr) throw std::runtime_error("zip_open failed");
  for (const auto& [name, content] : entries) {
    if (name.ends_with("/")) {
      zip_dir_add(zip, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    zip_source_t* source = zip_source_buffer(zip, content.data(), content.size(), 0);
    zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  }
  if (zip_close(zip) != 0) throw std::runtime_error("zip_close failed");
  return read_file(path);
}

}  // namespace

TEST(Payload, RecognisesInstallersByContent) {
  const std::string elf = std::string(
                              "\x7f"
                              "ELF\x02\x01\x01",
                              7) +
                          std::string(32, '\0');
  const std::string script = "#!/bin/sh\necho install\n";
  const std::string msi = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "rest";
  const std::string deb = "!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n";
  struct Case {
    const char* what;
    std::string payload;
    std::string installer;  // empty: rejected with `error`
    const char* error;
  };
  const std::vector<Case> cases = {
      {"ELF executable", elf, elf, nullptr},
      {"script", script, script, nullptr},
      {"zip holding a script after a folder and a readme",
       zip_of({{"kelvane/", ""}, {"kelvane/README.txt", "read me"}, {"kelvane/setup.run", script}}), script,
       nullptr},
      {"zip holding an ELF installer", zip_of({{"setup", elf}}), elf, nullptr},
      {"MSI package", msi, "", "the update is an MSI package, which can only be installed on Windows"},
      {"zip holding an MSI", zip_of({{"setup.msi", msi}}), "",
       "the update is an MSI package, which can only be installed on Windows"},
      {"zip without installer", zip_of({{"notes.txt", "hello"}}), "",
       "the update archive holds no installer for this system"},
      {"broken zip", std::string("PK\x03\x04garbage", 11), "", "could not read the update archive"},
      {"Debian package", deb, "", "the update is a Debian package; this copy was not installed from one"},
      {"HTML error page", "<html>oops</html>", "", "the update is not an installer this system can run"},
      {"empty", "", "", "the update is not an installer this system can run"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = dir / c.what;
    fs::create_directories(folder);
    write_file(folder / "download", c.payload);
    auto installer = prepare_installer(folder / "download");
    if (c.error == nullptr) {
      ASSERT_TRUE(installer.ok()) << installer.error();
      EXPECT_EQ(*installer, folder / "kelvane-tracker-setup");
      EXPECT_EQ(read_file(*installer), c.installer);
      EXPECT_EQ(fs::status(*installer).permissions() & fs::perms::all, fs::perms::owner_all);
    } else {
      ASSERT_FALSE(installer.ok());
      EXPECT_EQ(installer.error().rfind(c.error, 0), 0u) << installer.error();
    }
  }
}

// A copy is a packaged one only when the package's marker beside it says so.
TEST(InstallKind, OnlyThePackagesMarkerMakesAPackagedCopy) {
  struct Case {
    const char* what;
    const char* marker;  // null: no marker file
    InstallKind kind;
  };
  const std::vector<Case> cases = {
      {"home-folder copy", nullptr, InstallKind::HomeFolder},
      {"package marker", "deb\n", InstallKind::DebianPackage},
      {"marker without newline", "deb", InstallKind::DebianPackage},
      {"another word", "makeself\n", InstallKind::HomeFolder},
      {"empty marker", "", InstallKind::HomeFolder},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path prefix = dir / c.what;
    fs::create_directories(prefix / "bin");
    write_file(prefix / "bin/kelvane-tracker", "");
    if (c.marker != nullptr) {
      fs::create_directories(prefix / "share/kelvane-tracker");
      write_file(prefix / "share/kelvane-tracker/installed-from", c.marker);
    }
    EXPECT_EQ(install_kind_of(prefix / "bin/kelvane-tracker"), c.kind);
  }
  EXPECT_FALSE(running_executable().empty());
}

TEST(Payload, APackagedCopyTakesOnlyADebianPackage) {
  const std::string deb = "!<arch>\ndebian-binary   1700000000  0     0     100644  4         `\n2.0\n";
  TempDir dir;
  write_file(dir / "download", deb);
  auto package = prepare_package(dir / "download", "0.4.4");
  ASSERT_TRUE(package.ok()) << package.error();
  EXPECT_EQ(*package, dir / "kelvane-tracker_0.4.4.deb");
  EXPECT_EQ(read_file(*package), deb);
  EXPECT_FALSE(fs::exists(dir / "download"));

  for (const std::string& other : {std::string("#!/bin/sh\necho install\n"), zip_of({{"a.deb", deb}})}) {
    write_file(dir / "download", other);
    auto refused = prepare_package(dir / "download", "0.4.5");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().rfind("the update is not a Debian package", 0), 0u) << refused.error();
    EXPECT_FALSE(fs::exists(dir / "kelvane-tracker_0.4.5.deb"));
  }
}
