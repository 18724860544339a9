#include "input/idle_seconds.hpp"

#include <algorithm>
#include <utility>

namespace kelvane::input {

namespace {

std::int64_t second_of(std::int64_t ms) { return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000); }

}  // namespace

std::uint64_t IdleSeconds::count_seconds(std::int64_t first, std::int64_t last) {
  if (next_second_) first = std::max(first, *next_second_);
  if (last < first) return 0;
  next_second_ = last + 1;
  return static_cast<std::uint64_t>(last - first + 1);
}

std::uint64_t IdleSeconds::resumed(std::int64_t now_ms) {
  active_from_ = now_ms;
  from_arming_ = false;
  return count_seconds(second_of(now_ms), second_of(now_ms));
}

void IdleSeconds::armed(std::int64_t now_ms) {
  active_from_ = now_ms;
  from_arming_ = true;
  // The second the timer started in is not whole after it.
  const std::int64_t first_whole = second_of(now_ms + 999);
  next_second_ = next_second_ ? std::max(*next_second_, first_whole) : first_whole;
}

std::uint64_t IdleSeconds::idled(std::int64_t now_ms) {
  if (!active_from_) return 0;
  const std::int64_t from = *active_from_;
  active_from_.reset();
  // An idle about `timeout` after the timer started, the notice's own trip
  // included, says there was no input at all.
  if (std::exchange(from_arming_, false) && now_ms - from < kIdleTimeoutMs + kNoticeTripMs) return 0;
  const std::int64_t last_input = std::max(from, now_ms - kIdleTimeoutMs);
  return count_seconds(second_of(from), second_of(last_input));
}

// While the stretch goes on, input is certain up to `now - timeout` but not
// where exactly after it: only the seconds that end by then are whole.
std::uint64_t IdleSeconds::tick(std::int64_t now_ms) {
  if (!active_from_) return 0;
  return count_seconds(second_of(*active_from_), second_of(now_ms - kIdleTimeoutMs) - 1);
}

}  // namespace kelvane::input
