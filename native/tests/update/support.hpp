// Helpers of the update tests: temporary folders, files, and release keys and
// signatures made by Debian's minisign, as the release tooling makes them.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "lib/base64.hpp"
#include "test_support.hpp"

namespace kelvane::update::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Single-quotes a word for /bin/sh.
inline std::string sh_quote(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command; throws when it fails so a broken fixture is loud.
inline std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed: " + command);
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  int status = pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("command failed: " + command + "\n" + output);
  }
  return output;
}

using kelvane::testing::TempDir;

// A minisign key pair in its own folder, without a password.
class SigningKey {
 public:
  explicit SigningKey(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    run("minisign -G -f -W -p " + sh_quote(pub().string()) + " -s " + sh_quote(sec().string()));
  }
  fs::path pub() const { return dir_ / "minisign.pub"; }
  fs::path sec() const { return dir_ / "minisign.key"; }

  // What the update configuration carries: base64 of the public-key file.
  std::string pubkey_setting() const { return base64_encode(read_file(pub())); }

  // Signs `file`; answers the signature file's text.
  std::string sign(const fs::path& file, const std::optional<std::string>& trusted_comment = std::nullopt,
                   bool legacy = false) const {
    fs::path sig = file.string() + ".minisig";
    std::string command = "minisign -S -s " + sh_quote(sec().string()) + " -m " + sh_quote(file.string()) +
                          " -x " + sh_quote(sig.string());
    if (legacy) command += " -l";
    if (trusted_comment) command += " -t " + sh_quote(*trusted_comment);
    run(command);
    return read_file(sig);
  }

 private:
  fs::path dir_;
};

}  // namespace kelvane::update::testing
