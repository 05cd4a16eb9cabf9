// Which login has its password checked next, for every server that asks
// for one of the host's users (the UPS network server, the web page). A
// check costs a crypt(3) on purpose and each server runs one at a time, so
// a stranger guessing passwords must get few checks and must not hold up
// the monitors. Per client address and user name given:
//  - after a few failed logins each further one makes the next check of
//    that user from there wait, twice as long each time up to a bound; the
//    count is forgotten a while after the last failure (a login that
//    succeeds does not clear it: a user who knows one password would
//    otherwise guess another's at full speed);
//  - one check runs at a time, and a bounded number wait: a login beyond
//    them is refused without a check;
// and of the checks that may run, the one with the fewest failures goes
// first (then the oldest). So a guesser at one user never holds up, nor
// locks out, another user logging in from the same address (monitors
// behind one NAT, or on the guesser's own host), and a monitor that logs
// in right is served ahead of any guessing.
//
// The user names an address gives are bounded; at the bound the one with
// the fewest failures makes room, so that naming many users does not wash
// out the count of the one being guessed at.
//
// No clock or socket of its own: the server drives it with the time.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace jx3auth {

struct LoginLimits {
    using Clock = std::chrono::steady_clock;
    std::size_t free_failures = 3;  // failures before the delays begin
    Clock::duration first_delay = std::chrono::seconds(1);
    Clock::duration max_delay = std::chrono::seconds(60);
    Clock::duration forget = std::chrono::minutes(15);
    std::size_t max_waiting = 4;  // checks waiting per address and user
    // Address and user pairs remembered; past it the one whose last
    // failure is oldest (and that has nothing waiting) is forgotten.
    std::size_t max_addresses = 4096;
    // User names remembered per address.
    std::size_t users_per_address = 16;
};

// The address a client's failures are counted by: an IPv4 address (also one
// mapped into IPv6), or an IPv6 /64 as "2001:db8:1:2::/64" (one site's
// network: its hosts may pick any address in it).
std::string GateKey(const boost::asio::ip::address& a);

class LoginGate {
  public:
    using Clock = std::chrono::steady_clock;
    using Limits = LoginLimits;

    explicit LoginGate(Limits limits = {}) : limits_(limits) {}

    // Queues a check of `user` for `address`; false (nothing queued) when
    // too many wait for that pair already.
    bool Enqueue(uint64_t ticket, const std::string& address, const std::string& user,
                 Clock::time_point now);
    // The ticket to check now, taken off the queue; nullopt when none may
    // run yet, and then `wake` (when given) is set to the earliest time one
    // may, or left empty when none waits.
    std::optional<uint64_t> Next(Clock::time_point now,
                                 std::optional<Clock::time_point>* wake = nullptr);
    // The check of a ticket Next gave ended.
    void Done(uint64_t ticket, bool ok, Clock::time_point now);
    // A waiting ticket whose client went away.
    void Cancel(uint64_t ticket);

    // The failures counted for `user` from `address` at `now`.
    std::size_t failures(const std::string& address, const std::string& user,
                         Clock::time_point now) const;
    // How long the next check of a pair with `failures` waits.
    Clock::duration DelayAfter(std::size_t failures) const;
    // Address and user pairs remembered.
    std::size_t addresses() const { return pairs_.size(); }

  private:
    using Key = std::pair<std::string, std::string>;  // address, user
    struct Waiting {
        uint64_t ticket;
        uint64_t order;
    };
    struct Pair {
        std::size_t failures = 0;
        Clock::time_point last_failure{};
        Clock::time_point not_before{};
        std::deque<Waiting> waiting;
        bool running = false;
        bool idle() const { return waiting.empty() && !running; }
    };
    using Map = std::map<Key, Pair>;
    void Forget(Pair& p, Clock::time_point now) const;
    void MakeRoom(const std::string& address);
    void Prune(Map::iterator it);

    Limits limits_;
    Map pairs_;
    std::map<uint64_t, Key> where_;  // ticket: its pair
    uint64_t order_ = 0;
};

}  // namespace jx3auth
