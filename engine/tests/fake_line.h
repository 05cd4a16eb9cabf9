// A serial line in the test's hand: bytes come when the test says, in the
// pieces it says, and the port fails or refuses to open on request. Reads
// and writes complete on the io_context like a tty's.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <string>
#include <utility>

#include "engine/serial_line.h"

namespace jx3test {

class FakeLine : public jx3engine::SerialLine {
  public:
    explicit FakeLine(boost::asio::io_context& io) : io_(io) {}

    // --- the test's side
    // Bytes the UPS sent: one read takes them (up to 512), as they came.
    void Arrive(const std::string& bytes);
    // While held, what arrives stays in the port (Waiting) and no read
    // takes it: the loop has not come round to the port yet.
    void Hold(bool hold);
    // The armed read (or the next) ends with this error.
    void Fail(int error);
    // The next opening fails with `error` (*taken as given).
    void RefuseOpen(const std::string& error, bool taken);
    const std::string& sent() const { return sent_; }
    int opens() const { return opens_; }
    bool open() const { return open_; }
    std::size_t unread() const;
    bool parked_ever() const { return parked_ever_; }

    // --- the line
    std::string Open(const std::string& path, int baud, bool* taken) override;
    void Close() override;
    void Read(ReadHandler handler) override;
    void Write(const std::string& bytes, WriteHandler handler) override;
    std::size_t Waiting() override { return unread(); }
    void FlushInput() override { chunks_.clear(); }
    void Park() override;
    bool Unpark(std::string* error) override;
    bool parked() const override { return parked_; }

  private:
    void Deliver();
    void DeliverNow();

    boost::asio::io_context& io_;
    bool open_ = false;
    bool parked_ = false;
    bool parked_ever_ = false;
    bool hold_ = false;
    int opens_ = 0;
    int fail_ = 0;
    std::deque<std::pair<std::string, bool>> refusals_;
    std::deque<std::string> chunks_;
    ReadHandler read_;
    std::array<unsigned char, 512> buf_{};
    std::string sent_;
};

}  // namespace jx3test
