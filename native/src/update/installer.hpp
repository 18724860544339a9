// Turning a verified download into a started installer (Linux).
//
// The download is recognised by its content, never by its name: an ELF
// executable or a "#!" script (our self-extracting installer), a zip archive
// holding one, a Debian package, or an MSI package, which this platform
// cannot run. The download is streamed into a fresh private folder in the
// member's cache folder, made executable there and started in its own
// session, so it outlives the tracker that started it and then replaced
// itself.
//
// A copy installed from our Debian package belongs to the system's package
// manager: it is only ever updated by a newer package, which is handed to the
// desktop's handler for packages (its software installer) to install, never
// by a second copy in the home folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.hpp"

namespace kelvane::update {

// An open file descriptor, closed with the object.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The kind name of this platform's installer, as release manifests name it in
// their target keys ("linux-x86_64-makeself").
inline constexpr const char* kLinuxInstallerKind = "makeself";
inline constexpr const char* kDebianPackageKind = "deb";
// Windows (installer_win32.cpp): our NSIS setup executable.
inline constexpr const char* kWindowsInstallerKind = "nsis";

enum class PayloadKind { Executable, Script, Msi, Zip, DebianPackage, Unknown };

// How the running copy was installed, which decides how it is updated.
enum class InstallKind { HomeFolder, DebianPackage };

// The package marks its copy with a file of its own,
// {prefix}/share/kelvane-tracker/installed-from holding "deb", beside the
// program at {prefix}/bin. Anything else (no marker, another word) is a copy
// that updates itself.
InstallKind install_kind_of(const std::filesystem::path& executable);

// The running program's own file.
std::filesystem::path running_executable();

PayloadKind payload_kind(std::string_view bytes);

// A new private folder (0700) for one install, inside `downloads` (the
// member's cache folder: a system temporary folder may be mounted noexec).
Result<std::filesystem::path> make_install_folder(const std::filesystem::path& downloads);

// Turns the verified download at `download` into the executable installer
// beside it: the file itself, or the one installer inside a zip archive,
// copied out in pieces. MSI packages and anything else fail with a clear text.
Result<std::filesystem::path> prepare_installer(const std::filesystem::path& download);

// Names the verified download at `download` as the package of `version`
// beside it (handlers go by the name too). Anything but a Debian package
// fails: a packaged copy must not install anything else.
Result<std::filesystem::path> prepare_package(const std::filesystem::path& download,
                                              std::string_view version);

// Hands the package to the desktop's "open" handler for it (the software
// installer). Fails when no handler could be started.
Status open_with_system_installer(const std::filesystem::path& package);

// Removes install folders in `downloads` older than `age`: those of installs
// that were started (the installer has long finished with them) and those a
// crash left.
void remove_old_install_folders(const std::filesystem::path& downloads, std::chrono::seconds age);

// The member's own regular file, opened read-only without following a link
// (the download, before it is verified through this descriptor).
Result<UniqueFd> open_own_file(const std::filesystem::path& file);

// What starts the installer `prepare_installer` made: the verified
// descriptor itself when the installer is the download renamed (made
// executable), else the installer copied out of the verified archive,
// opened as the member's own file.
Result<UniqueFd> installer_descriptor(UniqueFd verified, const std::filesystem::path& installer);

// Starts the installer open as `program` (its verified descriptor; `name`
// is its file, for argv[0] and messages) with `args`, detached from this
// process: own session, standard input from /dev/null, output appended to
// "installer.log" in `folder`, opened there without following links or
// waiting on a FIFO, and TMPDIR set to `folder`, so what it unpacks stays
// in the member's private folder where no other user can get in the way.
// Fails only when the program could not be started at all.
Status start_detached(int program, const std::filesystem::path& name, const std::vector<std::string>& args,
                      const std::filesystem::path& folder);

}  // namespace kelvane::update
