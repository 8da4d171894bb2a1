/*
 * Turns epoch milliseconds into UTC text by splitting them with floor division into days and
 * seconds of the day, then turning the day number into a date by integer arithmetic. time_text
 * formats through snprintf into a string; write_time_text places the digits itself in the caller's
 * buffer.
 */
#include "common/time_text.h"

#include <chrono>
#include <cstdio>

namespace kr {

namespace {
// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01 instead, so that a leap day is the last day of its year. Day 0 becomes
  // 719468, which is era 4 and doe 135080, then yoe 369 and doy 306.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March here: doy 306 gives mp 10, so d is 1 and m is 1, and the year moves on
  // from 1969 to 1970.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Division truncates toward zero, so an inexact negative quotient is lowered by one: -1 ms
  // becomes second -1, then day -1 with 86399 seconds of rest.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
}  // namespace

void write_time_text(int64_t ms, char* out) noexcept {
  int64_t secs = floor_div(ms, 1000);
  int64_t days = floor_div(secs, 86400);
  int64_t rest = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  auto digits = [&out](int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      out[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    out += width;
  };
  digits(y < 0 ? 0 : y > 9999 ? 9999 : y, 4);
  *out++ = '-';
  digits(m, 2);
  *out++ = '-';
  digits(d, 2);
  *out++ = ' ';
  digits(rest / 3600, 2);
  digits(rest / 60 % 60, 2);
  digits(rest % 60, 2);
  *out = 'Z';
}

std::string time_text(int64_t ms) {
  int64_t secs = floor_div(ms, 1000);
  int64_t days = floor_div(secs, 86400);
  int64_t rest = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld%02lld%02lldZ", static_cast<long long>(y), m, d,
                static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60));
  return buf;
}

int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace kr
