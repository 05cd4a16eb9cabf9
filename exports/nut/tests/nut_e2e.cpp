#include "exports/nut/tests/nut_e2e.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace nuttest {

using Clock = std::chrono::steady_clock;

Host StartHost(const e2e::TempDir& dir, std::vector<std::string> args) {
    args.push_back("--nut-listen");
    args.push_back("127.0.0.1:0");
    Host h;
    h.records = dir / "records.jsonl";
    // The shell only redirects stdout: exec replaces it with the host, so the process held here is
    // the host itself. The last "sh" becomes $0, and the host's own arguments start at $1.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" > " + h.records, "sh"};
    for (std::string& a : e2e::HostArgs(std::move(args))) argv.push_back(std::move(a));
    h.process = std::make_unique<e2e::Process>(std::move(argv));
    const std::string mark = "listening on 127.0.0.1:";
    if (!h.process->WaitForStderr(mark, kLong))
        throw std::runtime_error("the host did not listen: " + h.process->Err());
    const std::string& err = h.process->Err();
    // stoul stops at the first character that is not a digit, so whatever the host prints after
    // the port does no harm.
    h.port = static_cast<unsigned short>(std::stoul(err.substr(err.find(mark) + mark.size())));
    return h;
}

std::size_t Host::RecordCount() const {
    if (!e2e::Exists(records)) return 0;
    const std::string text = e2e::ReadFile(records);
    // Counting newlines leaves out a record the host is still writing.
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

bool Host::WaitRecords(std::size_t n, double timeout_s) const {
    return WaitUntil([&] { return RecordCount() >= n; }, timeout_s);
}

Ran RunProgram(std::vector<std::string> argv, double timeout_s) {
    e2e::Process p(std::move(argv));
    Ran r;
    r.status = p.Wait(timeout_s);
    for (const std::string& l : p.OutLines()) r.out += l + "\n";
    r.err = p.Err();
    return r;
}

std::string Scenario(const std::string& q1_status, const std::string& charge,
                     const std::string& runtime) {
    return R"({"drift": false,
 "RT": ["JXPWR", "JX350", "V2.1", "3/3", "50", "0.90", "220", "50.0", "32", "76"],
 "Q1": ["221.3", "219.8", "220.4", "23", "49.9", "2.27", "28.5", ")" +
           q1_status + R"("],
 "Q6": ["221.3", "222.1", "220.6", "50.1", "220.2", "219.7", "220.9", "49.9", "23", "25", "21",
        "217.9", "216.6", "31.5", ")" +
           runtime + R"(", ")" + charge + R"(", "L0", "00000000", "00000000", "11"]})";
}

void WriteAtomically(const std::string& path, const std::string& content) {
    // The temporary file is in the same folder because rename replaces atomically only within one
    // file system; a reader sees the old content or the new, never a part.
    const std::string tmp = path + ".new";
    e2e::WriteFile(tmp, content);
    if (std::rename(tmp.c_str(), path.c_str()) != 0)
        throw std::runtime_error("rename " + tmp + ": " + std::strerror(errno));
}

std::string MountNamespaceProblem() {
    static const std::string problem = [] {
        if (::geteuid() != 0)
            return std::string("two upsmons at once need a mount namespace each (root)");
        const Ran r = RunProgram({"/usr/bin/unshare", "-m", "/bin/true"}, 10.0);
        if (r.status != 0) return "unshare -m is not allowed here: " + r.err;
        return std::string();
    }();
    return problem;
}

std::vector<std::string> UpsmonArgv(const std::string& conf_dir, bool* isolated) {
    const bool root = ::geteuid() == 0;
    const bool own_namespace = root && MountNamespaceProblem().empty();
    if (isolated != nullptr) *isolated = own_namespace;
    std::vector<std::string> argv;
    if (own_namespace) {
        // The mount point has to be there; the tmpfs on it is the
        // namespace's own (unshare makes its mounts private).
        ::mkdir("/run/nut", 0770);
        argv = {"/usr/bin/unshare",
                "-m",
                "/bin/sh",
                "-c",
                "mount -t tmpfs -o mode=0770 jx3-test /run/nut && exec \"$@\"",
                "upsmon-ns"};
    }
    for (const std::string& a :
         {std::string("/usr/bin/env"), "NUT_CONFPATH=" + conf_dir, "NUT_STATEPATH=" + conf_dir,
          std::string("/lib/nut/upsmon"), std::string("-D"), std::string("-F")})
        argv.push_back(a);
    // As root it would hand its monitoring child to the system's nut user,
    // which cannot write in the test's folder: it keeps root here.
    if (root) {
        argv.push_back("-u");
        argv.push_back("root");
    }
    return argv;
}

