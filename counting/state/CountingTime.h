// The wall-clock times the counting states run on, read through the clock
// facade (ovk::clock), so that tests set them: the local time drives the
// midnight reset, the UTC time keys the history files.
//
//   state.maybeTimedResetAccumulatedCounts(localTimeNow());
//   state.updateHistory(utcTimeNow(), results);
#pragma once

#include <cstdint>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace scw {

// Local time to whole seconds, UTC to microseconds. std::runtime_error
// "could not convert calendar time to local time" (or "... to UTC time")
// when the conversion fails.
boost::posix_time::ptime localTimeNow();
boost::posix_time::ptime utcTimeNow();

// Unix seconds of a UTC time; negative infinity and not-a-date-time give 0,
// positive infinity the largest value.
std::int64_t unixSecondsOf(boost::posix_time::ptime utc);

// A date as the counts file names it: YYYYMMDD.
std::uint32_t dayNumberOf(boost::gregorian::date date);

}  // namespace scw
