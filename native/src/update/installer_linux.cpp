#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/file_replace.hpp"
#include "update/dynamic_library.hpp"
#include "update/installer.hpp"

extern char** environ;

namespace kelvane::update {
namespace {

constexpr std::string_view kElfMagic =
    "\x7f"
    "ELF";
constexpr std::string_view kOleMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";  // MSI is an OLE compound file
constexpr std::string_view kZipMagic = "PK\x03\x04";
// An ar archive whose first member is the format's version file.
constexpr std::string_view kDebMagic = "!<arch>\ndebian-binary";

bool starts_with(std::string_view bytes, std::string_view magic) {
  return bytes.substr(0, magic.size()) == magic;
}

std::string system_error(const std::string& what, int error) { return what + ": " + std::strerror(error); }

constexpr const char* kInstallerName = "kelvane-tracker-setup";
constexpr const char* kFolderPrefix = "install-";

// The first bytes of a file, enough to tell its kind.
Result<std::string> head_of(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(system_error("could not read " + path.string(), errno));
  std::string head(32, '\0');  // the longest mark, a Debian package's, is 21 bytes
  ssize_t n;
  do {
    n = read(fd, head.data(), head.size());
  } while (n < 0 && errno == EINTR);
  const int error = errno;
  close(fd);
  if (n < 0) return make_error(system_error("could not read " + path.string(), error));
  head.resize(static_cast<std::size_t>(n));
  return head;
}

Status write_all(int fd, const char* data, std::size_t size, const std::filesystem::path& path) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return make_error(system_error("could not write " + path.string(), errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The libzip functions the archive reader calls. libzip (and the crypto
// library it pulls in) is loaded when an update archive is opened, not at
// exec, where it would only lengthen the tracker's start-up.
struct Zip {
  zip_t* (*open)(const char*, int, int*);
  void (*discard)(zip_t*);
  zip_int64_t (*get_num_entries)(zip_t*, zip_flags_t);
  int (*stat_index)(zip_t*, zip_uint64_t, zip_flags_t, zip_stat_t*);
  zip_file_t* (*fopen_index)(zip_t*, zip_uint64_t, zip_flags_t);
  zip_int64_t (*fread)(zip_file_t*, void*, zip_uint64_t);
  int (*fclose)(zip_file_t*);
  const char* (*strerror)(zip_t*);
  const char* (*file_strerror)(zip_file_t*);
  void (*error_init_with_code)(zip_error_t*, int);
  const char* (*error_strerror)(zip_error_t*);
  void (*error_fini)(zip_error_t*);
};

// Loads libzip (soname libzip.so.4) once for the process; the error says why
// it could not be loaded.
Result<const Zip*> load_zip() {
  static std::once_flag once;
  static Zip zip{};
  static std::string error;
  std::call_once(once, [] {
    constexpr std::string_view kWhat = "the archive library (libzip)";
    auto loaded = load_library("libzip.so.4", kWhat);
    if (!loaded) {
      error = loaded.error();
      return;
    }
    void* library = *loaded;
    const bool complete =
        bind(library, "zip_open", zip.open) && bind(library, "zip_discard", zip.discard) &&
        bind(library, "zip_get_num_entries", zip.get_num_entries) &&
        bind(library, "zip_stat_index", zip.stat_index) && bind(library, "zip_fopen_index", zip.fopen_index) &&
        bind(library, "zip_fread", zip.fread) && bind(library, "zip_fclose", zip.fclose) &&
        bind(library, "zip_strerror", zip.strerror) && bind(library, "zip_file_strerror", zip.file_strerror) &&
        bind(library, "zip_error_init_with_code", zip.error_init_with_code) &&
        bind(library, "zip_error_strerror", zip.error_strerror) && bind(library, "zip_error_fini", zip.error_fini);
    if (!complete) {
      error = missing_function_message(kWhat);
      zip.open = nullptr;
    }
  });
  if (zip.open == nullptr) return make_error(error);
  return &zip;
}

// Copies the open zip entry into a new executable file at `out`, in pieces.
Status extract_to(const Zip& z, zip_file_t* file, const std::filesystem::path& out) {
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (fd < 0) return make_error(system_error("could not create " + out.string(), errno));
  std::vector<char> buffer(1 << 16);
  Status status;
  for (;;) {
    const zip_int64_t n = z.fread(file, buffer.data(), buffer.size());
    if (n < 0) {
      status = make_error(std::string("could not read the update archive: ") + z.file_strerror(file));
      break;
    }
    if (n == 0) break;
    status = write_all(fd, buffer.data(), static_cast<std::size_t>(n), out);
    if (!status) break;
  }
  if (close(fd) != 0 && status) status = make_error(system_error("could not write " + out.string(), errno));
  return status;
}

// Extracts the first entry of the archive that is an installer this platform
// runs into `out`.
Status installer_from_zip(const std::filesystem::path& archive, const std::filesystem::path& out) {
  auto loaded = load_zip();
  if (!loaded) return std::move(loaded).take_error();
  const Zip& z = **loaded;
  int code = 0;
  zip_t* raw = z.open(archive.c_str(), ZIP_RDONLY, &code);
  if (raw == nullptr) {
    zip_error_t error;
    z.error_init_with_code(&error, code);
    std::string message = z.error_strerror(&error);
    z.error_fini(&error);
    return make_error("could not read the update archive: " + message);
  }
  std::unique_ptr<zip_t, void (*)(zip_t*)> zip(raw, z.discard);

  bool saw_msi = false;
  zip_int64_t count = z.get_num_entries(zip.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    if (z.stat_index(zip.get(), i, 0, &stat) != 0) continue;
    if ((stat.valid & ZIP_STAT_SIZE) == 0 ||
        (stat.name != nullptr && std::string_view(stat.name).ends_with("/"))) {
      continue;  // a folder
    }
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(z.fopen_index(zip.get(), i, 0), z.fclose);
    if (!file)
      return make_error(std::string("could not read the update archive: ") + z.strerror(zip.get()));
    char head[16];
    const zip_int64_t n = z.fread(file.get(), head, sizeof head);
    if (n < 0) {
      return make_error(std::string("could not read the update archive: ") + z.file_strerror(file.get()));
    }
    const PayloadKind kind = payload_kind(std::string_view(head, static_cast<std::size_t>(n)));
    if (kind == PayloadKind::Executable || kind == PayloadKind::Script) {
      // Start again from the entry's beginning for the copy.
      file.reset(z.fopen_index(zip.get(), i, 0));
      if (!file)
        return make_error(std::string("could not read the update archive: ") + z.strerror(zip.get()));
      return extract_to(z, file.get(), out);
    }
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
  if (starts_with(bytes, kDebMagic)) return PayloadKind::DebianPackage;
  return PayloadKind::Unknown;
}

InstallKind install_kind_of(const std::filesystem::path& executable) {
  const std::filesystem::path marker =
      executable.parent_path().parent_path() / "share/kelvane-tracker/installed-from";
  std::ifstream in(marker);
  std::string word;
  if (in && std::getline(in, word) && word == kDebianPackageKind) return InstallKind::DebianPackage;
  return InstallKind::HomeFolder;
}

std::filesystem::path running_executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

Result<std::filesystem::path> prepare_package(const std::filesystem::path& download,
                                              std::string_view version) {
  auto head = head_of(download);
  if (!head) return std::move(head).take_error();
  if (payload_kind(*head) != PayloadKind::DebianPackage) {
    return make_error(
        "the update is not a Debian package; this copy was installed from one and takes no other");
  }
  const std::filesystem::path package =
      download.parent_path() / ("kelvane-tracker_" + std::string(version) + ".deb");
  // It stays private to the member: the software installer runs as the
  // member and hands the file to the package manager itself.
  if (rename(download.c_str(), package.c_str()) != 0)
    return make_error(system_error("could not prepare " + package.string(), errno));
  return package;
}

Status open_with_system_installer(const std::filesystem::path& package) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(package.c_str(), nullptr, &error);
  if (uri != nullptr) {
    g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
  }
  if (error == nullptr) return {};
  std::string message = "could not open the update with the system's software installer: ";
  message += error->message;
  g_error_free(error);
  return make_error(message);
}

Result<std::filesystem::path> make_install_folder(const std::filesystem::path& downloads) {
  if (Status made = ensure_private_dir(downloads); !made) return std::move(made).take_error();
  std::string folder = (downloads / (std::string(kFolderPrefix) + "XXXXXX")).string();
  if (mkdtemp(folder.data()) == nullptr) return make_error(system_error("could not create " + folder, errno));
  return std::filesystem::path(folder);
}

Result<std::filesystem::path> prepare_installer(const std::filesystem::path& download) {
  auto head = head_of(download);
  if (!head) return std::move(head).take_error();
  const std::filesystem::path installer = download.parent_path() / kInstallerName;
  switch (payload_kind(*head)) {
    case PayloadKind::Executable:
    case PayloadKind::Script:
      if (chmod(download.c_str(), 0700) != 0)
        return make_error(system_error("could not prepare " + download.string(), errno));
      if (rename(download.c_str(), installer.c_str()) != 0)
        return make_error(system_error("could not prepare " + installer.string(), errno));
      return installer;
    case PayloadKind::Zip:
      if (Status extracted = installer_from_zip(download, installer); !extracted)
        return std::move(extracted).take_error();
      std::filesystem::remove(download);
      return installer;
    case PayloadKind::Msi:
      return make_error("the update is an MSI package, which can only be installed on Windows");
    case PayloadKind::DebianPackage:
      return make_error("the update is a Debian package; this copy was not installed from one");
    case PayloadKind::Unknown:
      break;
  }
  return make_error("the update is not an installer this system can run");
}

void remove_old_install_folders(const std::filesystem::path& downloads, std::chrono::seconds age) {
  std::error_code ec;
  const auto now = std::filesystem::file_time_type::clock::now();
  std::filesystem::directory_iterator it(downloads, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (!it->path().filename().string().starts_with(kFolderPrefix)) continue;
    std::error_code time_error;
    const auto written = std::filesystem::last_write_time(it->path(), time_error);
    if (time_error || now - written < age) continue;
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

// The member's own regular file, opened read-only without following a link.
Result<UniqueFd> open_own_file(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return make_error("could not read " + file.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
    return make_error("the download " + file.string() + " is not a private file of this user's");
  return fd;
}

Result<UniqueFd> installer_descriptor(UniqueFd verified, const std::filesystem::path& installer) {
  struct stat checked {}, prepared {};
  ::fstat(verified.get(), &checked);
  if (::lstat(installer.c_str(), &prepared) == 0 && prepared.st_ino == checked.st_ino &&
      prepared.st_dev == checked.st_dev) {
    // The download itself, renamed: the verified descriptor, made executable.
    if (::fchmod(verified.get(), 0700) != 0)
      return make_error("could not prepare " + installer.string() + ": " + std::strerror(errno));
    return verified;
  }
  // Copied out of the verified archive into the private folder.
  return open_own_file(installer);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Status start_detached(int program, const std::filesystem::path& name, const std::vector<std::string>& args,
                      const std::filesystem::path& folder) {
  std::vector<std::string> argv_storage;
  argv_storage.push_back(name.string());
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with("TMPDIR=")) env_storage.emplace_back(*e);
  env_storage.push_back("TMPDIR=" + folder.string());
  std::vector<char*> envp;
  for (std::string& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Everything below is opened through the folder's own descriptor.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return make_error(system_error("could not open " + folder.string(), errno));
  UniqueFd log(::openat(dir.get(), "installer.log",
                        O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  struct stat st {};
  if (!log || ::fstat(log.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return make_error("could not open the installer's log in " + folder.string());
  ::fcntl(log.get(), F_SETFL, ::fcntl(log.get(), F_GETFL) & ~O_NONBLOCK);
  UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null) return make_error(system_error("could not open /dev/null", errno));

  // The child reports a failed exec through this pipe (closed on success).
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return make_error(system_error("could not start the installer", errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return make_error(system_error("could not start the installer " + name.string(), error));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGQUIT}) ::signal(sig, SIG_DFL);
    ::dup2(null.get(), STDIN_FILENO);
    ::dup2(log.get(), STDOUT_FILENO);
    ::dup2(log.get(), STDERR_FILENO);
    // The program stays open across the exec (a "#!" script is read by its
    // interpreter through /dev/fd); nothing else of the tracker (sockets,
    // its X connection, files) leaks into the installer.
    int fd = program;
    if (fd <= STDERR_FILENO || fd == report[1]) fd = ::fcntl(program, F_DUPFD, report[1] + 1);
    ::fcntl(fd, F_SETFD, 0);
    for (int other = STDERR_FILENO + 1; other < 1024; ++other)
      if (other != fd && other != report[1]) ::close(other);
    ::close_range(1024, ~0U, 0);
    ::fexecve(fd, argv.data(), envp.data());
    const int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof error)) {
    ::waitpid(pid, nullptr, 0);
    return make_error(system_error("could not start the installer " + name.string(), error));
  }
  // The installer runs on in its own session; it is not waited for.
  return {};
}

}  // namespace kelvane::update
