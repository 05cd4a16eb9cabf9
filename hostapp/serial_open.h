// A serial port opened for this host alone, the way serial programs on
// Debian keep each other off a line: an flock(2) on the device (which a
// second program, root included, finds taken) and TIOCEXCL (which refuses
// any further open but root's). A second program on the line would take
// half of every answer and both would lose rounds.
#pragma once

#include <string>

namespace jx3host {

struct PortOpen {
    int fd = -1;         // open, non-blocking, raw 8 bits; -1 on failure
    bool taken = false;  // another program holds the port
    std::string error;   // on failure: why, for the log
};

// Opens `path` read-write without making it the controlling terminal, takes
// it exclusively and sets it raw (the line settings are the caller's).
PortOpen OpenSerialExclusive(const std::string& path);

// Who holds the port `path` (its lock, or an open descriptor among the
// processes this one may see): "pid 1234, minicom", or "" when that cannot
// be known.
std::string PortHolder(const std::string& path);

}  // namespace jx3host
