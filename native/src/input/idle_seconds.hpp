// Seconds with input, from a desktop that only says "idle" and "active
// again". Idle notifications (ext-idle-notify-v1, org_kde_kwin_idle) fire
// after `timeout` without input and resume at the next input; they never say
// how much input there was. What they prove: input at the moment of each
// resume, input exactly `timeout` before each idle, and no gap as long as
// `timeout` in between. With a one-second timeout every whole second of the
// clock that lies inside such an active stretch therefore had input, and so
// have the seconds holding its ends. Those seconds, and only those, are
// counted: a lower bound of the seconds with input, never more.
//
// A new notification's timer starts when the desktop makes it: if it does not
// idle within `timeout`, input went on from then, although nothing says so.
// The time it was made therefore opens a stretch too, one that proves no
// input at its own moment (only the seconds after it count).
#pragma once

#include <cstdint>
#include <optional>

namespace kelvane::input {

inline constexpr std::int64_t kIdleTimeoutMs = 1000;
// How late a notice may reach the listener after the desktop sent it.
inline constexpr std::int64_t kNoticeTripMs = 250;

class IdleSeconds {
 public:
  // Each answers how many seconds are newly known to have had input. Times
  // are a monotonic clock in milliseconds, never going back.
  std::uint64_t resumed(std::int64_t now_ms);
  // The notification exists from `now_ms` on (answered by the desktop).
  void armed(std::int64_t now_ms);
  std::uint64_t idled(std::int64_t now_ms);
  // Called now and then while nothing happens: an active stretch that goes
  // on is counted up to what is certain so far, not only when it ends.
  std::uint64_t tick(std::int64_t now_ms);

 private:
  std::uint64_t count_seconds(std::int64_t first, std::int64_t last);

  // When the current active stretch began; none while idle or before the
  // first notification (the state at start is not known).
  std::optional<std::int64_t> active_from_;
  std::optional<std::int64_t> next_second_;  // the first second not yet counted
  bool from_arming_ = false;                 // the stretch opened with the notification
};

}  // namespace kelvane::input
