// Whether the host is stopping, and the exit status it stops with: asked
// by every part before it acts on an event, set by whichever part must end
// the run (a signal, the rounds done, the plug-in or standard output failing).
#pragma once

#include <boost/asio/io_context.hpp>

namespace jx3engine {

class Stopper {
  public:
    explicit Stopper(boost::asio::io_context& io) : io_(io) {}
    Stopper(const Stopper&) = delete;
    Stopper& operator=(const Stopper&) = delete;

    // The first stop decides the status; the loop runs no more handlers.
    void Stop(int status) {
        if (stopping_) return;
        stopping_ = true;
        status_ = status;
        io_.stop();
    }
    // A failure that does not stop the run but decides its status.
    void Fail() { status_ = 1; }

    bool stopping() const { return stopping_; }
    int status() const { return status_; }

  private:
    boost::asio::io_context& io_;
    bool stopping_ = false;
    int status_ = 0;
};

}  // namespace jx3engine
