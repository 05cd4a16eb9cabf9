#include "engine/serial_line.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/tty_speed.h"
#include "engine/serial_open.h"

namespace jx3engine {

namespace asio = boost::asio;

int OpenSerial(const std::string& path, int baud, std::string* error, bool* taken) {
    const speed_t speed = jx3common::TtySpeed(baud);
    if (speed == B0) {
        *error = "unsupported baud rate " + std::to_string(baud);
        return -1;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        // EBUSY: another program took it with TIOCEXCL.
        *taken = e == EBUSY;
        *error = *taken ? PortInUse(path) : std::strerror(e);
        return -1;
    }
    *error = TakeExclusive(fd, path, taken);
    if (!error->empty()) {
        ::close(fd);
        return -1;
    }
    termios t{};
    if (::tcgetattr(fd, &t) != 0) {
        *error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    ::cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
        *error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string Printable(const std::string& bytes) {
    std::string out;
    // Unsigned, so that 0xFF compares as above 0x7F and prints as \xff.
    for (const unsigned char c : bytes) {
        if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string TtyLine::Open(const std::string& path, int baud, bool* taken) {
    std::string error;
    const int fd = OpenSerial(path, baud, &error, taken);
    if (fd < 0) return error;
    boost::system::error_code ec;
    port_.assign(fd, ec);
    // A failed assign leaves the descriptor with this function, so it is closed here.
    if (ec) {
        ::close(fd);
        return ec.message();
    }
    return "";
}

void TtyLine::Close() {
    boost::system::error_code ignored;
    port_.close(ignored);
    // port_ does not know a parked descriptor; the reset to -1 lets the destructor call Close
    // again.
    if (parked_fd_ >= 0) ::close(parked_fd_);
    parked_fd_ = -1;
}

// The loop says when the port is readable; the read is the line's own, of
// as much as the buffer holds. A wake with nothing to read (another reader
// was quicker, or a hang-up the read then tells) waits again.
void TtyLine::Read(ReadHandler handler) {
    port_.async_wait(asio::posix::descriptor_base::wait_read,
                     [this, handler = std::move(handler)](const boost::system::error_code& ec) {
                         if (ec) {
                             handler(ec, rbuf_.data(), 0);
                             return;
                         }
                         unsigned char* data = nullptr;
                         boost::system::error_code error;
                         const long n = ReadNow(&data, &error);
                         if (n == 0) {
                             Read(handler);
                             return;
                         }
                         handler(error, rbuf_.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
                     });
}

long TtyLine::ReadNow(unsigned char** data, boost::system::error_code* error) {
    *data = rbuf_.data();
    for (;;) {
        const ssize_t n = ::read(fd(), rbuf_.data(), rbuf_.size());
        if (n > 0) return static_cast<long>(n);
        if (n == 0) {
            *error = asio::error::eof;
            return -1;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        *error = boost::system::error_code(errno, boost::system::system_category());
        return -1;
    }
}

// A command is a few bytes, which a tty takes whole into its output
// buffer: one write, its handler at once. What it does not take goes out
// as the port can take it.
void TtyLine::Write(const std::string& bytes, WriteHandler handler) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            const boost::system::error_code ec(errno, boost::system::system_category());
            asio::post(io_, [handler = std::move(handler), ec] { handler(ec); });
            return;
        }
        break;
    }
    if (done == bytes.size()) {
        handler(boost::system::error_code());
        return;
    }
    inflight_.assign(bytes, done, std::string::npos);
    WriteRest(std::move(handler));
}

void TtyLine::WriteRest(WriteHandler handler) {
    if (parked_fd_ >= 0) {
        // Off the wait set (a port whose settings cannot change), nothing
        // tells when it can take more. Only an answer trickling in parks the
        // port, and no command goes out then; should one, the port must not
        // stall on it.
        asio::post(io_, [handler = std::move(handler)] { handler(asio::error::would_block); });
        return;
    }
    port_.async_wait(
        asio::posix::descriptor_base::wait_write,
        [this, handler = std::move(handler)](const boost::system::error_code& ec) {
            if (ec) {
                handler(ec);
                return;
            }
            const ssize_t n = ::write(fd(), inflight_.data(), inflight_.size());
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                handler(boost::system::error_code(errno, boost::system::system_category()));
                return;
            }
            if (n > 0) inflight_.erase(0, static_cast<std::size_t>(n));
            if (inflight_.empty()) {
                handler(boost::system::error_code());
                return;
            }
            WriteRest(handler);
        });
}

std::size_t TtyLine::Waiting() {
    int waiting = 0;
    if (::ioctl(fd(), FIONREAD, &waiting) != 0 || waiting < 0) return 0;
    return static_cast<std::size_t>(waiting);
}

void TtyLine::FlushInput() {
    ::tcflush(fd(), TCIFLUSH);
}

// Parked, the port is off the loop's wait set: a pseudo-terminal or tty
// wakes whoever waits on it for every byte it receives, whether it then
// reports itself readable or not (VMIN does not stop that: the loop is
// woken inside epoll_wait for each byte and sleeps again). Two epoll_ctl
// calls per answer instead of a wake-up per byte.
void TtyLine::Park() {
    if (parked()) return;
    parked_fd_ = port_.release();
}

bool TtyLine::Unpark(std::string* error) {
    if (parked_fd_ < 0) return true;
    const int fd = parked_fd_;
    // Cleared first, so a failed assign leaves the line closed, not parked on a closed descriptor.
    parked_fd_ = -1;
    boost::system::error_code ec;
    port_.assign(fd, ec);
    if (ec) {
        ::close(fd);
        *error = ec.message();
        return false;
    }
    return true;
}

}  // namespace jx3engine
