// Turning a verified download into a started installer on Windows. The
// download is recognised by its content: a setup executable (a PE file, our
// NSIS installer) is named setup.exe in a fresh folder of its own under the
// member's local application-data folder and started through the shell's
// "open" verb with a visible window, so that it outlives the tracker, which
// then ends for the installer to replace it.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <random>

#include "lib/file_replace.hpp"
#include "lib/win32_text.hpp"
#include "update/installer.hpp"

namespace kelvane::update {
namespace {

constexpr std::string_view kExeMagic = "MZ";
constexpr std::string_view kOleMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr std::string_view kZipMagic = "PK\x03\x04";
constexpr const wchar_t* kFolderPrefix = L"install-";

Result<std::string> head_of(const std::filesystem::path& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return make_error(win32::last_error("could not read", path.wstring()));
  char head[16];
  DWORD n = 0;
  const BOOL read = ReadFile(file, head, sizeof head, &n, nullptr);
  CloseHandle(file);
  if (!read) return make_error(win32::last_error("could not read", path.wstring()));
  return std::string(head, n);
}

// One command-line argument as CommandLineToArgvW and the C run-time read it.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') out.append(slashes * 2 + 1, L'\\');
    else out.append(slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace

PayloadKind payload_kind(std::string_view bytes) {
  if (bytes.starts_with(kExeMagic)) return PayloadKind::Executable;
  if (bytes.starts_with(kOleMagic)) return PayloadKind::Msi;
  if (bytes.starts_with(kZipMagic)) return PayloadKind::Zip;
  return PayloadKind::Unknown;
}

InstallKind install_kind_of(const std::filesystem::path&) { return InstallKind::HomeFolder; }

std::filesystem::path running_executable() {
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  if (n == 0 || n >= path.size()) return {};
  path.resize(n);
  return path;
}

Result<std::filesystem::path> make_install_folder(const std::filesystem::path& downloads) {
  if (Status made = ensure_private_dir(downloads); !made) return std::move(made).take_error();
  std::random_device random;
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::filesystem::path folder = downloads / (kFolderPrefix + std::to_wstring(random()));
    if (CreateDirectoryW(folder.c_str(), nullptr)) return folder;
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      return make_error(win32::last_error("could not create", folder.wstring()));
    }
  }
  return make_error("could not create an install folder in " + win32::path_text(downloads.wstring()));
}

Result<std::filesystem::path> prepare_installer(const std::filesystem::path& download) {
  auto head = head_of(download);
  if (!head) return std::move(head).take_error();
  const std::filesystem::path installer = download.parent_path() / L"setup.exe";
  switch (payload_kind(*head)) {
    case PayloadKind::Executable:
      if (!MoveFileExW(download.c_str(), installer.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return make_error(win32::last_error("could not prepare", installer.wstring()));
      }
      return installer;
    case PayloadKind::Msi:
      return make_error("the update is an MSI package; this build installs setup executables only");
    case PayloadKind::Zip:
      return make_error("the update is a zip archive; this build installs setup executables only");
    default:
      break;
  }
  return make_error("the update is not an installer this system can run");
}

Result<std::filesystem::path> prepare_package(const std::filesystem::path&, std::string_view) {
  return make_error("this copy was not installed from a package");
}

Status open_with_system_installer(const std::filesystem::path&) {
  return make_error("this copy was not installed from a package");
}

void remove_old_install_folders(const std::filesystem::path& downloads, std::chrono::seconds age) {
  std::error_code ec;
  const auto now = std::filesystem::file_time_type::clock::now();
  std::filesystem::directory_iterator it(downloads, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (!it->path().filename().wstring().starts_with(kFolderPrefix)) continue;
    std::error_code time_error;
    const auto written = std::filesystem::last_write_time(it->path(), time_error);
    if (time_error || now - written < age) continue;
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) _close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) _close(fd_);
}

namespace {

// Opens `file` for reading, not following a link, refusing anything but a
// plain file with one name; `share` says what others may do meanwhile.
Result<UniqueFd> open_plain_file(const std::filesystem::path& file, DWORD share) {
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return make_error(win32::last_error("could not read", file.wstring()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      info.nNumberOfLinks != 1) {
    CloseHandle(h);
    return make_error("the download " + win32::path_text(file.wstring()) + " is not a private file of this user's");
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return make_error("could not read " + win32::path_text(file.wstring()));
  }
  return UniqueFd(fd);
}

bool same_file(int a, int b) {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  return GetFileInformationByHandle(reinterpret_cast<HANDLE>(_get_osfhandle(a)), &x) &&
         GetFileInformationByHandle(reinterpret_cast<HANDLE>(_get_osfhandle(b)), &y) &&
         x.nFileIndexHigh == y.nFileIndexHigh && x.nFileIndexLow == y.nFileIndexLow &&
         // Both in one private folder, so on one volume; wine reports the
         // serial of some handles as 0.
         (x.dwVolumeSerialNumber == y.dwVolumeSerialNumber || x.dwVolumeSerialNumber == 0 ||
          y.dwVolumeSerialNumber == 0);
}

}  // namespace

// Nobody may write the download while it is verified; it may still be
// renamed (into setup.exe) by prepare_installer.
Result<UniqueFd> open_own_file(const std::filesystem::path& file) {
  return open_plain_file(file, FILE_SHARE_READ | FILE_SHARE_DELETE);
}

// Windows starts a program by name only. So the installer is opened again by
// its name sharing reading alone, which pins it: while this handle lives
// nobody can write, rename or delete it. Only when that file is the one the
// verified descriptor reads is it started (by that name).
Result<UniqueFd> installer_descriptor(UniqueFd verified, const std::filesystem::path& installer) {
  auto pinned = open_plain_file(installer, FILE_SHARE_READ);
  if (!pinned) return pinned;
  if (!same_file(verified.get(), pinned->get())) {
    return make_error("the installer " + win32::path_text(installer.wstring()) + " changed after it was verified");
  }
  return pinned;
}

// `program` stays open (pinned) while the shell starts `name`; the folder's
// log is the Linux installer's, a Windows setup keeps its own.
Status start_detached(int program, const std::filesystem::path& name, const std::vector<std::string>& args,
                      const std::filesystem::path& folder) {
  if (program < 0) return make_error("the installer is not open");
  std::wstring parameters;
  for (const std::string& arg : args) {
    if (!parameters.empty()) parameters += L' ';
    parameters += quoted(win32::widen(arg));
  }
  const std::wstring file = name.wstring();
  const std::wstring directory = folder.wstring();
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.c_str();
  info.lpDirectory = directory.c_str();
  info.nShow = SW_SHOWNORMAL;
  if (!ShellExecuteExW(&info)) return make_error(win32::last_error("could not start the installer", file));
  return {};
}

}  // namespace kelvane::update
