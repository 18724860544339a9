// Day, week and month spans in a workspace's own time: where they begin and
// end as instants, for the totals a member sees.
#pragma once

#include <cstdint>
#include <string>

namespace devstack {

struct Span {
  int64_t from_ms, to_ms;  // [from, to)
};

struct CalendarSpans {
  Span day, week, month;
};

// `week_start` is 0 (Sunday) to 6 (Saturday); out-of-range values mean Monday.
CalendarSpans spans_at(int64_t now_ms, int offset_minutes, int week_start);

// The span of one local calendar day (days since the epoch, local).
Span local_day(int64_t local_days, int offset_minutes);
// The local calendar day an instant falls on.
int64_t local_day_of(int64_t ms, int offset_minutes);

}  // namespace devstack
