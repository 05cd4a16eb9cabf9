// The order and delays of password checks per client address, and the
// rate-limited lines about what clients did.
#include "auth/login_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/client_log.h"

namespace jx3auth {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = LoginGate::Clock;

const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);

// Runs the check of every ticket ready at `now`, each failing; returns how
// many ran.
int FailAllReady(LoginGate& g, Clock::time_point now) {
    int n = 0;
    while (const auto t = g.Next(now)) {
        g.Done(*t, false, now);
        ++n;
    }
    return n;
}

TEST(LoginGate, DelaysGrowAfterAFewFailuresAndAreForgotten) {
    LoginGate g;
    EXPECT_EQ(g.DelayAfter(0), Clock::duration::zero());
    EXPECT_EQ(g.DelayAfter(2), Clock::duration::zero());
    EXPECT_EQ(g.DelayAfter(3), seconds(1));
    EXPECT_EQ(g.DelayAfter(4), seconds(2));
    EXPECT_EQ(g.DelayAfter(6), seconds(8));
    EXPECT_EQ(g.DelayAfter(12), seconds(60));
    EXPECT_EQ(g.DelayAfter(100000), seconds(60));

    // One guesser: three checks at once, then each waits its delay.
    Clock::time_point now = t0;
    uint64_t ticket = 1;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(g.Enqueue(ticket++, "10.0.0.9", "mon", now));
        EXPECT_EQ(FailAllReady(g, now), 1) << "failure " << i << " was held back";
    }
    EXPECT_EQ(g.failures("10.0.0.9", "mon", now), 3u);
    ASSERT_TRUE(g.Enqueue(ticket++, "10.0.0.9", "mon", now));
    std::optional<Clock::time_point> wake;
    EXPECT_FALSE(g.Next(now, &wake));
    ASSERT_TRUE(wake);
    EXPECT_EQ(*wake, now + seconds(1));
    EXPECT_FALSE(g.Next(now + milliseconds(999)));
    now += seconds(1);
    EXPECT_EQ(FailAllReady(g, now), 1);
    ASSERT_TRUE(g.Enqueue(ticket++, "10.0.0.9", "mon", now));
    EXPECT_FALSE(g.Next(now + milliseconds(1999)));
    now += seconds(2);
    EXPECT_EQ(FailAllReady(g, now), 1);
    EXPECT_EQ(g.failures("10.0.0.9", "mon", now), 5u);

    // Another address is not held up by the guesser's delay.
    ASSERT_TRUE(g.Enqueue(ticket, "10.0.0.1", "mon", now));
    EXPECT_EQ(g.Next(now), ticket);
    g.Done(ticket++, true, now);

    // A success does not clear the count; fifteen quiet minutes do.
    ASSERT_TRUE(g.Enqueue(ticket, "10.0.0.9", "mon", now));
    now += seconds(4);
    EXPECT_EQ(g.Next(now), ticket);
    g.Done(ticket++, true, now);
    EXPECT_EQ(g.failures("10.0.0.9", "mon", now), 5u);
    now += std::chrono::minutes(15);
    EXPECT_EQ(g.failures("10.0.0.9", "mon", now), 0u);
    ASSERT_TRUE(g.Enqueue(ticket, "10.0.0.9", "mon", now));
    EXPECT_EQ(g.Next(now), ticket);
    g.Done(ticket, false, now);
    EXPECT_EQ(g.failures("10.0.0.9", "mon", now), 1u);
}

TEST(LoginGate, OneCheckPerAddressAndABoundOnThoseWaiting) {
    LoginGate g;
    for (uint64_t t = 1; t <= 4; ++t) EXPECT_TRUE(g.Enqueue(t, "a", "mon", t0));
    EXPECT_FALSE(g.Enqueue(5, "a", "mon", t0)) << "a fifth check waits for one address";
    EXPECT_TRUE(g.Enqueue(6, "b", "mon", t0)) << "the bound is per address";
    EXPECT_EQ(g.Next(t0), 1u);
    EXPECT_EQ(g.Next(t0), 6u) << "a second check of a ran beside its first";
    EXPECT_FALSE(g.Next(t0));
    EXPECT_TRUE(g.Enqueue(7, "a", "mon", t0)) << "one left the queue: room for one";
    g.Done(1, true, t0);
    EXPECT_EQ(g.Next(t0), 2u);

    // A waiting ticket taken back is not given; a running one is ended by Done only.
    g.Cancel(3);
    g.Cancel(2);  // running: no effect
    g.Done(2, true, t0);
    EXPECT_EQ(g.Next(t0), 4u);
    g.Done(4, true, t0);
    EXPECT_EQ(g.Next(t0), 7u);
    g.Done(7, true, t0);
    g.Done(6, true, t0);
    EXPECT_FALSE(g.Next(t0));
    EXPECT_EQ(g.addresses(), 0u) << "addresses without failures or checks are kept";
}

