#include "common/file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace jx3common {

namespace {

const char* KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a file";
}

FileTextError Failed(const std::string& text, int error = 0) {
    FileTextError e(text);
    e.error = error;
    return e;
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string ReadFileText(const std::string& path, std::size_t max) {
    // Non-blocking: opening a FIFO would otherwise wait for a writer.
    Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (f.fd < 0) {
        const int error = errno;
        throw Failed(std::string("cannot read: ") + std::strerror(error), error);
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) throw Failed(std::string("cannot read: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        throw Failed(std::string("not a regular file but ") + KindOf(st.st_mode));
    const std::string limit = std::to_string(max / (1024 * 1024)) + " MiB";
    if (static_cast<uint64_t>(st.st_size) > max) throw Failed("larger than " + limit);
    std::string text;
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // A file that grows while read is read up to the bound, and one byte
    // more to tell.
    for (;;) {
        if (got == text.size()) {
            if (text.size() > max) throw Failed("larger than " + limit);
            text.resize(std::min(max + 1, text.size() + 4096));
        }
        const ssize_t n = ::read(f.fd, &text[got], text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failed(std::string("cannot read: ") + std::strerror(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.replace(0, 3, "   ");
    return text;
}

}  // namespace jx3common
