#include "util/time.hpp"

#include <chrono>
#include <cstdio>
#include <regex>

namespace devstack {
namespace {

constexpr int64_t kDayMs = 86'400'000;

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

unsigned days_in_month(int y, unsigned m) {
  using namespace std::chrono;
  return static_cast<unsigned>((year{y} / month{m} / last).day());
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t days_from_civil(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count();
}

void civil_from_days(int64_t days, int& y, unsigned& m, unsigned& d) {
  using namespace std::chrono;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  y = static_cast<int>(ymd.year());
  m = static_cast<unsigned>(ymd.month());
  d = static_cast<unsigned>(ymd.day());
}

int weekday_from_days(int64_t days) {
  using namespace std::chrono;
  return static_cast<int>(weekday{sys_days{std::chrono::days{days}}}.c_encoding());
}

std::optional<int64_t> parse_date_days(std::string_view s) {
  int y, mo, d;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || !digits(s, 8, 2, d)) return std::nullopt;
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > days_in_month(y, mo)) {
    return std::nullopt;
  }
  return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
}

std::string format_date(int64_t days) {
  int y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", y, m, d);
  return buf;
}

std::optional<int64_t> parse_iso_ms(std::string_view s) {
  auto date = parse_date_days(s.substr(0, 10));
  if (!date) return std::nullopt;
  int64_t ms = *date * kDayMs;
  if (s.size() == 10) return ms;
  size_t p = 10;
  if (s[p] != 'T' && s[p] != 't' && s[p] != ' ') return std::nullopt;
  ++p;
  int hh, mm, ss = 0;
  if (!digits(s, p, 2, hh) || p + 2 >= s.size() || s[p + 2] != ':' || !digits(s, p + 3, 2, mm)) {
    return std::nullopt;
  }
  p += 5;
  if (p < s.size() && s[p] == ':') {
    if (!digits(s, p + 1, 2, ss)) return std::nullopt;
    p += 3;
  }
  if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  int frac_ms = 0;
  if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
    ++p;
    size_t start = p;
    int scale = 100;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      frac_ms += (s[p] - '0') * scale;  // digits past milliseconds are dropped
      scale /= 10;
      ++p;
    }
    if (p == start) return std::nullopt;
  }
  ms += ((hh * 60 + mm) * 60 + ss) * 1000LL + frac_ms;
  if (p == s.size()) return ms;
  if ((s[p] == 'Z' || s[p] == 'z') && p + 1 == s.size()) return ms;
  if (s[p] != '+' && s[p] != '-') return std::nullopt;
  int sign = s[p] == '-' ? -1 : 1;
  int oh, om = 0;
  if (!digits(s, p + 1, 2, oh)) return std::nullopt;
  size_t q = p + 3;
  if (q < s.size()) {
    if (s[q] == ':') ++q;
    if (!digits(s, q, 2, om) || q + 2 != s.size()) return std::nullopt;
  }
  if (oh > 23 || om > 59) return std::nullopt;
  return ms - sign * (oh * 60 + om) * 60'000LL;
}

std::string stored_timestamp(int64_t ms) {
  int64_t days = floor_div(ms, kDayMs);
  int64_t in_day = ms - days * kDayMs;
  int y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", y, m, d,
                static_cast<int>(in_day / 3'600'000), static_cast<int>(in_day / 60'000 % 60),
                static_cast<int>(in_day / 1000 % 60), static_cast<int>(in_day % 1000));
  return buf;
}

std::string shown_timestamp(std::string_view stored) {
  if (stored.size() != 24) return std::string(stored);
  std::string out(stored.substr(0, 19));
  if (stored.substr(19, 4) != ".000") out += stored.substr(19, 4);
  return out + "+00:00";
}

int tz_offset_minutes(std::string_view tz) {
  // Same reading as the tracker's clock: "UTC", optional blanks, a sign, one
  // or two hour digits, then optionally ":" and exactly two minute digits.
  static const std::regex re(R"(utc\s*([+-])(\d{1,2})(?::?(\d{2}))?)", std::regex::icase);
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(tz.begin(), tz.end(), m, re)) return 0;
  int sign = m[1].str() == "-" ? -1 : 1;
  int hours = std::stoi(m[2].str());
  int minutes = m[3].matched ? std::stoi(m[3].str()) : 0;
  return sign * (hours * 60 + minutes);
}

}  // namespace devstack
