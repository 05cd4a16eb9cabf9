/*
 * Packs the calendar date and time of day of a Boost ptime into the bytes of a ttime_t, dropping
 * fractions of a second.
 */
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "framework/host_services.h"

ttime_t get_ttime(boost::posix_time::ptime t) {
    ttime_t out{};
    if (t.is_special()) return out;  // not-a-date-time and infinities have no calendar fields
    const auto date = t.date();
    const auto tod = t.time_of_day();
    const unsigned year = static_cast<unsigned>(date.year());
    // The year goes low byte first: 2024 is 0x07E8, so byte 0 gets 0xE8 and byte 1 gets 0x07.
    out.bytes[0] = static_cast<uint8_t>(year & 0xFFu);
    out.bytes[1] = static_cast<uint8_t>((year >> 8) & 0xFFu);
    out.bytes[2] = static_cast<uint8_t>(date.month().as_number());
    out.bytes[3] = static_cast<uint8_t>(date.day().as_number());
    out.bytes[4] = static_cast<uint8_t>(tod.hours());
    out.bytes[5] = static_cast<uint8_t>(tod.minutes());
    out.bytes[6] = static_cast<uint8_t>(tod.seconds());
    return out;
}
