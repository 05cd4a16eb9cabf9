// Free functions the host process supplies to every plug-in.
#pragma once

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>

#include "framework/zrn_api.h"

// The 7-byte time stamp of a record: year as a little-endian 16-bit number,
// then month, day, hour, minute and second. Kept as bytes so the layout is
// the same on every host byte order.
struct ttime_t {
    uint8_t bytes[7];
};
static_assert(sizeof(ttime_t) == 7, "time stamp is 7 bytes");
static_assert(alignof(ttime_t) == 1, "time stamp is byte aligned");

// Makes the stamp of a local time point (host side).
ZRN_API ttime_t get_ttime(boost::posix_time::ptime t);
