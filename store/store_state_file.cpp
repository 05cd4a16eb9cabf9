#include "store/store_state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace jx3store {

std::string StateFilePath(const std::string& db) {
    return db + "-state";
}

StateFile::StateFile(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return;
    // The whole size now, written out: later writes only overwrite it.
    const std::string zeros(kSize, '\0');
    // Truncating first drops what an earlier run left. Until the first Write the file holds only
    // NULs, which ReadStateFile reports as nothing.
    if (::ftruncate(fd_, 0) != 0 ||
        ::pwrite(fd_, zeros.data(), zeros.size(), 0) != static_cast<ssize_t>(zeros.size())) {
        ::close(fd_);
        fd_ = -1;
    }
}

StateFile::~StateFile() {
    if (fd_ >= 0) ::close(fd_);
}

void StateFile::Write(const StoreState& s, std::time_t failing_since, bool running) {
    if (fd_ < 0) return;
    std::ostringstream text;
    text << "pid " << ::getpid() << "\nrunning " << (running ? 1 : 0) << "\nupdated "
         << static_cast<long long>(std::time(nullptr)) << "\nfailing_since "
         << static_cast<long long>(s.failing ? failing_since : 0) << "\nfailures " << s.failures
         << "\nheld " << s.held << "\ndropped " << s.dropped << "\nchecking "
         << (s.checking ? 1 : 0) << "\ndamaged " << (s.damaged ? 1 : 0) << "\nreopened "
         << s.reopened << "\nerror ";
    std::string body = text.str();
    const auto line = [&](std::string value) {
        for (char& c : value)
            if (c == '\n' || c == '\0') c = ' ';
        body += value;
        body += '\n';
    };
    line(s.failing ? s.error : std::string());
    // Last: a long text is cut at the file's end.
    body += "check ";
    line(s.check);
    body.resize(kSize - 1);  // a long error is cut; the rest is NUL
    body += '\0';
    [[maybe_unused]] const ssize_t n = ::pwrite(fd_, body.data(), body.size(), 0);
}

std::optional<StoredState> ReadStateFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[StateFile::kSize + 1] = {};
    const ssize_t n = ::pread(fd, buf, StateFile::kSize, 0);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    std::istringstream in(std::string(buf, ::strnlen(buf, static_cast<std::size_t>(n))));
    StoredState out;
    bool any = false;
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string key = line.substr(0, space);
        const std::string value = line.substr(space + 1);
        const long long number = std::strtoll(value.c_str(), nullptr, 10);
        any = true;
        if (key == "pid") {
            out.pid = static_cast<long>(number);
        } else if (key == "running") {
            out.running = number != 0;
        } else if (key == "updated") {
            out.updated = static_cast<std::time_t>(number);
        } else if (key == "failing_since") {
            out.failing_since = static_cast<std::time_t>(number);
            out.state.failing = number != 0;
        } else if (key == "failures") {
            out.state.failures = static_cast<uint64_t>(number);
        } else if (key == "held") {
            out.state.held = static_cast<std::size_t>(number);
        } else if (key == "dropped") {
            out.state.dropped = static_cast<uint64_t>(number);
        } else if (key == "checking") {
            out.state.checking = number != 0;
        } else if (key == "damaged") {
            out.state.damaged = number != 0;
        } else if (key == "reopened") {
            out.state.reopened = static_cast<uint64_t>(number);
        } else if (key == "error") {
            out.state.error = value;
        } else if (key == "check") {
            out.state.check = value;
        }
    }
    if (!any || out.pid <= 0) return std::nullopt;
    return out;
}

}  // namespace jx3store
