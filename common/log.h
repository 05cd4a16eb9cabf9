// The host's own log lines, on standard error: the local time with its
// zone offset, the level, then the message. The plug-in's diagnostic lines
// land on the same stream without a stamp, so the two are easy to tell apart.
// When standard error is the journal's stream (systemd sets JOURNAL_STREAM
// to its device and inode), each line starts with the "<N>" priority of its
// level, which journald takes as the line's priority, and carries no time
// stamp: the journal has its own.
#pragma once

#include <cstdint>
#include <ctime>
#include <sstream>
#include <string>

namespace jx3common {

// Notice ranks between Warning and Info (it comes last only to keep the
// others' values): what strangers on the network cause (a client limit
// reached, a failed login) is worth a line but not the alarms' level, so
// that a journal rate limit hit by a flood of it leaves the alarms alone
// (journald keeps a budget per priority).
enum class LogLevel : uint8_t { Error, Warning, Info, Notice };

// "error", "warning", "notice", "info": the word each line carries.
const char* LevelName(LogLevel level);
// The syslog priority of the level (3, 4, 5, 6), for a journal's "<N>" prefix.
int SyslogPriority(LogLevel level);
// "<N>" when standard error goes to the journal, else "".
std::string JournalPrefix(LogLevel level);
// Whether descriptor `fd` is the journal's stream the service manager
// connected (JOURNAL_STREAM), not something it was redirected to since.
bool IsJournalStream(int fd);

// "2026-12-18 10:59:36.821 +0100 jx3-host: warning: <message>", without the
// newline, for a moment given as seconds and milliseconds since the epoch.
std::string FormatLogLine(LogLevel level, const std::string& message, std::time_t secs,
                          long millis);

void LogLine(LogLevel level, const std::string& message);
// An info line.
void LogLine(const std::string& message);

// Usage: JX3_LOG_WARN("data id " << id << ": port failed");
#define JX3_LOG_AT(level, expr)                           \
    do {                                                  \
        std::ostringstream jx3_log_os_;                   \
        jx3_log_os_ << expr;                              \
        ::jx3common::LogLine((level), jx3_log_os_.str()); \
    } while (0)
#define JX3_LOG_INFO(expr) JX3_LOG_AT(::jx3common::LogLevel::Info, expr)
#define JX3_LOG_NOTICE(expr) JX3_LOG_AT(::jx3common::LogLevel::Notice, expr)
#define JX3_LOG_WARN(expr) JX3_LOG_AT(::jx3common::LogLevel::Warning, expr)
#define JX3_LOG_ERROR(expr) JX3_LOG_AT(::jx3common::LogLevel::Error, expr)
// An info line.
#define JX3_LOG(expr) JX3_LOG_INFO(expr)

// "YYYY-MM-DD HH:MM:SS" of the current local time, the form of every time
// the host stores or prints.
std::string LocalTimeText();

}  // namespace jx3common
