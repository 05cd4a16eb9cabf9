#include "common/log.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace jx3common {

namespace {
// secs and millis are set even when the conversion to local time fails and false is returned, so
// LogLine can ignore the result: FormatLogLine converts secs again itself.
bool LocalNow(std::tm* out, std::time_t* secs, long* millis) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    *secs = tv.tv_sec;
    if (millis != nullptr) *millis = static_cast<long>(tv.tv_usec / 1000);
    return localtime_r(secs, out) != nullptr;
}
bool StderrIsJournal() {
    // Worked out at the first call and kept, so a later redirection of standard error goes
    // unnoticed.
    static const bool journal = IsJournalStream(STDERR_FILENO);
    return journal;
}
}  // namespace

bool IsJournalStream(int fd) {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    unsigned long long dev = 0, ino = 0;
    // The variable reads "device:inode". When it is unset or malformed the answer is no, and lines
    // get their time stamp.
    if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == dev &&
           static_cast<unsigned long long>(st.st_ino) == ino;
}

// A warning gives "<4>" when standard error is the journal.
std::string JournalPrefix(LogLevel level) {
    return StderrIsJournal() ? "<" + std::to_string(SyslogPriority(level)) + ">" : std::string();
}

const char* LevelName(LogLevel level) {
    // No default label, so a compiler can warn when a new level is left out; a value not listed
    // counts as info, here and in SyslogPriority.
    switch (level) {
        case LogLevel::Error:
            return "error";
        case LogLevel::Warning:
            return "warning";
        case LogLevel::Notice:
            return "notice";
        case LogLevel::Info:
            break;
    }
    return "info";
}

int SyslogPriority(LogLevel level) {
    switch (level) {
        case LogLevel::Error:
            return 3;
        case LogLevel::Warning:
            return 4;
        case LogLevel::Notice:
            return 5;
        case LogLevel::Info:
            break;
    }
    return 6;
}

std::string FormatLogLine(LogLevel level, const std::string& message, std::time_t secs,
                          long millis) {
    std::tm tm{};
    // Stays empty when the time cannot be converted: the line is then logged without a stamp
    // rather than lost.
    char stamp[96] = "";
    if (localtime_r(&secs, &tm) != nullptr) {
        // tm_gmtoff rather than strftime's %z: the same number, without a
        // format string built at run time.
        const long off = tm.tm_gmtoff;
        // The sign is printed apart from the minutes, or a negative offset would put a minus in
        // both fields. An offset of -12600 s gives 210 minutes and prints as "-0330".
        const long abs_min = std::labs(off) / 60;
        std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03ld %c%02ld%02ld ",
                      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec, millis, off < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
    }
    return std::string(stamp) + "jx3-host: " + LevelName(level) + ": " + message;
}

void LogLine(LogLevel level, const std::string& message) {
    std::tm tm{};
    std::time_t secs = 0;
    long ms = 0;
    LocalNow(&tm, &secs, &ms);
    // The journal stamps every line itself: a second time of ours would only
    // take room.
    const std::string line =
        StderrIsJournal()
            ? JournalPrefix(level) + "jx3-host: " + LevelName(level) + ": " + message + "\n"
            : FormatLogLine(level, message, secs, ms) + "\n";
    // One write per line: stderr is unbuffered, so the line is written whole.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void LogLine(const std::string& message) {
    LogLine(LogLevel::Info, message);
}

std::string LocalTimeText() {
    std::tm tm{};
    std::time_t secs = 0;
    // The fallback has the same 19 characters as a real time, so columns and fixed positions still
    // fit.
    if (!LocalNow(&tm, &secs, nullptr)) return "0000-00-00 00:00:00";
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

}  // namespace jx3common
