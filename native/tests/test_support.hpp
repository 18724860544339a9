// Helpers shared by the native tests: a private temporary folder, whole-file
// reading and writing, a file's permission bits, and one bridge call run to
// its reply.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <string_view>

#include "lib/dispatcher.hpp"

namespace kelvane::testing {

// A fresh folder under `base` (the system's temporary folder by default),
// removed with everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path(),
                   std::string_view prefix = "kelvane-test") {
    std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The permission bits of `p` (0700, 0644, ...), or -1 when it cannot be read.
inline int mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Runs one command of the program's table as the bridge would, with
// `data_dir` as the application data folder, and waits for its reply.
inline Reply call_command(std::string_view name, const Json& args = Json::object(),
                          const std::filesystem::path& data_dir = {}) {
  AppHandle app;
  app.data_dir = data_dir;
  std::promise<Reply> reply;
  dispatch(command_table(), name, args, app, [&reply](Reply r) { reply.set_value(std::move(r)); });
  return reply.get_future().get();
}

}  // namespace kelvane::testing
