// The tty line on a real pseudo-terminal, the test holding its other end:
// what the UPS sends reaches a read whole and in order, a parked port keeps
// what came for the read after it, a command goes out whole even when the
// port cannot take it at once, and a hang-up or a close ends the read
// armed with an error, once.
#include "engine/serial_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using jx3engine::TtyLine;

// A pseudo-terminal whose far end is the test's: `path` is the end the
// line opens.
class Pty {
  public:
    Pty() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        const char* name = ::ptsname(master_);
        if (name != nullptr) path_ = name;
    }
    ~Pty() { Hang(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    const std::string& path() const { return path_; }
    void Send(const std::string& bytes) {
        ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // What the line wrote so far.
    std::string Take() {
        std::string got;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
    void Hang() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

  private:
    int master_ = -1;
    std::string path_;
};

struct Opened {
    boost::asio::io_context io;
    Pty pty;
    TtyLine line{io};

    Opened() {
        bool taken = false;
        EXPECT_FALSE(pty.path().empty());
        EXPECT_EQ(line.Open(pty.path(), 2400, &taken), "");
        EXPECT_FALSE(taken);
    }

    // Runs the loop until `done` or a second has passed.
    template <typename Done>
    void RunUntil(Done done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!done() && std::chrono::steady_clock::now() < until) {
            io.restart();
            io.run_for(std::chrono::milliseconds(10));
        }
    }
};

// Arms reads one after another, gathering what they got, until an error.
struct Reader {
    explicit Reader(TtyLine& l) : line(l) {}

    TtyLine& line;
    std::string got;
    int errors = 0;
    boost::system::error_code last_error;

    void Arm() {
        line.Read([this](const boost::system::error_code& ec, unsigned char* data, std::size_t n) {
            if (ec) {
                ++errors;
                last_error = ec;
                return;
            }
            EXPECT_GT(n, 0U) << "a read that got nothing was handed on";
            got.append(reinterpret_cast<const char*>(data), n);
            Arm();
        });
    }
};

TEST(TtyLine, AnswersReachTheReadsWholeAndInOrderAndCommandsGoOutWhole) {
    Opened o;
    Reader r(o.line);
    r.Arm();
    const std::string answers[] = {"(JXPWR JX350 V2.1 3/3 50 0.90 220 220\r", "(NAK\r",
                                   std::string(600, 'x') + "\r"};
    std::string sent;
    for (const std::string& a : answers) {
        bool written = false;
        o.line.Write("Q1\r", [&](const boost::system::error_code& ec) {
            EXPECT_FALSE(ec) << ec.message();
            written = true;
        });
        o.RunUntil([&] { return written; });
        ASSERT_TRUE(written);
        EXPECT_EQ(o.pty.Take(), "Q1\r");
        o.pty.Send(a);
        sent += a;
        o.RunUntil([&] { return r.got.size() >= sent.size(); });
    }
    EXPECT_EQ(r.got, sent);  // the 601 bytes in more than one read, nothing lost between
    EXPECT_EQ(r.errors, 0);
}

TEST(TtyLine, AParkedPortKeepsWhatCameForTheReadAfterIt) {
    Opened o;
    unsigned char* data = nullptr;
    boost::system::error_code ec;
    EXPECT_EQ(o.line.ReadNow(&data, &ec), 0) << "nothing came yet";
    EXPECT_FALSE(ec);

    o.line.Park();
    ASSERT_TRUE(o.line.parked());
    o.pty.Send("(221.5 221.5");
    // A loop that runs meanwhile takes nothing: the bytes stay in the port.
    o.RunUntil([&] { return o.line.Waiting() >= 12; });
    EXPECT_EQ(o.line.Waiting(), 12U);
    o.pty.Send(" 221.1\r");

    std::string error;
    ASSERT_TRUE(o.line.Unpark(&error)) << error;
    EXPECT_FALSE(o.line.parked());
    std::string got;
    for (int i = 0; i < 10 && got.size() < 19; ++i) {
        const long n = o.line.ReadNow(&data, &ec);
        ASSERT_GE(n, 0) << ec.message();
        got.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, "(221.5 221.5 221.1\r");
    EXPECT_EQ(o.line.ReadNow(&data, &ec), 0);

    // A read armed after the unpark waits for the next bytes.
    Reader r(o.line);
    r.Arm();
    o.pty.Send("(NAK\r");
    o.RunUntil([&] { return r.got.size() >= 5; });
    EXPECT_EQ(r.got, "(NAK\r");
}

// A pseudo-terminal wakes whoever waits on it for every byte it receives,
// readable or not: parked, the port must not be in the loop's wait, or a
// trickling answer wakes the loop once per byte. The bytes come a couple of
// milliseconds apart while the loop waits for a timer; what is counted is
// the times this thread was put to sleep and woken.
TEST(TtyLine, BytesTricklingIntoAParkedPortDoNotWakeTheLoop) {
#ifdef JX3_UNDER_EMULATOR
    GTEST_SKIP() << "an emulator's context switches are not the program's";
#endif
    Opened o;
    o.line.Park();
    ASSERT_TRUE(o.line.parked());
    constexpr int kBytes = 60;
    boost::asio::steady_timer done(o.io, std::chrono::milliseconds(kBytes * 2 + 100));
    done.async_wait([](const boost::system::error_code&) {});
    rusage before{};
    ASSERT_EQ(::getrusage(RUSAGE_THREAD, &before), 0);
    std::thread ups([&] {
        for (int i = 0; i < kBytes; ++i) {
            o.pty.Send("x");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    o.io.restart();
    o.io.run();
    rusage after{};
    ASSERT_EQ(::getrusage(RUSAGE_THREAD, &after), 0);
    ups.join();
    EXPECT_EQ(o.line.Waiting(), static_cast<std::size_t>(kBytes));
    // The timer's wake, and a few the scheduler may add; one per byte is the fault.
    EXPECT_LT(after.ru_nvcsw - before.ru_nvcsw, kBytes / 3);
}

// A host stopped while an answer trickled in leaves the line as it set it
// up (VMIN 1), not parked: the next program on it reads byte by byte.
TEST(TtyLine, AClosedParkedPortIsLeftAsItWasSetUp) {
    Opened o;
    o.line.Park();
    ASSERT_TRUE(o.line.parked());
    o.line.Close();
    EXPECT_FALSE(o.line.parked());
    const int fd = ::open(o.pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    ::close(fd);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST(TtyLine, FlushDropsWhatCameAndWaitingTellsIt) {
    Opened o;
    o.pty.Send("late bytes");
    o.RunUntil([&] { return o.line.Waiting() == 10; });
    EXPECT_EQ(o.line.Waiting(), 10U);
    o.line.FlushInput();
    EXPECT_EQ(o.line.Waiting(), 0U);
    unsigned char* data = nullptr;
    boost::system::error_code ec;
    EXPECT_EQ(o.line.ReadNow(&data, &ec), 0);
}

// A command longer than the port takes at once (the far end not reading)
// goes out whole, in order, once the far end reads; its handler runs once.
TEST(TtyLine, AWriteThePortCannotTakeAtOnceGoesOutWholeLater) {
    Opened o;
    std::string big;
    for (int i = 0; big.size() < 256 * 1024; ++i) big += std::to_string(i) + ",";
    int done = 0;
    o.line.Write(big, [&](const boost::system::error_code& ec) {
        EXPECT_FALSE(ec) << ec.message();
        ++done;
    });
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((done == 0 || got.size() < big.size()) && std::chrono::steady_clock::now() < until) {
        got += o.pty.Take();
        o.io.restart();
        o.io.run_for(std::chrono::milliseconds(2));
    }
    got += o.pty.Take();
    EXPECT_EQ(done, 1);
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big) << "the bytes came out of order or changed";
}

// The far end gone (an adapter unplugged, the simulator stopped): the
// armed read ends with an error once, and the loop does not spin on it.
TEST(TtyLine, AHangUpEndsTheArmedReadWithAnErrorOnce) {
    Opened o;
    Reader r(o.line);
    r.Arm();
    o.pty.Send("(12");
    o.RunUntil([&] { return r.got.size() >= 3; });
    o.pty.Hang();
    o.RunUntil([&] { return r.errors > 0; });
    EXPECT_EQ(r.errors, 1);
    EXPECT_TRUE(r.last_error) << "no error";
    EXPECT_EQ(r.got, "(12");
    o.io.restart();
    EXPECT_EQ(o.io.run_for(std::chrono::milliseconds(50)), 0U) << "handlers ran after the error";
}

TEST(TtyLine, ACloseEndsTheArmedReadAsAborted) {
    Opened o;
    Reader r(o.line);
    r.Arm();
    o.line.Close();
    o.RunUntil([&] { return r.errors > 0; });
    EXPECT_EQ(r.errors, 1);
    EXPECT_EQ(r.last_error, boost::asio::error::operation_aborted);
}

}  // namespace
