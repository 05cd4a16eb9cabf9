#include "auth/login_gate.h"

#include <algorithm>

#include "common/listen_address.h"

namespace jx3auth {

std::string GateKey(const boost::asio::ip::address& a) {
    return jx3common::ClientAddressKey(a);
}

LoginGate::Clock::duration LoginGate::DelayAfter(std::size_t failures) const {
    if (failures < limits_.free_failures) return Clock::duration::zero();
    Clock::duration d = limits_.first_delay;
    for (std::size_t n = limits_.free_failures; n < failures && d < limits_.max_delay; ++n) d *= 2;
    return std::min(d, limits_.max_delay);
}

void LoginGate::Forget(Pair& p, Clock::time_point now) const {
    if (p.failures > 0 && now - p.last_failure >= limits_.forget) p.failures = 0;
}

void LoginGate::MakeRoom(const std::string& address) {
    // Within the address: the user with the fewest failures (then the
    // oldest) goes, so the one guessed at keeps its count.
    const auto first = pairs_.lower_bound(Key{address, std::string()});
    std::size_t same = 0;
    auto weakest = pairs_.end();
    for (auto it = first; it != pairs_.end() && it->first.first == address; ++it) {
        ++same;
        const Pair& p = it->second;
        if (!p.idle()) continue;
        if (weakest == pairs_.end() || p.failures < weakest->second.failures ||
            (p.failures == weakest->second.failures &&
             p.last_failure < weakest->second.last_failure))
            weakest = it;
    }
    if (same >= limits_.users_per_address && weakest != pairs_.end()) pairs_.erase(weakest);
    if (pairs_.size() < limits_.max_addresses) return;
    auto oldest = pairs_.end();
    for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
        const Pair& p = it->second;
        if (!p.idle()) continue;
        if (oldest == pairs_.end() || p.last_failure < oldest->second.last_failure) oldest = it;
    }
    if (oldest != pairs_.end()) pairs_.erase(oldest);
}

void LoginGate::Prune(Map::iterator it) {
    if (it->second.failures == 0 && it->second.idle()) pairs_.erase(it);
}

bool LoginGate::Enqueue(uint64_t ticket, const std::string& address, const std::string& user,
                        Clock::time_point now) {
    const Key key{address, user};
    auto it = pairs_.find(key);
    if (it == pairs_.end()) {
        // Pairs with something waiting are never dropped: those are bounded
        // by the server's clients, each with one login at a time.
        MakeRoom(address);
        it = pairs_.emplace(key, Pair{}).first;
    }
    Pair& p = it->second;
    Forget(p, now);
    if (p.waiting.size() >= limits_.max_waiting) {
        Prune(it);
        return false;
    }
    p.waiting.push_back(Waiting{ticket, order_++});
    where_[ticket] = key;
    return true;
}

std::optional<uint64_t> LoginGate::Next(Clock::time_point now,
                                        std::optional<Clock::time_point>* wake) {
    if (wake != nullptr) wake->reset();
    auto best = pairs_.end();
    for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
        Pair& p = it->second;
        if (p.running || p.waiting.empty()) continue;
        Forget(p, now);
        if (p.failures > 0 && now < p.not_before) {
            if (wake != nullptr && (!*wake || p.not_before < **wake)) *wake = p.not_before;
            continue;
        }
        if (best == pairs_.end()) {
            best = it;
            continue;
        }
        const Pair& b = best->second;
        if (p.failures < b.failures ||
            (p.failures == b.failures && p.waiting.front().order < b.waiting.front().order))
            best = it;
    }
    if (best == pairs_.end()) return std::nullopt;
    Pair& p = best->second;
    const uint64_t ticket = p.waiting.front().ticket;
    p.waiting.pop_front();
    p.running = true;
    if (wake != nullptr) wake->reset();
    return ticket;
}

void LoginGate::Done(uint64_t ticket, bool ok, Clock::time_point now) {
    const auto w = where_.find(ticket);
    if (w == where_.end()) return;
    const auto it = pairs_.find(w->second);
    where_.erase(w);
    if (it == pairs_.end()) return;
    Pair& p = it->second;
    p.running = false;
    if (!ok) {
        Forget(p, now);
        ++p.failures;
        p.last_failure = now;
        p.not_before = now + DelayAfter(p.failures);
    }
    Prune(it);
}

void LoginGate::Cancel(uint64_t ticket) {
    const auto w = where_.find(ticket);
    if (w == where_.end()) return;
    const auto it = pairs_.find(w->second);
    if (it == pairs_.end()) return;
    auto& q = it->second.waiting;
    const auto at =
        std::find_if(q.begin(), q.end(), [&](const Waiting& x) { return x.ticket == ticket; });
    if (at == q.end()) return;  // running: Done ends it
    q.erase(at);
    where_.erase(w);
    Prune(it);
}

std::size_t LoginGate::failures(const std::string& address, const std::string& user,
                                Clock::time_point now) const {
    const auto it = pairs_.find(Key{address, user});
    if (it == pairs_.end()) return 0;
    const Pair& p = it->second;
    return p.failures > 0 && now - p.last_failure >= limits_.forget ? 0 : p.failures;
}

}  // namespace jx3auth
