// Local times as the host stores them, "YYYY-MM-DD HH:MM:SS", read back and
// taken from the command line.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace jx3common {

// The local time zone read once, not on every conversion: with TZ unset,
// glibc looks at /etc/localtime again (a stat) in every mktime. Pinning
// sets TZ to that file when TZ is unset and the file is there, so the zone
// is read at the first conversion and kept; a TZ of the user's is left as
// it is. Called before any thread starts.
void PinLocalZone(const std::string& file = "/etc/localtime");
// Reads a pinned zone's file again (a reload: the zone may have changed).
void RereadLocalZone();

// Whether `text` is exactly "YYYY-MM-DD HH:MM:SS" of a date that exists.
bool IsLocalTimeText(const std::string& text);
// Seconds since the epoch of such a local time; nullopt when it is not one.
std::optional<std::time_t> LocalSecondsOf(const std::string& text);
// The local time text of a moment.
std::string LocalTimeTextOf(std::time_t secs);
// "2026-12-18T10:59:36+01:00": RFC 3339, the zone offset in force at that
// local time, for JSON and MQTT. A text that is not a local time text is
// given back as it is.
std::string Rfc3339OfLocalText(const std::string& local);
// The same text appended to `out`; with no allocation for a time in the
// hour whose offset was kept (a history of many rows).
void AppendRfc3339OfLocalText(std::string& out, std::string_view local);
// Seconds since the epoch of a time given on the command line: ISO 8601
// "YYYY-MM-DDTHH:MM:SS" (or a space for the "T"), local unless followed by
// "Z" or an offset "+HH:MM", "+HHMM", "+HH"; or whole seconds since the
// epoch. nullopt when it is none of these.
std::optional<std::time_t> TimeArgSeconds(const std::string& arg);
// The same as the local time text stored times compare with.
std::optional<std::string> TimeBound(const std::string& arg);
// "12 s", "5 min 3 s", "2 h 5 min", "6 d 3 h"; "-5 s" for a time ahead.
std::string AgeText(int64_t seconds);

}  // namespace jx3common
