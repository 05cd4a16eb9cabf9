/*
 * Plays a serial port from memory, with the test queueing bytes, errors and refusals. Arriving
 * bytes, a new read, an error, or a change of hold or parking leads to Deliver, which posts
 * DeliverNow if an open, unparked port has an armed read and something to give it. Bytes may
 * therefore come before or after the read that takes them.
 */
#include "engine/tests/fake_line.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <cstring>

namespace jx3test {

namespace asio = boost::asio;

void FakeLine::Arrive(const std::string& bytes) {
    // No chunk outgrows buf_, so one read takes it whole: 600 bytes become 512 and 88.
    for (std::size_t at = 0; at < bytes.size(); at += buf_.size())
        chunks_.push_back(bytes.substr(at, buf_.size()));
    Deliver();
}

void FakeLine::Hold(bool hold) {
    hold_ = hold;
    Deliver();
}

void FakeLine::Fail(int error) {
    fail_ = error;
    Deliver();
}

void FakeLine::RefuseOpen(const std::string& error, bool taken) {
    refusals_.emplace_back(error, taken);
}

std::size_t FakeLine::unread() const {
    std::size_t n = 0;
    for (const std::string& c : chunks_) n += c.size();
    return n;
}

std::string FakeLine::Open(const std::string&, int, bool* taken) {
    ++opens_;
    if (!refusals_.empty()) {
        const auto [error, was_taken] = refusals_.front();
        refusals_.pop_front();
        *taken = was_taken;
        return error;
    }
    open_ = true;
    return "";
}

void FakeLine::Close() {
    open_ = false;
    parked_ = false;
    chunks_.clear();  // what the port held goes with it
    fail_ = 0;
    if (read_) {
        ReadHandler h = std::move(read_);
        read_ = nullptr;
        asio::post(io_,
                   [h = std::move(h), this] { h(asio::error::operation_aborted, buf_.data(), 0); });
    }
}

void FakeLine::Read(ReadHandler handler) {
    read_ = std::move(handler);
    Deliver();
}

void FakeLine::Write(const std::string& bytes, WriteHandler handler) {
    sent_ += bytes;
    asio::post(io_, [h = std::move(handler)] { h(boost::system::error_code()); });
}

void FakeLine::Park() {
    parked_ = true;
    parked_ever_ = true;
}

bool FakeLine::Unpark(std::string*) {
    parked_ = false;
    Deliver();
    return true;
}

// A read completes on the loop, as a tty's does, never inside the call
// that armed it.
void FakeLine::Deliver() {
    if (!read_ || !open_ || parked_) return;
    // An error gets through even while held or with nothing queued.
    if (fail_ == 0 && (hold_ || chunks_.empty())) return;
    asio::post(io_, [this] { DeliverNow(); });
}

void FakeLine::DeliverNow() {
    // The port may have closed or parked since the post, or an earlier post may have used up the
    // read.
    if (!read_ || !open_ || parked_) return;
    ReadHandler h;
    // The error goes ahead of queued chunks, which stay for later reads.
    if (fail_ != 0) {
        const int e = fail_;
        fail_ = 0;
        h = std::move(read_);
        read_ = nullptr;
        h(boost::system::error_code(e, boost::system::system_category()), buf_.data(), 0);
        return;
    }
    if (hold_ || chunks_.empty()) return;
    const std::string chunk = chunks_.front();
    chunks_.pop_front();
    std::memcpy(buf_.data(), chunk.data(), chunk.size());
    // Disarmed before the call, so that a read armed inside the handler is kept.
    h = std::move(read_);
    read_ = nullptr;
    h(boost::system::error_code(), buf_.data(), chunk.size());
}

}  // namespace jx3test
