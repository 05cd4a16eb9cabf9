// One program per port: a second host (or any program holding the port's
// lock) is refused at start with one line that names the holder, and the
// first host polls on undisturbed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

constexpr double kEnd = 60.0;

TEST(PortLock, ASecondHostOnAPortIsRefusedAndTheFirstPollsOn) {
    TempDir dir;
    Sim sim = StartSim({});
    Process first(HostArgs(
        {"--no-config", "--port", sim.port, "--interval", "0.2", "--db", dir / "first.db"}));
    ASSERT_TRUE(first.ReadLine(kEnd)) << first.Err();

    Process second(HostArgs({"--no-config", "--port", sim.port, "--interval", "0.2", "--rounds",
                             "1", "--db", dir / "second.db"}));
    EXPECT_EQ(second.Wait(kEnd), 2) << second.Err();
    const std::vector<std::string> errors = LinesWith(second.Err(), "jx3-host: error: ");
    ASSERT_EQ(errors.size(), 1u) << second.Err();
    // The holder by its pid and name (under an emulator, the emulator's).
    EXPECT_NE(errors[0].find(sim.port + ": the port is in use by another program (pid " +
                             std::to_string(first.pid()) + ", "),
              std::string::npos)
        << errors[0];
#ifndef JX3_UNDER_EMULATOR
    EXPECT_NE(errors[0].find(", jx3-host)"), std::string::npos) << errors[0];
#endif
    EXPECT_TRUE(RecordLines(second.OutLines()).empty());

    // The first one's rounds go on complete.
    const std::size_t before = RecordLines(first.OutLines()).size();
    while (RecordLines(first.OutLines()).size() < before + 3)
        ASSERT_TRUE(first.ReadLine(kEnd)) << first.Err();
    first.Kill(SIGTERM);
    EXPECT_EQ(first.Wait(kEnd), 0) << first.Err();
    EXPECT_EQ(LinesWith(first.Err(), "warning").size(), 0u) << first.Err();

    // Once it is gone the port is free again.
    Process third(HostArgs({"--no-config", "--port", sim.port, "--interval", "0.2", "--rounds", "1",
                            "--db", dir / "third.db"}));
    EXPECT_EQ(third.Wait(kEnd), 0) << third.Err();
}

// Any program's lock on the line counts, root's too (flock(1) here).
TEST(PortLock, ALockOfAnotherProgramIsRefused) {
    TempDir dir;
    Sim sim = StartSim({});
    Process holder(
        {"/usr/bin/flock", "--exclusive", sim.port, "/bin/sh", "-c", "echo locked; exec sleep 60"});
    ASSERT_EQ(holder.ReadLine(kEnd), std::optional<std::string>("locked")) << holder.Err();
    Process host(
        HostArgs({"--no-config", "--port", sim.port, "--rounds", "1", "--db", dir / "ups.db"}));
    EXPECT_EQ(host.Wait(kEnd), 2) << host.Err();
    EXPECT_NE(host.Err().find("the port is in use by another program"), std::string::npos)
        << host.Err();
    holder.Kill(SIGTERM);
}

// On a pty (no TIOCEXCL) a program that only has the line open, with no
// lock, is found by its descriptors and named; the host starts once it is
// gone.
TEST(PortLock, AnOpenerWithoutALockIsRefusedOnAPty) {
    TempDir dir;
    Sim sim = StartSim({});
    Process holder({"/bin/sh", "-c", "exec 3<>\"$0\"; echo open; exec sleep 60", sim.port});
    ASSERT_EQ(holder.ReadLine(kEnd), std::optional<std::string>("open")) << holder.Err();
    Process host(
        HostArgs({"--no-config", "--port", sim.port, "--rounds", "1", "--db", dir / "ups.db"}));
    EXPECT_EQ(host.Wait(kEnd), 2) << host.Err();
    EXPECT_NE(host.Err().find(sim.port + ": the port is in use by another program (pid " +
                              std::to_string(holder.pid()) + ", sleep); one program per port"),
              std::string::npos)
        << host.Err();
    EXPECT_TRUE(RecordLines(host.OutLines()).empty());
    holder.Kill(SIGTERM);
    holder.Wait(kEnd);
    Process again(
        HostArgs({"--no-config", "--port", sim.port, "--rounds", "1", "--db", dir / "ups.db"}));
    EXPECT_EQ(again.Wait(kEnd), 0) << again.Err();
    EXPECT_EQ(RecordLines(again.OutLines()).size(), 1u) << again.Err();
}

// Once polling, a port taken by another program is one more failure: it is
// said, tried again, and polled once it is free.
TEST(PortLock, ATakenPortWhileRunningIsTriedAgain) {
    TempDir dir;
    Sim sim = StartSim({});
    const std::string link = dir / "ups";  // there only later
    Process host(HostArgs({"--no-config", "--port", link, "--interval", "0.2", "--rounds", "1",
                           "--db", dir / "ups.db"}));
    ASSERT_TRUE(host.WaitForStderr("cannot open the port", kEnd)) << host.Err();
    Process holder({"/usr/bin/flock", "--exclusive", "--close", sim.port, "/bin/sh", "-c",
                    "echo locked; exec sleep 60"});
    ASSERT_EQ(holder.ReadLine(kEnd), std::optional<std::string>("locked")) << holder.Err();
    ASSERT_EQ(::symlink(sim.port.c_str(), link.c_str()), 0);
    ASSERT_TRUE(host.WaitForStderr(
        "the port is in use by another program (pid " + std::to_string(holder.pid()) + ", flock)",
        kEnd))
        << host.Err();
    holder.Kill(SIGTERM);
    EXPECT_EQ(host.Wait(kEnd), 0) << host.Err();
    EXPECT_EQ(RecordLines(host.OutLines()).size(), 1u) << host.Err();
}

}  // namespace
}  // namespace e2e
