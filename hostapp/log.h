// The bench host's own log lines, on standard error: a local time stamp,
// then the message. The plug-in's diagnostic lines land on the same stream
// without a stamp, so the two are easy to tell apart.
#pragma once

#include <sstream>
#include <string>

namespace jx3host {

void LogLine(const std::string& message);

// Usage: JX3_LOG("data id " << id << ": port open");
#define JX3_LOG(expr)                          \
    do {                                       \
        std::ostringstream jx3_log_os_;        \
        jx3_log_os_ << expr;                   \
        ::jx3host::LogLine(jx3_log_os_.str()); \
    } while (0)

// "YYYY-MM-DD HH:MM:SS" of the current local time, the form of every time
// the host stores or prints.
std::string LocalTimeText();

}  // namespace jx3host
