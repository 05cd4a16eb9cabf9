// A file read whole that a person wrote (the configuration, the settings):
// bounded in size, and only a regular file, so that a FIFO, a device or a
// huge file named by mistake is refused at once with the reason instead
// of hanging the start or filling its memory.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace jx3common {

struct FileTextError : std::runtime_error {
    using std::runtime_error::runtime_error;
    int error = 0;  // the errno of a failed open, else 0
};

inline constexpr std::size_t kMaxFileText = 4 * 1024 * 1024;

// The file's bytes, a UTF-8 byte order mark at its start turned to spaces
// (JSON's whitespace: the places of what follows are kept). Throws
// FileTextError with what() the reason: "cannot read: No such file or
// directory", "not a regular file but a FIFO", "larger than 4 MiB".
std::string ReadFileText(const std::string& path, std::size_t max = kMaxFileText);

}  // namespace jx3common