UpsmonTurn::UpsmonTurn(bool isolated, double timeout_s) {
    if (isolated) return;
    // In /tmp, where every user may create it: a suite as root and one as a
    // user on one machine share the one /run/nut/upsmon.pid too.
    fd_ = ::open("/tmp/jx3-tests-upsmon.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0)
        throw std::runtime_error(std::string("open /tmp/jx3-tests-upsmon.lock: ") +
                                 std::strerror(errno));
    ::fchmod(fd_, 0666);  // the umask's due; fails harmlessly on another's file
    if (!WaitUntil([&] { return ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }, timeout_s)) {
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("another upsmon test held /tmp/jx3-tests-upsmon.lock for " +
                                 std::to_string(static_cast<int>(timeout_s)) + " s");
    }
    // The last turn's upsmon is told to stop as its test ends, but its
    // monitoring process may take a moment longer to go, and its pid file
    // with it; a stranger's upsmon stays, and the test says so.
    WaitUntil([] { return LiveUpsmonPid().empty(); }, 15);
}

std::string LiveUpsmonPid() {
    if (!e2e::Exists("/run/nut/upsmon.pid")) return "";
    const std::string text = e2e::ReadFile("/run/nut/upsmon.pid");
    const std::string pid = text.substr(0, text.find('\n'));
    const std::string comm = "/proc/" + pid + "/comm";
    if (pid.empty() || !e2e::Exists(comm) || e2e::ReadFile(comm) != "upsmon\n") return "";
    return pid;
}

UpsmonTurn::~UpsmonTurn() {
    if (fd_ >= 0) ::close(fd_);  // the lock goes with the descriptor
}

bool WaitUntil(const std::function<bool()>& done, double timeout_s) {
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(timeout_s));
    for (;;) {
        // Tested before the clock, so `done` runs at least once even with a timeout of 0, and once
        // more after the last sleep.
        if (done()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Client::Client(unsigned short port, const char* from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    if (from != nullptr) {
        sockaddr_in b{};
        b.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from, &b.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
            const int e = errno;
            ::close(fd_);
            // A constructor that throws gets no destructor call, so the socket is closed by hand
            // above, with errno saved first because close may change it.
            throw std::runtime_error(std::string("bind to ") + from + ": " + std::strerror(e));
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const int e = errno;
        ::close(fd_);
        throw std::runtime_error(std::string("connect: ") + std::strerror(e));
    }
}

Client::~Client() {
    if (fd_ >= 0) ::close(fd_);
}

bool Client::Send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Without MSG_NOSIGNAL, sending to a connection the server has closed would raise SIGPIPE
        // and end the test program. send may also take only part, hence the loop.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

std::string Client::Line(double timeout_s) {
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(timeout_s));
    for (;;) {
        const std::size_t nl = buf_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return line;
        }
        // Checked after the buffer, so lines received before the close are still handed out. A
        // last piece without '\n' is not returned.
        if (closed_) return "";
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) throw std::runtime_error("no answer in time; have: " + buf_);
        pollfd p{fd_, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the deadline check above decides.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n > 0) {
            buf_.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            closed_ = true;
        }
    }
}

bool Client::WaitClosed(double timeout_s) {
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(timeout_s));
    // The close shows only after all pending bytes are read, so they are received and dropped.
    // Lines already in buf_ stay there for Line.
    while (!closed_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) closed_ = true;
    }
    return true;
}

void Client::ShutdownWrite() {
    ::shutdown(fd_, SHUT_WR);
}

std::vector<std::string> Ask(Client& c, const std::string& request) {
    std::vector<std::string> lines;
    if (!c.Send(request + "\n")) return lines;
    for (;;) {
        const std::string l = c.Line();
        if (c.closed() && l.empty()) return lines;
        lines.push_back(l);
        // A first line without "BEGIN " is the whole answer, such as "VAR ..." or "ERR ...". After
        // a BEGIN, only an END line finishes, so a list of one UPS gives three lines.
        if (l.rfind("BEGIN ", 0) != 0 && (lines.size() == 1 || l.rfind("END ", 0) == 0))
            return lines;
    }
}

}  // namespace nuttest
