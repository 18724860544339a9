// From a process to its application name: /proc, then the desktop entries
// GIO finds in the XDG data folders. The folders are a fixture made before
// GIO first reads them (it reads them once per process).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "input/foreground.hpp"

namespace fs = std::filesystem;
using namespace kelvane::input;

namespace {

fs::path g_root;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A runnable program (a copy of sleep) at `path`.
void make_program(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

void write_entry(const std::string& id, const std::string& body) {
  write_file(g_root / "share/applications" / id, "[Desktop Entry]\nType=Application\n" + body);
}

class DesktopFixture : public ::testing::Environment {
 public:
  void SetUp() override {
    g_root = fs::temp_directory_path() / ("kelvane-desktop-" + std::to_string(getpid()));
    fs::remove_all(g_root);
    const fs::path bin = g_root / "bin";
    for (const char* name :
         {"tool-a", "tool-b", "tool-e", "tool-f", "tool-g", "tool-h", "plain", "unnamed"}) {
      make_program(bin / name);
    }
    make_program(g_root / "lib/real-c");
    fs::create_symlink(g_root / "lib/real-c", bin / "link-c");
    make_program(g_root / "other/tool-e");  // same file name as bin/tool-e, another program
    make_program(g_root / "other/tool-h");
    make_program(g_root / "dir with space/tool q");

    const std::string root = g_root.string();
    write_entry("a.desktop", "Name=Tool A\nExec=" + root + "/bin/tool-a %U\n");
    write_entry("b.desktop", "Name=Tool B\nExec=tool-b --flag\n");
    write_entry("c.desktop", "Name=Tool C\nExec=link-c\n");
    write_entry("e.desktop", "Name=Tool E\nExec=tool-e\n");
    write_entry("f.desktop", "Name=Tool F\nExec=env FOO=1 tool-f\nTryExec=tool-f\n");
    write_entry("g-helper.desktop", "Name=Tool G Helper\nExec=tool-g --helper\nNoDisplay=true\n");
    write_entry("g.desktop", "Name=Tool G\nExec=tool-g\n");
    write_entry("h1.desktop", "Name=Elsewhere H\nExec=" + root + "/other/tool-h\n");
    write_entry("h2.desktop", "Name=Tool H\nExec=tool-h\n");
    write_entry("q.desktop", "Name=Quoted Tool\nExec=\"" + root + "/dir with space/tool q\" %f\n");
    write_entry("hidden.desktop", "Name=Hidden Plain\nExec=plain\nHidden=true\n");

    setenv("XDG_DATA_HOME", (g_root / "home").c_str(), 1);
    setenv("XDG_DATA_DIRS", (g_root / "share").c_str(), 1);
    setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    unsetenv("XDG_CURRENT_DESKTOP");
  }
  void TearDown() override { fs::remove_all(g_root); }
};

const auto* const g_fixture = ::testing::AddGlobalTestEnvironment(new DesktopFixture);

// A child process running `program` until the guard ends it.
class Child {
 public:
  explicit Child(const fs::path& program) {
    std::string path = program.string();
    char* argv[] = {path.data(), const_cast<char*>("30"), nullptr};
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    // Wait until the child runs the program, not the copy of us before exec.
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      if (process_executable(pid_) == fs::canonical(program).string()) break;
      usleep(5000);
    }
  }
  ~Child() { stop(); }
  pid_t pid() const { return pid_; }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace

TEST(DesktopEntryName, FindsTheEntryThatStartsTheExecutable) {
  const std::string root = g_root.string();
  struct Case {
    std::string executable;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {root + "/bin/tool-a", "Tool A"},                  // Exec by absolute path, with a field code
      {root + "/bin/tool-b", "Tool B"},                  // Exec found on PATH, with arguments
      {root + "/lib/real-c", "Tool C"},                  // Exec through a symbolic link
      {root + "/other/tool-e", "Tool E"},                // only the file name agrees
      {root + "/bin/tool-f", "Tool F"},                  // TryExec when Exec starts another program
      {root + "/bin/tool-g", "Tool G"},                  // a shown entry beats a hidden one
      {root + "/bin/tool-h", "Tool H"},                  // resolving to the program beats the file name
      {root + "/other/tool-h", "Elsewhere H"},           // ... both ways round
      {root + "/dir with space/tool q", "Quoted Tool"},  // a quoted Exec program
      {root + "/bin/plain", std::nullopt},               // Hidden=true entries do not exist
      {root + "/bin/unnamed", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktop_entry_name(c.executable), c.expected) << c.executable;
  }
}

TEST(ProcessApplicationName, NamesRunningProcessesByEntryThenFileName) {
  {
    Child child(g_root / "bin/tool-b");
    ASSERT_GT(child.pid(), 0);
    EXPECT_EQ(process_application_name(child.pid()), "Tool B");
  }
  {
    Child child(g_root / "bin/unnamed");
    ASSERT_GT(child.pid(), 0);
    EXPECT_EQ(process_application_name(child.pid()), "unnamed");
  }
  {
    // A program replaced on disk while it runs keeps its name.
    Child child(g_root / "bin/plain");
    ASSERT_GT(child.pid(), 0);
    fs::remove(g_root / "bin/plain");
    EXPECT_EQ(process_application_name(child.pid()), "plain");
  }
}

TEST(ProcessApplicationName, OurOwnProcessIsTheTracker) {
  EXPECT_EQ(process_application_name(getpid()), "Kelvane Tracker");
}

TEST(ProcessApplicationName, AGoneProcessHasNoName) {
  Child child(g_root / "bin/tool-a");
  ASSERT_GT(child.pid(), 0);
  pid_t pid = child.pid();
  child.stop();
  EXPECT_EQ(process_application_name(pid), std::nullopt);
  EXPECT_EQ(process_executable(pid), std::nullopt);
}
