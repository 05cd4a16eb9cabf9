// The server's keys of the settings document, and the LOGIN decision. The
// users and their password check are the host's (auth/users.h).
#pragma once

#include <json/value.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "auth/client_log.h"
#include "auth/login_gate.h"
#include "auth/users.h"
#include "exports/nut/protocol.h"
#include "exports/nut/registry.h"

namespace jx3nut {

using jx3auth::IsUpsName;
using jx3auth::IsUserName;
using jx3auth::SettingsError;

using jx3auth::CheckPassword;
using jx3auth::ClientLog;
using jx3auth::GateKey;
using jx3auth::LoginGate;
using jx3auth::LoginLimits;
using jx3auth::Printable;
using jx3auth::ReadUsers;

// The whole LOGIN decision: the user exists, the password matches, the
// user may log in to the UPS. For an unknown user the password is checked
// against `stand_in` all the same, so that the answer takes as long and
// does not tell which names exist.
bool CheckLogin(const LoginCheck& check, const std::string& stand_in);

using jx3auth::AnswerFloor;
using jx3auth::SlowestHash;
using jx3auth::StandIn;

}  // namespace jx3nut
