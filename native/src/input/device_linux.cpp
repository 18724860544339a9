// Where the computer's name comes from on Linux: the process environment and
// the `hostname` command.
#include <glib.h>

#include <cstdlib>

#include "input/device.hpp"

namespace kelvane::input {

namespace {

std::optional<std::string> read_environment(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Runs `hostname` found on PATH, no shell involved, standard input and error
// pointed at /dev/null.
std::optional<std::string> run_hostname() {
  gchar* argv[] = {const_cast<gchar*>("hostname"), nullptr};
  gchar* out = nullptr;
  GError* error = nullptr;
  gboolean ran = g_spawn_sync(nullptr, argv, nullptr,
                              static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                              nullptr, nullptr, &out, nullptr, nullptr, &error);
  if (!ran) {
    g_clear_error(&error);
    return std::nullopt;
  }
  std::optional<std::string> result;
  if (out != nullptr) result = std::string(out);
  g_free(out);
  return result;
}

}  // namespace

NameSources system_name_sources() { return NameSources{read_environment, run_hostname}; }

}  // namespace kelvane::input