TEST(LoginGate, TheAddressWithFewerFailuresGoesFirst) {
    LoginGate g;
    uint64_t ticket = 1;
    // Two guessers with one and two failures, then a monitor's login.
    for (const auto& [address, fails] : {std::pair<const char*, int>{"g1", 1}, {"g2", 2}})
        for (int i = 0; i < fails; ++i) {
            ASSERT_TRUE(g.Enqueue(ticket, address, "mon", t0));
            ASSERT_EQ(g.Next(t0), ticket);
            g.Done(ticket++, false, t0);
        }
    const uint64_t g2 = ticket++, g1 = ticket++, monitor = ticket++;
    ASSERT_TRUE(g.Enqueue(g2, "g2", "mon", t0));
    ASSERT_TRUE(g.Enqueue(g1, "g1", "mon", t0));
    ASSERT_TRUE(g.Enqueue(monitor, "m", "mon", t0));
    EXPECT_EQ(g.Next(t0), monitor);
    EXPECT_EQ(g.Next(t0), g1);
    EXPECT_EQ(g.Next(t0), g2);
    // Equal counts: the oldest first.
    const uint64_t x = ticket++, y = ticket++;
    ASSERT_TRUE(g.Enqueue(x, "x", "mon", t0));
    ASSERT_TRUE(g.Enqueue(y, "y", "mon", t0));
    EXPECT_EQ(g.Next(t0), x);
}

TEST(LoginGate, AddressesRememberedAreBounded) {
    LoginLimits limits;
    limits.max_addresses = 8;
    LoginGate g(limits);
    uint64_t ticket = 1;
    for (int i = 0; i < 100; ++i) {
        const std::string a = "10.1.0." + std::to_string(i);
        ASSERT_TRUE(g.Enqueue(ticket, a, "mon", t0 + seconds(i)));
        ASSERT_EQ(g.Next(t0 + seconds(i)), ticket);
        g.Done(ticket++, false, t0 + seconds(i));
        EXPECT_LE(g.addresses(), 8u);
    }
    // The newest failures are the ones kept.
    EXPECT_EQ(g.failures("10.1.0.99", "mon", t0 + seconds(100)), 1u);
    EXPECT_EQ(g.failures("10.1.0.0", "mon", t0 + seconds(100)), 0u);
}

// Monitors behind one NAT, or on the guesser's own host: guessing at one
// user from an address neither locks out nor holds up another user from
// it, and naming many users washes out no count.
TEST(LoginGate, AGuesserAtOneUserLocksNoOtherUserOut) {
    LoginGate g;
    Clock::time_point now = t0;
    uint64_t ticket = 1;
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(g.Enqueue(ticket, "10.0.0.9", "admin", now));
        now += g.DelayAfter(g.failures("10.0.0.9", "admin", now));
        ASSERT_EQ(g.Next(now), ticket);
        g.Done(ticket++, false, now);
    }
    // The guesser's queue is full, and held back for its delay.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(g.Enqueue(ticket++, "10.0.0.9", "admin", now));
    EXPECT_FALSE(g.Enqueue(ticket++, "10.0.0.9", "admin", now));
    // The monitor's login from the same address: queued, and checked at once.
    const uint64_t monitor = ticket++;
    ASSERT_TRUE(g.Enqueue(monitor, "10.0.0.9", "monuser", now));
    EXPECT_EQ(g.Next(now), monitor);
    g.Done(monitor, true, now);
    // With the guesser's checks ready, a later monitor login still goes first.
    now += g.DelayAfter(g.failures("10.0.0.9", "admin", now));
    const uint64_t again = ticket++;
    ASSERT_TRUE(g.Enqueue(again, "10.0.0.9", "monuser", now));
    EXPECT_EQ(g.Next(now), again);
    g.Done(again, true, now);

    // A hundred other names tried from there: the address keeps a bounded
    // number, and the count of the user guessed at is kept.
    for (int i = 0; i < 100; ++i) {
        const std::string user = "name" + std::to_string(i);
        ASSERT_TRUE(g.Enqueue(ticket, "10.0.0.9", user, now));
        while (const auto t = g.Next(now)) {
            g.Done(*t, *t != ticket, now);
            if (*t == ticket) break;
        }
        ++ticket;
    }
    EXPECT_EQ(g.failures("10.0.0.9", "admin", now), 8u);
    EXPECT_LE(g.addresses(), LoginLimits{}.users_per_address + 4);
}

