// The termios speed of a baud rate, for the host's ports and the
// simulator's.
#pragma once

#include <termios.h>

namespace jx3common {

// B2400 for 2400, ...; B0 for a rate this system does not set.
speed_t TtySpeed(int baud);

}  // namespace jx3common
