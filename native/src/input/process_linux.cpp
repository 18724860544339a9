// From a process to its application name on Linux: /proc/PID/exe, then the
// desktop entries that GIO knows (the XDG data folders), else the file name.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "input/foreground.hpp"
#include "kelvane/build_config.hpp"

namespace kelvane::input {

namespace {

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using OwnedGChars = std::unique_ptr<gchar, GFreeDeleter>;

std::string_view file_name_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> resolved_path(const char* path) {
  char buffer[PATH_MAX];
  if (realpath(path, buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

// How well a desktop entry's program names `executable`: 2 when it resolves
// to it, 1 when only the file names agree, 0 otherwise.
int program_match(const char* program, const std::string& executable) {
  if (program == nullptr || *program == '\0') return 0;
  std::optional<std::string> resolved;
  if (std::string_view(program).find('/') != std::string_view::npos) {
    resolved = resolved_path(program);
  } else if (OwnedGChars found{g_find_program_in_path(program)}) {
    resolved = resolved_path(found.get());
  }
  if (resolved && *resolved == executable) return 2;
  return file_name_of(program) == file_name_of(executable) ? 1 : 0;
}

// The program an Exec line starts: its first word, with the entry's quoting.
OwnedGChars exec_program(GDesktopAppInfo* info) {
  OwnedGChars exec{g_desktop_app_info_get_string(info, "Exec")};
  if (!exec) return nullptr;
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(exec.get(), nullptr, &argv, nullptr)) return nullptr;
  OwnedGChars program{g_strdup(argv[0])};
  g_strfreev(argv);
  return program;
}

}  // namespace

std::optional<std::string> desktop_entry_name(const std::string& executable) {
  GList* apps = g_app_info_get_all();
  int best_rank = 0;
  std::optional<std::string> best_name;
  for (GList* item = apps; item != nullptr; item = item->next) {
    if (!G_IS_DESKTOP_APP_INFO(item->data)) continue;
    auto* info = G_DESKTOP_APP_INFO(item->data);
    OwnedGChars program = exec_program(info);
    OwnedGChars try_exec{g_desktop_app_info_get_string(info, "TryExec")};
    int match = std::max(program_match(program.get(), executable), program_match(try_exec.get(), executable));
    if (match == 0) continue;
    int rank = match * 2 + (g_app_info_should_show(G_APP_INFO(info)) ? 1 : 0);
    const char* name = g_app_info_get_name(G_APP_INFO(info));
    if (rank > best_rank && name != nullptr && *name != '\0') {
      best_rank = rank;
      best_name = name;
    }
  }
  g_list_free_full(apps, g_object_unref);
  return best_name;
}

std::optional<std::string> process_executable(pid_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      std::string path(buffer.data(), static_cast<std::size_t>(n));
      // A program replaced on disk while it runs (an upgrade) still has a
      // name worth reporting.
      constexpr std::string_view kDeleted = " (deleted)";
      if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
      return path;
    }
    if (buffer.size() >= 1 << 16) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<std::string> process_application_name(pid_t pid) {
  if (pid == getpid()) return std::string(build::kProductName);
  std::optional<std::string> executable = process_executable(pid);
  if (!executable) return std::nullopt;
  // Another instance of this very program (a second launch) is us as well.
  if (std::optional<std::string> own = process_executable(getpid()); own && *own == *executable) {
    return std::string(build::kProductName);
  }
  if (std::optional<std::string> name = desktop_entry_name(*executable)) return name;
  return std::string(file_name_of(*executable));
}

}  // namespace kelvane::input
