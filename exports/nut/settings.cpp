/*
 * Answers a LOGIN with one password check whether or not the user exists, and times the configured
 * hashes to find the costliest.
 */
#include "exports/nut/settings.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

namespace jx3nut {

bool CheckLogin(const LoginCheck& check, const std::string& stand_in) {
    // Runs before the null test below: inside that && chain it would be skipped for an unknown
    // user.
    const bool match =
        CheckPassword(check.user != nullptr ? check.user->password_hash : stand_in, check.password);
    // A match against `stand_in` alone never grants a login.
    return check.user != nullptr && match && check.user->Allows(check.ups);
}

StandIn SlowestHash(const std::vector<User>& users) {
    StandIn slowest;
    for (const User& u : users) {
        auto best = std::chrono::nanoseconds::max();
        for (int i = 0; i < 2; ++i) {
            const auto start = std::chrono::steady_clock::now();
            CheckPassword(u.password_hash, "stand-in probe");
            best = std::min(best, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now() - start));
        }
        // Strictly greater, so a tie keeps the earlier user: 3, 80 and 80 ms pick the second.
        if (slowest.hash.empty() || best > slowest.cost) slowest = StandIn{u.password_hash, best};
    }
    return slowest;
}

}  // namespace jx3nut
