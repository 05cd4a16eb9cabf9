// Standard output for the JSON lines. A polling host writes it from its
// event loop without ever blocking: lines wait in a bounded queue while the
// reader is slow, and are dropped (and counted) when it stops reading. The
// database holds every record whatever happens to the lines.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace jx3common {

class JsonOut {
  public:
    // About fifty record lines: a reader that falls further behind than that
    // has stopped, and the lines it missed are in the database.
    static constexpr std::size_t kQueueBytes = 64 * 1024;

    explicit JsonOut(int fd, std::size_t queue_bytes = kQueueBytes);
    ~JsonOut();
    JsonOut(const JsonOut&) = delete;
    JsonOut& operator=(const JsonOut&) = delete;

    // From now on lines are written from `io`'s loop as the descriptor takes
    // them. Until then (and for `history`) Write blocks until a line is out.
    void Attach(boost::asio::io_context& io);
    // Writes what is still queued, as long as the reader keeps taking it:
    // gives up after `idle_s` seconds without progress. Then lets go of the
    // loop (before it is destroyed); Write blocks again.
    void Finish(double idle_s);

    // Queues one line, a newline added. False once output has failed.
    bool Write(const std::string& line);
    // Before Attach (a command printing many lines): lines are gathered and
    // written `bytes` at a time rather than one write each; Flush writes
    // the rest. False once output has failed.
    void Buffer(std::size_t bytes);
    bool Flush();

    // The errno that ended output (EPIPE, ENOSPC, ...), 0 while it works.
    int error() const { return error_; }
    // Called once, on the loop, when output fails.
    std::function<void(int error)> on_error;

  private:
    void Pump();
    void Fail(int error);
    void ReportDropped();
    long WriteSome(const char* data, std::size_t len);
    bool WriteAll(const char* data, std::size_t len);

    int fd_;        // as given; never closed here
    int write_fd_;  // what is written to: fd_ or a non-blocking reopening of it
    bool own_fd_ = false;
    bool socket_ = false;
    bool attached_ = false;
    int restore_flags_ = -1;  // file status flags to put back, when changed
    std::size_t limit_;
    std::unique_ptr<boost::asio::posix::stream_descriptor> waiter_;
    bool waiting_ = false;
    std::deque<std::string> queue_;
    std::size_t queued_bytes_ = 0;
    std::size_t head_done_ = 0;  // bytes of queue_.front() already written
    uint64_t dropped_ = 0;       // since the last report
    int error_ = 0;
    std::string buffer_;  // Buffer's lines not yet written
    std::size_t buffer_limit_ = 0;
};

}  // namespace jx3common
