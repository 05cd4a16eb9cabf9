/*
 * Decides which queued password check runs next, from a failure count, a queue and a running mark
 * kept per address key. A ticket enters through Enqueue, is taken by Next and must then be ended
 * by Done, which also records a failure; Cancel drops one that is still waiting. The where_ map
 * leads from a ticket back to its address and is kept in step with the queues. Nothing here locks,
 * so calls must be made one at a time.
 */
#include "exports/nut/login_gate.h"

#include <algorithm>

namespace jx3nut {

std::string GateKey(const boost::asio::ip::address& a) {
    if (!a.is_v6()) return a.to_string();
    const boost::asio::ip::address_v6 v6 = a.to_v6();
    // A mapped address has eight zero bytes in front, so without this case all mapped IPv4 clients
    // would share one /64 key.
    if (v6.is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    boost::asio::ip::address_v6::bytes_type b = v6.to_bytes();
    for (std::size_t i = 8; i < b.size(); ++i) b[i] = 0;
    return boost::asio::ip::address_v6(b).to_string() + "/64";
}

LoginGate::Clock::duration LoginGate::DelayAfter(std::size_t failures) const {
    if (failures < limits_.free_failures) return Clock::duration::zero();
    Clock::duration d = limits_.first_delay;
    // With the defaults 3 failures give 1 s, 4 give 2 s and 8 give 32 s; 9 double to 64 s and are
    // cut to 60 s. Stopping at the bound also keeps a large count from overflowing the duration.
    for (std::size_t n = limits_.free_failures; n < failures && d < limits_.max_delay; ++n) d *= 2;
    return std::min(d, limits_.max_delay);
}

void LoginGate::Forget(Address& a, Clock::time_point now) const {
    if (a.failures > 0 && now - a.last_failure >= limits_.forget) a.failures = 0;
}

void LoginGate::MakeRoom() {
    if (addresses_.size() < limits_.max_addresses) return;
    auto oldest = addresses_.end();
    for (auto it = addresses_.begin(); it != addresses_.end(); ++it) {
        const Address& a = it->second;
        // Busy entries stay, as their tickets still lead to them; when all are busy nothing is
        // erased and the map grows past the limit.
        if (a.running || !a.waiting.empty()) continue;
        if (oldest == addresses_.end() || a.last_failure < oldest->second.last_failure) oldest = it;
    }
    if (oldest != addresses_.end()) addresses_.erase(oldest);
}

void LoginGate::Prune(std::map<std::string, Address>::iterator it) {
    const Address& a = it->second;
    if (a.failures == 0 && a.waiting.empty() && !a.running) addresses_.erase(it);
}

bool LoginGate::Enqueue(uint64_t ticket, const std::string& address, Clock::time_point now) {
    auto it = addresses_.find(address);
    if (it == addresses_.end()) {
        MakeRoom();
        it = addresses_.emplace(address, Address{}).first;
    }
    Address& a = it->second;
    Forget(a, now);
    if (a.waiting.size() >= limits_.max_waiting) {
        // Removes the entry just made when max_waiting is 0; an address with a full queue keeps
        // its entry.
        Prune(it);
        return false;
    }
    a.waiting.push_back(Waiting{ticket, order_++});
    where_[ticket] = address;
    return true;
}

std::optional<uint64_t> LoginGate::Next(Clock::time_point now,
                                        std::optional<Clock::time_point>* wake) {
    if (wake != nullptr) wake->reset();
    auto best = addresses_.end();
    for (auto it = addresses_.begin(); it != addresses_.end(); ++it) {
        Address& a = it->second;
        if (a.running || a.waiting.empty()) continue;
        Forget(a, now);
        if (a.failures > 0 && now < a.not_before) {
            if (wake != nullptr && (!*wake || a.not_before < **wake)) *wake = a.not_before;
            continue;
        }
        if (best == addresses_.end()) {
            best = it;
            continue;
        }
        const Address& b = best->second;
        if (a.failures < b.failures ||
            (a.failures == b.failures && a.waiting.front().order < b.waiting.front().order))
            best = it;
    }
    if (best == addresses_.end()) return std::nullopt;
    Address& a = best->second;
    const uint64_t ticket = a.waiting.front().ticket;
    a.waiting.pop_front();
    a.running = true;
    if (wake != nullptr) wake->reset();
    return ticket;
}

void LoginGate::Done(uint64_t ticket, bool ok, Clock::time_point now) {
    const auto w = where_.find(ticket);
    if (w == where_.end()) return;
    const auto it = addresses_.find(w->second);
    // The key used for the lookup above lives in this entry, so the erase has to come after it.
    where_.erase(w);
    if (it == addresses_.end()) return;
    Address& a = it->second;
    a.running = false;
    if (!ok) {
        // An expired count is cleared first, so this failure counts as 1 and not on top of old
        // ones.
        Forget(a, now);
        ++a.failures;
        a.last_failure = now;
        a.not_before = now + DelayAfter(a.failures);
    }
    Prune(it);
}

void LoginGate::Cancel(uint64_t ticket) {
    const auto w = where_.find(ticket);
    if (w == where_.end()) return;
    const auto it = addresses_.find(w->second);
    if (it == addresses_.end()) return;
    auto& q = it->second.waiting;
    const auto at =
        std::find_if(q.begin(), q.end(), [&](const Waiting& x) { return x.ticket == ticket; });
    if (at == q.end()) return;  // running: Done ends it
    q.erase(at);
    where_.erase(w);
    Prune(it);
}

// Applies the expiry rule of Forget to the reported number only; the stored count stays as it is.
std::size_t LoginGate::failures(const std::string& address, Clock::time_point now) const {
    const auto it = addresses_.find(address);
    if (it == addresses_.end()) return 0;
    const Address& a = it->second;
    return a.failures > 0 && now - a.last_failure >= limits_.forget ? 0 : a.failures;
}

}  // namespace jx3nut
