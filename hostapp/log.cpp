#include "hostapp/log.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

namespace jx3host {

namespace {
bool LocalNow(std::tm* out, long* millis) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    const time_t secs = tv.tv_sec;
    if (millis != nullptr) *millis = static_cast<long>(tv.tv_usec / 1000);
    return localtime_r(&secs, out) != nullptr;
}
}  // namespace

void LogLine(const std::string& message) {
    std::tm tm{};
    long ms = 0;
    char stamp[96] = "";
    if (LocalNow(&tm, &ms)) {
        std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03ld ",
                      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec, ms);
    }
    // One fprintf per line: stderr is unbuffered, so the line is written whole.
    std::fprintf(stderr, "%sjx3-host: %s\n", stamp, message.c_str());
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
