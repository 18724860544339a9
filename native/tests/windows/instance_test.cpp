// The single-instance handover between two processes: a named mutex and
// WM_COPYDATA to the first launch's hidden message window. (The probes
// print through the C run-time in text mode: lines end in CR LF.)
#include <gtest/gtest.h>

#include "win_test_support.hpp"

namespace kelvane::app {
namespace {

using namespace wintest;

bool primary_listening() {
  return FindWindowExW(HWND_MESSAGE, nullptr, L"com.kelvane.tracker.test.instance", nullptr) != nullptr;
}

TEST(SingleInstance, ASecondLaunchHandsOverToTheFirstAndEnds) {
  Process first(bin_dir() / L"instance_probe.exe", {});
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(eventually(primary_listening)) << "the first launch never listened";

  const auto started = std::chrono::steady_clock::now();
  Process second(bin_dir() / L"instance_probe.exe", {});
  Outcome handed = second.finish(10'000);
  EXPECT_EQ(handed.exit_code, 0u);
  EXPECT_EQ(handed.out, "handed over\r\n");
  Outcome primary = first.finish(10'000);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(primary.exit_code, 0u);
  EXPECT_EQ(primary.out, "primary\r\nhandover\r\n");
  std::cout << "handover: second launch started to first launch's answer in " << took << " ms\n";

  // Once the first has ended, the next launch is the first again.
  Process third(bin_dir() / L"instance_probe.exe", {});
  ASSERT_TRUE(eventually(primary_listening));
  Process fourth(bin_dir() / L"instance_probe.exe", {});
  EXPECT_EQ(fourth.finish(10'000).out, "handed over\r\n");
  EXPECT_EQ(third.finish(10'000).out, "primary\r\nhandover\r\n");
}

}  // namespace
}  // namespace kelvane::app
