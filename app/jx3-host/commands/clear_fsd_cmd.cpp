#include "app/jx3-host/commands/clear_fsd_cmd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace jx3app {

namespace {

// A request far beyond any site's UPSes is no request.
constexpr std::size_t kMaxLines = 1024;
constexpr const char* kEvery = "all";

}  // namespace

std::string ClearFsdRequestPath(const std::string& db) {
    return db + ".clear-fsd";
}

std::string RequestClearFsd(const std::string& db, const std::string& ups) {
    const std::string path = ClearFsdRequestPath(db);
    if (ups == kEvery || ups.find_first_of("\r\n") != std::string::npos)
        return "\"" + ups + "\" is no UPS name";
    // Appended, so that two requests before one reload both count; a line
    // is written whole by one write.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return "cannot write " + path + ": " + std::strerror(errno);
    const std::string line = (ups.empty() ? std::string(kEvery) : ups) + "\n";
    const ssize_t n = ::write(fd, line.data(), line.size());
    const int error = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(line.size()))
        return "cannot write " + path + ": " + std::strerror(n < 0 ? error : EIO);
    return "";
}

std::vector<std::string> TakeClearFsdRequest(const std::string& db) {
    const std::string path = ClearFsdRequestPath(db);
    std::vector<std::string> out;
    std::ifstream in(path);
    if (!in) return out;
    std::string line;
    for (std::size_t n = 0; n < kMaxLines && std::getline(in, line); ++n) {
        if (line.empty()) continue;
        out.push_back(line == kEvery ? std::string() : line);
    }
    in.close();
    ::unlink(path.c_str());
    return out;
}

}  // namespace jx3app
