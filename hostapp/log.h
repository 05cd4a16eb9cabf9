// The bench host's own log lines, on standard error: a local time stamp,
// then the message. The plug-in's diagnostic lines land on the same stream
// without a stamp, so the two are easy to tell apart. When standard error
// is the journal's stream (systemd sets JOURNAL_STREAM to its device and
// inode), each line starts with the "<N>" priority of its level, which
// journald reads as the line's priority.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

namespace jx3host {

enum class LogLevel : uint8_t { Error, Warning, Info };

// The syslog priority of the level (3, 4, 6), for a journal's "<N>" prefix.
int SyslogPriority(LogLevel level);
// "<N>" when standard error goes to the journal, else "".
std::string JournalPrefix(LogLevel level);

void LogLine(LogLevel level, const std::string& message);
// An info line.
void LogLine(const std::string& message);

// Usage: JX3_LOG("data id " << id << ": port open");
#define JX3_LOG(expr)                          \
    do {                                       \
        std::ostringstream jx3_log_os_;        \
        jx3_log_os_ << expr;                   \
        ::jx3host::LogLine(jx3_log_os_.str()); \
    } while (0)
#define JX3_LOG_AT(level, expr)                         \
    do {                                                \
        std::ostringstream jx3_log_os_;                 \
        jx3_log_os_ << expr;                            \
        ::jx3host::LogLine((level), jx3_log_os_.str()); \
    } while (0)
#define JX3_LOG_WARN(expr) JX3_LOG_AT(::jx3host::LogLevel::Warning, expr)
#define JX3_LOG_ERROR(expr) JX3_LOG_AT(::jx3host::LogLevel::Error, expr)

// "YYYY-MM-DD HH:MM:SS" of the current local time, the form of every time
// the host stores or prints.
std::string LocalTimeText();

}  // namespace jx3host
