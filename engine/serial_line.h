// The serial line as the rounds use it: open, read what came, write, see
// and drop what waits unread, and take the line off the loop's wait set
// while an answer trickles in. The rounds (rounds.h) know nothing of the
// device behind it, so they run as well on a fake line in the tests as on
// a tty.
#pragma once

#include <termios.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <string>

namespace jx3engine {

class SerialLine {
  public:
    // The bytes of one read stay the line's until the next read is armed;
    // the handler may change them (the plug-in takes them writable).
    using ReadHandler =
        std::function<void(const boost::system::error_code&, unsigned char*, std::size_t)>;
    using WriteHandler = std::function<void(const boost::system::error_code&)>;

    virtual ~SerialLine() = default;
    // Opens the port `path` raw at `baud`, for this host alone; "" when
    // done, else why not, with *taken when another program holds it.
    virtual std::string Open(const std::string& path, int baud, bool* taken) = 0;
    // Closes the port; the operations under way end with an error.
    virtual void Close() = 0;
    // One read: the handler gets whatever came as soon as anything is in.
    virtual void Read(ReadHandler handler) = 0;
    // What the port holds now, taken at once without waiting (the rest of
    // an answer that should be in): the bytes in *data, their count, 0 when
    // none came (or this line cannot tell; Read then waits for them).
    // -1 when the port failed, with the reason in *error.
    virtual long ReadNow(unsigned char** /*data*/, boost::system::error_code* /*error*/) {
        return 0;
    }
    // Writes all of `bytes`; the handler may run before Write returns.
    virtual void Write(const std::string& bytes, WriteHandler handler) = 0;
    // Bytes the port holds that no read has taken yet.
    virtual std::size_t Waiting() = 0;
    // Drops what the port holds unread.
    virtual void FlushInput() = 0;
    // Takes the port off the loop's wait set (no read armed, no write under
    // way) until Unpark; what comes meanwhile waits in the port.
    virtual void Park() = 0;
    // Puts a parked port back; false (with the reason) when it cannot be.
    virtual bool Unpark(std::string* error) = 0;
    virtual bool parked() const = 0;
};

// A termios tty (or pseudo-terminal), 8N1, no flow control. Non-blocking
// from its opening on; the loop only tells when it is readable, and the
// line reads and writes it itself, so no call goes to switching modes or to
// a read that is sure to find nothing.
class TtyLine : public SerialLine {
  public:
    explicit TtyLine(boost::asio::io_context& io) : io_(io), port_(io) {}
    ~TtyLine() override { Close(); }
    TtyLine(const TtyLine&) = delete;
    TtyLine& operator=(const TtyLine&) = delete;

    std::string Open(const std::string& path, int baud, bool* taken) override;
    void Close() override;
    void Read(ReadHandler handler) override;
    long ReadNow(unsigned char** data, boost::system::error_code* error) override;
    void Write(const std::string& bytes, WriteHandler handler) override;
    std::size_t Waiting() override;
    void FlushInput() override;
    void Park() override;
    bool Unpark(std::string* error) override;
    bool parked() const override { return parked_fd_ >= 0; }

  private:
    int fd() { return parked_fd_ >= 0 ? parked_fd_ : port_.native_handle(); }
    void WriteRest(WriteHandler handler);

    boost::asio::io_context& io_;
    // Parked, the port's descriptor is taken off the loop's wait set and
    // kept here: a pseudo-terminal or tty wakes whoever waits on it for
    // every byte, readable or not.
    boost::asio::posix::stream_descriptor port_;
    int parked_fd_ = -1;
    std::array<unsigned char, 512> rbuf_{};
    std::string inflight_;  // what a write could not hand over at once
};

// Opens a serial port raw, 8N1, no flow control, at `baud`, for this host
// alone (serial_open.h); -1 with the reason in *error when it cannot be,
// and *taken when another program holds it.
int OpenSerial(const std::string& path, int baud, std::string* error, bool* taken);

// Bytes of the line as a reader of the log can see them: "\r", "\x0a".
std::string Printable(const std::string& bytes);

}  // namespace jx3engine