TEST(LoginGate, FailuresAreCountedByAddressOrIpv6Network) {
    using boost::asio::ip::make_address;
    const std::pair<const char*, const char*> cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::ffff:192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
    };
    for (const auto& [address, key] : cases) EXPECT_EQ(GateKey(make_address(address)), key);
}

TEST(ClientLog, FirstLineAtOnceThenCountedAndSummed) {
    std::vector<std::string> lines;
    ClientLog log(seconds(60), [&](const std::string& l) { lines.push_back(l); });
    Clock::time_point now = t0;
    for (int i = 0; i < 500; ++i) log.Note("limit", "limit reached", "closed at the limit", now);
    log.Note("login a", "failed login from a", "failed logins from a", now);
    EXPECT_EQ(lines, (std::vector<std::string>{"limit reached", "failed login from a"}));

    // Before the period ends nothing more; then one line with the count,
    // and a kind that stayed quiet is written at once when it comes again.
    auto next = log.Flush(now + seconds(59));
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, now + seconds(60));
    EXPECT_EQ(lines.size(), 2u);
    now += seconds(61);
    next = log.Flush(now);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "closed at the limit: 499 more in the last 61 s");
    ASSERT_TRUE(next) << "a kind that was summed goes on being summed for a period";
    log.Note("login a", "failed login from a", "failed logins from a", now);
    EXPECT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "failed login from a");

    // A flood that goes on: one summary per period.
    for (int p = 0; p < 3; ++p) {
        for (int i = 0; i < 10; ++i) log.Note("limit", "limit reached", "closed at the limit", now);
        now += seconds(60);
        log.Flush(now);
    }
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "closed at the limit: 10 more in the last 60 s"), 3);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "limit reached"), 1);

    // At the end what is held is written; then nothing is.
    log.Note("limit", "limit reached", "closed at the limit", now);
    log.FlushAll(now + seconds(5));
    EXPECT_EQ(lines.back(), "closed at the limit: 1 more in the last 5 s");
    EXPECT_EQ(log.kinds(), 0u);
    EXPECT_FALSE(log.Flush(now + std::chrono::hours(1)));
}

TEST(ClientLog, KindsAreBounded) {
    std::vector<std::string> lines;
    ClientLog log(seconds(60), [&](const std::string& l) { lines.push_back(l); });
    for (int i = 0; i < 5000; ++i) {
        const std::string a = std::to_string(i);
        log.Note("login " + a, "failed login from " + a, "failed logins from " + a, t0);
    }
    EXPECT_LE(log.kinds(), 257u);
    EXPECT_LE(lines.size(), 257u);
    log.FlushAll(t0 + seconds(1));
    EXPECT_NE(lines.back().find("more in the last"), std::string::npos) << lines.back();
}

TEST(ClientLog, ClientTextIsMadePrintable) {
    EXPECT_EQ(Printable("monuser"), "monuser");
    EXPECT_EQ(Printable(std::string("a\nb\0c\\\x7f\xff", 8)), "a\\x0Ab\\x00c\\x5C\\x7F\\xFF");
    EXPECT_EQ(Printable(std::string(100, 'u'), 64), std::string(64, 'u') + "...");
}

}  // namespace
}  // namespace jx3auth
