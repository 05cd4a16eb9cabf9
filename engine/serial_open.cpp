#include "engine/serial_open.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace jx3engine {

namespace {

// Unix98 pseudo-terminal slaves (the simulator's ports). Their line lives
// on while the other side is open, and TIOCEXCL with it: a host killed
// before it could clear the flag would leave the port refused to everyone
// but root. The lock goes with the process, so a pty is taken by the lock
// alone.
bool IsPtySlave(const struct stat& st) {
    return S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

std::string CommandOf(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/comm");
    std::string comm;
    std::getline(in, comm);
    return comm.empty() ? "pid " + pid : "pid " + pid + ", " + comm;
}

bool AllDigits(const char* s) {
    if (*s == '\0') return false;
    for (; *s != '\0'; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// A process other than this one with the device `rdev` open, among those
// this one may see: "pid 1234, minicom", or "".
std::string OtherOpener(dev_t rdev) {
    DIR* procs = ::opendir("/proc");
    if (procs == nullptr) return "";
    const std::string self = std::to_string(::getpid());
    std::string found;
    while (const dirent* p = ::readdir(procs)) {
        if (!AllDigits(p->d_name) || self == p->d_name) continue;
        const std::string fds = std::string("/proc/") + p->d_name + "/fd";
        DIR* dir = ::opendir(fds.c_str());
        if (dir == nullptr) continue;
        while (const dirent* f = ::readdir(dir)) {
            struct stat fs {};
            if (!AllDigits(f->d_name) || ::stat((fds + "/" + f->d_name).c_str(), &fs) != 0)
                continue;
            if (S_ISCHR(fs.st_mode) && fs.st_rdev == rdev) {
                found = CommandOf(p->d_name);
                break;
            }
        }
        ::closedir(dir);
        if (!found.empty()) break;
    }
    ::closedir(procs);
    return found;
}

}  // namespace

std::string PortHolder(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "";
    const std::string self = std::to_string(::getpid());
    // The lock's owner: "1: FLOCK  ADVISORY  WRITE 1234 00:05:93 0 EOF".
    char dev[64];
    std::snprintf(dev, sizeof dev, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream words(line);
        std::string n, kind, mode, rw, pid, where;
        if (!(words >> n >> kind >> mode >> rw >> pid >> where)) continue;
        if (kind == "->") continue;  // a waiter, not the holder
        if (where == dev && pid != self) return CommandOf(pid);
    }
    return OtherOpener(st.st_rdev);
}

std::string PortInUse(const std::string& path) {
    const std::string holder = PortHolder(path);
    return "the port is in use by another program" +
           (holder.empty() ? std::string() : " (" + holder + ")") + "; one program per port";
}

std::string TakeExclusive(int fd, const std::string& path, bool* taken) {
    *taken = false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            *taken = true;
            return PortInUse(path);
        }
        return std::string("cannot lock it: ") + std::strerror(error);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::strerror(errno);
    if (!IsPtySlave(st)) {
        if (::ioctl(fd, TIOCEXCL) != 0)
            return std::string("cannot take it exclusively: ") + std::strerror(errno);
        return "";
    }
    // A pty has no TIOCEXCL here, and a program need not lock it: one that
    // merely has it open is found among the processes' descriptors.
    const std::string opener = OtherOpener(st.st_rdev);
    if (!opener.empty()) {
        *taken = true;
        return "the port is in use by another program (" + opener + "); one program per port";
    }
    return "";
}

}  // namespace jx3engine
