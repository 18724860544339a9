#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "update/installer.hpp"

extern char** environ;

namespace kelvane::update {
namespace {

constexpr std::string_view kElfMagic =
    "\x7f"
    "ELF";
constexpr std::string_view kOleMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";  // MSI is an OLE compound file
constexpr std::string_view kZipMagic = "PK\x03\x04";

bool starts_with(std::string_view bytes, std::string_view magic) {
  return bytes.substr(0, magic.size()) == magic;
}

std::string system_error(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// The first entry of the archive that is an installer this platform runs.
Result<std::string> installer_in_zip(const std::string& archive) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (source == nullptr) {
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return make_error("could not read the update archive: " + message);
  }
  zip_t* raw = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (raw == nullptr) {
    std::string message = zip_error_strerror(&error);
    zip_source_free(source);
    zip_error_fini(&error);
    return make_error("could not read the update archive: " + message);
  }
  zip_error_fini(&error);
  std::unique_ptr<zip_t, decltype(&zip_discard)> zip(raw, zip_discard);

  bool saw_msi = false;
  zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    if (zip_stat_index(zip.get(), i, 0, &stat) != 0) continue;
    if ((stat.valid & ZIP_STAT_SIZE) == 0 ||
        (stat.name != nullptr && std::string_view(stat.name).ends_with("/"))) {
      continue;  // a folder
    }
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(zip.get(), i, 0), zip_fclose);
    if (!file)
      return make_error(std::string("could not read the update archive: ") + zip_strerror(zip.get()));
    std::string bytes(stat.size, '\0');
    zip_int64_t read = zip_fread(file.get(), bytes.data(), stat.size);
    if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) {
      return make_error(std::string("could not read the update archive: ") + zip_file_strerror(file.get()));
    }
    PayloadKind kind = payload_kind(bytes);
    if (kind == PayloadKind::Executable || kind == PayloadKind::Script) return bytes;
    if (kind == PayloadKind::Msi) saw_msi = true;
  }
  if (saw_msi) return make_error("the update is an MSI package, which can only be installed on Windows");
  return make_error("the update archive holds no installer for this system");
}

}  // namespace

PayloadKind payload_kind(std::string_view bytes) {
  if (starts_with(bytes, kElfMagic)) return PayloadKind::Executable;
  if (starts_with(bytes, "#!")) return PayloadKind::Script;
  if (starts_with(bytes, kOleMagic)) return PayloadKind::Msi;
  if (starts_with(bytes, kZipMagic)) return PayloadKind::Zip;
  return PayloadKind::Unknown;
}

Result<std::string> installer_from_payload(std::string payload) {
  switch (payload_kind(payload)) {
    case PayloadKind::Executable:
    case PayloadKind::Script:
      return payload;
    case PayloadKind::Zip:
      return installer_in_zip(payload);
    case PayloadKind::Msi:
      return make_error("the update is an MSI package, which can only be installed on Windows");
    case PayloadKind::Unknown:
      break;
  }
  return make_error("the update is not an installer this system can run");
}

Result<std::filesystem::path> write_installer(std::string_view bytes) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string folder = (base / "kelvane-update-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) return make_error(system_error("could not create " + folder, errno));
  std::filesystem::path installer = std::filesystem::path(folder) / "kelvane-tracker-setup";

  int fd = open(installer.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (fd < 0) return make_error(system_error("could not create " + installer.string(), errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      close(fd);
      return make_error(system_error("could not write " + installer.string(), error));
    }
    done += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) return make_error(system_error("could not write " + installer.string(), errno));
  return installer;
}

Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& log) {
  std::vector<std::string> argv_storage;
  argv_storage.push_back(program.string());
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // Nothing of the tracker (sockets, X connection, files) leaks into the installer.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int error = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return make_error(system_error("could not start the installer " + program.string(), error));
  return {};
}

}  // namespace kelvane::update
