/*
 * Turns the clock facade's time into Boost local and UTC times, and those into the plain numbers
 * that files and events carry.
 */
#include "counting/state/CountingTime.h"

#include <time.h>

#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/conversion.hpp>
#include <chrono>
#include <ctime>
#include <limits>
#include <stdexcept>

#include "ovk/sys/Clock.h"

namespace scw {

namespace pt = boost::posix_time;

pt::ptime localTimeNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(ovk::clock::systemNow());
  std::tm parts{};
  // The _r form fills the caller's own buffer, so threads converting at the same time do not share
  // a result.
  if (::localtime_r(&now, &parts) == nullptr) throw std::runtime_error("could not convert calendar time to local time");
  return pt::ptime_from_tm(parts);
}

pt::ptime utcTimeNow() {
  const auto now = ovk::clock::systemNow();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm parts{};
  if (::gmtime_r(&seconds, &parts) == nullptr) throw std::runtime_error("could not convert calendar time to UTC time");
  // The calendar parts hold whole seconds only, so the rest is measured against those same seconds
  // and added back: 5.25 s gives second 5 plus 250000 microseconds.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          now - std::chrono::system_clock::from_time_t(seconds))
                          .count();
  return pt::ptime_from_tm(parts) + pt::microseconds(micros);
}

std::int64_t unixSecondsOf(pt::ptime utc) {
  // Tested first, because is_special is true for positive infinity as well and would turn it into
  // 0.
  if (utc.is_pos_infinity()) return std::numeric_limits<std::int64_t>::max();
  if (utc.is_special()) return 0;
  // Dividing by the tick rate gives whole seconds whatever resolution Boost was built with.
  return (utc - pt::ptime(boost::gregorian::date(1970, 1, 1))).ticks() / pt::time_duration::ticks_per_second();
}

std::uint32_t dayNumberOf(boost::gregorian::date date) {
  const auto ymd = date.year_month_day();
  // Year 2024, month 3, day 7 gives 20240000 + 300 + 7 = 20240307, so later days compare as larger
  // numbers.
  return static_cast<std::uint32_t>(ymd.year) * 10000 + ymd.month.as_number() * 100 + ymd.day.as_number();
}

}  // namespace scw
