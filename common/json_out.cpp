#include "common/json_out.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

#include "common/log.h"

namespace jx3common {

JsonOut::JsonOut(int fd, std::size_t queue_bytes) : fd_(fd), write_fd_(fd), limit_(queue_bytes) {}

// The waiter goes first, since closing its descriptor while the loop still watched it would leave
// it with a dead number. Lines still in buffer_ or queue_ are not written here: Flush or Finish
// has to come before.
JsonOut::~JsonOut() {
    if (waiter_) waiter_->release();  // the descriptor is not the waiter's to close
    waiter_.reset();
    if (own_fd_) ::close(write_fd_);
    if (restore_flags_ >= 0) ::fcntl(fd_, F_SETFL, restore_flags_);
}

// Call Flush first if Buffer was used: once attached, Write bypasses buffer_, so gathered lines
// would come out after newer ones.
void JsonOut::Attach(boost::asio::io_context& io) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        if (S_ISSOCK(st.st_mode)) {
            socket_ = true;  // send() takes MSG_DONTWAIT per call
        } else {
            // A pipe or terminal is opened again, non-blocking: the flag on
            // the descriptor we were given would reach the shell's terminal
            // and every other writer of the pipe.
            char path[64];
            std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd_);
            const int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd >= 0) {
                write_fd_ = fd;
                own_fd_ = true;
            } else {
                // Status flags belong to the open file, not to the descriptor, so other holders
                // see this change too. The old value is kept only when the flag was really added;
                // otherwise restore_flags_ stays -1 and the destructor leaves the flags alone.
                const int flags = ::fcntl(fd_, F_GETFL);
                if (flags >= 0 && (flags & O_NONBLOCK) == 0 &&
                    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0)
                    restore_flags_ = flags;
            }
        }
        // Regular files never make a writer wait for a reader; everything
        // else is waited for by the loop when it is full.
        waiter_ = std::make_unique<boost::asio::posix::stream_descriptor>(io);
        boost::system::error_code ec;
        waiter_->assign(write_fd_, ec);
        // Without a waiter, lines left by a full descriptor stay queued until the next Write or
        // Finish calls Pump.
        if (ec) waiter_.reset();
    }
    attached_ = true;
}

// Returns what the system call returns, with errno set on -1; it may write less than len.
// MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE.
long JsonOut::WriteSome(const char* data, std::size_t len) {
    if (socket_)
        return static_cast<long>(::send(write_fd_, data, len, MSG_DONTWAIT | MSG_NOSIGNAL));
    return static_cast<long>(::write(write_fd_, data, len));
}

bool JsonOut::WriteAll(const char* data, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
        const long n = WriteSome(data + done, len - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Needed even in blocking mode: a socket is sent to with MSG_DONTWAIT, and after
            // Finish write_fd_ may still be non-blocking. Waiting here avoids spinning on EAGAIN.
            pollfd p{write_fd_, POLLOUT, 0};
            ::poll(&p, 1, -1);
        } else {
            Fail(n < 0 ? errno : EIO);
            return false;
        }
    }
    return true;
}

void JsonOut::Buffer(std::size_t bytes) {
    buffer_limit_ = bytes;
    // The extra 1024 bytes leave room for the line that crosses the limit, so that it seldom makes
    // the string grow.
    buffer_.reserve(bytes + 1024);
}

bool JsonOut::Flush() {
    if (error_ != 0) return false;
    if (buffer_.empty()) return true;
    const bool ok = WriteAll(buffer_.data(), buffer_.size());
    // Emptied after a failure as well: error_ is set by then, so nothing would be tried again.
    buffer_.clear();
    return ok;
}

