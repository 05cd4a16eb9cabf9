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

}  // namespace jx3nut
