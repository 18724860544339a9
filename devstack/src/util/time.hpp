// Time values as devstack stores and shows them. Timestamps are kept in one
// fixed-width UTC form ("2024-05-01T08:02:00.000Z") so that text order is time
// order and equal instants compare equal whatever form the client wrote; they
// are shown the way the hosted database shows them ("...+00:00").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace devstack {

int64_t now_ms();

// ISO-8601 date-time (or plain date) → epoch milliseconds; nullopt when the
// text is not one. A time without a zone is UTC.
std::optional<int64_t> parse_iso_ms(std::string_view text);

// Epoch milliseconds → the stored form "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string stored_timestamp(int64_t ms);

// Stored form → the shown form "YYYY-MM-DDTHH:MM:SS[.mmm]+00:00".
std::string shown_timestamp(std::string_view stored);

// Offset in minutes of a workspace time-zone text such as "UTC+5:30" or
// "utc-0330"; zones given by name and empty texts count as UTC.
int tz_offset_minutes(std::string_view tz);

// Days since 1970-01-01 of a civil date, and back.
int64_t days_from_civil(int y, unsigned m, unsigned d);
void civil_from_days(int64_t days, int& y, unsigned& m, unsigned& d);
// 0 = Sunday ... 6 = Saturday.
int weekday_from_days(int64_t days);

// "YYYY-MM-DD" → days since the epoch.
std::optional<int64_t> parse_date_days(std::string_view text);
std::string format_date(int64_t days);

}  // namespace devstack