bool JsonOut::Write(const std::string& line) {
    if (error_ != 0) return false;
    if (!attached_) {
        if (buffer_limit_ > 0) {
            buffer_ += line;
            buffer_ += '\n';
            return buffer_.size() < buffer_limit_ || Flush();
        }
        const std::string text = line + "\n";
        return WriteAll(text.data(), text.size());
    }
    const std::size_t size = line.size() + 1;
    // The newline counts. With a limit of 65536 and 65000 bytes queued, a line of 600 makes 65601
    // and is dropped. A partly written head still counts in full until Pump removes it.
    if (queued_bytes_ + size > limit_) {
        if (dropped_ == 0)
            JX3_LOG_WARN(
                "standard output is not being read; dropping lines until it is (the "
                "database keeps every record)");
        ++dropped_;
        // A dropped line is not a failure: false is kept for output that has ended.
        return true;
    }
    queue_.push_back(line + "\n");
    queued_bytes_ += size;
    // While a wait is pending the descriptor is known to be full, and the handler will call Pump.
    if (!waiting_) Pump();
    return error_ == 0;
}

// Writes from the head of the queue until it is empty, the descriptor is full or output fails.
// head_done_ remembers how far a partial write got, so a line resumes in the middle and is neither
// repeated nor mixed with the next.
void JsonOut::Pump() {
    while (!queue_.empty() && error_ == 0) {
        const std::string& head = queue_.front();
        const long n = WriteSome(head.data() + head_done_, head.size() - head_done_);
        if (n > 0) {
            head_done_ += static_cast<std::size_t>(n);
            if (head_done_ == head.size()) {
                // Subtracted before pop_front, which destroys the string that head refers to.
                queued_bytes_ -= head.size();
                queue_.pop_front();
                head_done_ = 0;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waiter_ && !waiting_) {
                // Keeps at most one wait outstanding. The handler uses this even when cancelled,
                // so the object must still exist when it runs.
                waiting_ = true;
                waiter_->async_wait(boost::asio::posix::stream_descriptor::wait_write,
                                    [this](const boost::system::error_code& ec) {
                                        waiting_ = false;
                                        if (ec == boost::asio::error::operation_aborted) return;
                                        if (ec) {
                                            Fail(ec.value());
                                            return;
                                        }
                                        Pump();
                                    });
            }
            return;
        }
        Fail(n < 0 ? errno : EIO);
        return;
    }
    // The queue has caught up, so one line can sum up the whole gap.
    if (queue_.empty()) ReportDropped();
}

void JsonOut::Finish(double idle_s) {
    if (!attached_) return;
    if (waiter_) {
        // With the waiter gone, Pump returns on a full descriptor without asking the loop, and the
        // poll below does the waiting. waiting_ is cleared by hand because the loop may not run
        // the handler any more.
        waiter_->release();
        waiter_.reset();
    }
    waiting_ = false;
    const int idle_ms = static_cast<int>(std::lround(idle_s * 1000.0));
    while (error_ == 0) {
        Pump();
        if (queue_.empty() || error_ != 0) break;
        pollfd p{write_fd_, POLLOUT, 0};
        // The time starts anew in each round, so it limits a pause of the reader, not the whole
        // drain: with 2 s, a reader taking a little every second is waited for to the end.
        const int r = ::poll(&p, 1, idle_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;  // no progress within the time: the reader has stopped
    }
    if (!queue_.empty()) {
        // A head that was partly written counts as dropped too.
        dropped_ += queue_.size();
        queue_.clear();
        queued_bytes_ = 0;
        head_done_ = 0;
    }
    ReportDropped();
    attached_ = false;
}

// Only the first error is kept and reported. The state is settled before on_error runs, so the
// callback already sees error() set and an empty queue. Pump's reference to the head is dead after
// this, so Pump must return at once.
void JsonOut::Fail(int error) {
    if (error_ != 0) return;
    error_ = error;
    queue_.clear();
    queued_bytes_ = 0;
    head_done_ = 0;
    if (on_error) on_error(error);
}

void JsonOut::ReportDropped() {
    if (dropped_ == 0) return;
    JX3_LOG_WARN("standard output: " << dropped_ << (dropped_ == 1 ? " line" : " lines")
                                     << " dropped while it was not read");
    dropped_ = 0;
}

}  // namespace jx3common
