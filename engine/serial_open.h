// A serial port opened for this host alone, the way serial programs on
// Debian keep each other off a line: an flock(2) on the device (which a
// second program, root included, finds taken) and TIOCEXCL (which refuses
// any further open but root's). A pty, without TIOCEXCL, is refused while
// any other process has it open. A second program on the line would take
// half of every answer and both would lose rounds.
#pragma once

#include <string>

namespace jx3engine {

// Takes the port `path`, open on `fd`, for this process alone: its lock,
// then TIOCEXCL (on a pty, no other process with it open instead). "" when
// done; else why not, with *taken when another program holds it.
std::string TakeExclusive(int fd, const std::string& path, bool* taken);

// "the port is in use by another program (pid 1234, minicom); one program
// per port", for a port another program holds.
std::string PortInUse(const std::string& path);

// Who holds the port `path` (its lock, or an open descriptor among the
// processes this one may see): "pid 1234, minicom", or "" when that cannot
// be known.
std::string PortHolder(const std::string& path);

}  // namespace jx3engine
