#include "rpc/calendar.hpp"

#include "util/time.hpp"

namespace devstack {
namespace {
constexpr int64_t kDayMs = 86'400'000;

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
}  // namespace

int64_t local_day_of(int64_t ms, int offset_minutes) {
  return floor_div(ms + offset_minutes * 60'000LL, kDayMs);
}

Span local_day(int64_t local_days, int offset_minutes) {
  int64_t start = local_days * kDayMs - offset_minutes * 60'000LL;
  return Span{start, start + kDayMs};
}

CalendarSpans spans_at(int64_t now_ms, int offset_minutes, int week_start) {
  if (week_start < 0 || week_start > 6) week_start = 1;
  int64_t today = local_day_of(now_ms, offset_minutes);
  int back = (weekday_from_days(today) - week_start + 7) % 7;
  int y;
  unsigned m, d;
  civil_from_days(today, y, m, d);
  int64_t month_first = days_from_civil(y, m, 1);
  int64_t next_month_first = m == 12 ? days_from_civil(y + 1, 1, 1) : days_from_civil(y, m + 1, 1);
  CalendarSpans s;
  s.day = local_day(today, offset_minutes);
  s.week = Span{local_day(today - back, offset_minutes).from_ms,
                local_day(today - back + 7, offset_minutes).from_ms};
  s.month = Span{local_day(month_first, offset_minutes).from_ms,
                 local_day(next_month_first, offset_minutes).from_ms};
  return s;
}

}  // namespace devstack
