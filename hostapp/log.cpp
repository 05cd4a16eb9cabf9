/*
 * Writes the host's log lines to standard error and formats local time as text. LogLine takes the
 * current time, puts the journal prefix in front of the stamp, since journald looks for the
 * priority at the very start of a line, and writes the message after them. A clock that cannot be
 * converted to local time costs the stamp, not the message.
 */
#include "hostapp/log.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace jx3host {

namespace {
bool LocalNow(std::tm* out, long* millis) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    const time_t secs = tv.tv_sec;
    // Cut, not rounded, so the value stays within 0 to 999: 999999 microseconds give 999.
    if (millis != nullptr) *millis = static_cast<long>(tv.tv_usec / 1000);
    return localtime_r(&secs, out) != nullptr;
}
// Whether standard error is the stream the service manager connected to
// the journal, rather than something it was redirected to since.
bool StderrIsJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    unsigned long long dev = 0, ino = 0;
    // The variable holds two decimal numbers, as in 8:21504; with anything less than both, the
    // stream is taken not to be the journal.
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
    struct stat st {};
    return ::fstat(STDERR_FILENO, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}
}  // namespace

int SyslogPriority(LogLevel level) {
    switch (level) {
        case LogLevel::Error:
            return 3;
        case LogLevel::Warning:
            return 4;
        case LogLevel::Info:
            break;
    }
    return 6;
}

std::string JournalPrefix(LogLevel level) {
    // Worked out once, on the first call; a later redirection of standard error is not noticed.
    static const bool journal = StderrIsJournal();
    return journal ? "<" + std::to_string(SyslogPriority(level)) + ">" : std::string();
}

void LogLine(const std::string& message) {
    LogLine(LogLevel::Info, message);
}

void LogLine(LogLevel level, const std::string& message) {
    std::tm tm{};
    long ms = 0;
    char stamp[96] = "";
    if (LocalNow(&tm, &ms)) {
        std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03ld ",
                      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec, ms);
    }
    // One fprintf per line: stderr is unbuffered, so the line is written whole.
    std::fprintf(stderr, "%s%sjx3-host: %s\n", JournalPrefix(level).c_str(), stamp,
                 message.c_str());
}

std::string LocalTimeText() {
    std::tm tm{};
    if (!LocalNow(&tm, nullptr)) return "0000-00-00 00:00:00";
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

}  // namespace jx3host
