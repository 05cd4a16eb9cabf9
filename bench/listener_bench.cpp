// What one request costs a listener, side by side with a floor: a tiny
// epoll server that answers the same requests with the same bytes and does
// nothing else. Both are driven by the same client, and the CPU time the
// server process spent over N sessions (user plus system, from its
// threads' schedstat) is divided by N.
//
//   jx3-listener-bench client nut HOST PORT UPS N PID [CAPTURE]
//       N sessions as upsc makes them: connect, STARTTLS (refused),
//       LIST VAR UPS, LOGOUT, close. CAPTURE: the first session's three
//       answers are written to CAPTURE.0, .1, .2.
//   jx3-listener-bench client http HOST PORT PATH N PID [CAPTURE]
//       N scrapes, each on a connection of its own (as curl makes them):
//       GET PATH, the whole answer read, close. CAPTURE: the first
//       answer, head and body, is written to CAPTURE.0.
//   jx3-listener-bench floor nut|line|http CAPTURE
//       The floor: listens on a loopback port it prints, then answers the
//       k-th request line of a connection (nut) with CAPTURE.k, closing
//       after the last; every request line (line: a GET VAR stream) or
//       every request head (http) with CAPTURE.0, the connection kept.
//
// The client prints "us_per_session BYTES" on standard output: the
// server's CPU time per session in microseconds and the bytes of one
// session's answers. It fails (exit 1) when an answer is not whole or
// its lines differ from the first session's (values aside).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Die(const std::string& what) {
    std::cerr << "listener-bench: " << what
              << (errno ? std::string(": ") + std::strerror(errno) : "") << "\n";
    std::exit(1);
}

// The process's CPU time in nanoseconds, over all its threads.
unsigned long long CpuNs(int pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) Die("cannot read " + dir);
    unsigned long long sum = 0;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(dir + "/" + e->d_name + "/schedstat");
        unsigned long long ns = 0;
        if (f >> ns) sum += ns;
    }
    closedir(d);
    return sum;
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) Die("cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    if (!f) Die("cannot write " + path);
}

int Connect(const std::string& host, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) Die("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) Die("not an IPv4 address: " + host);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void SendAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Die("send");
        done += static_cast<std::size_t>(n);
    }
}

// Reads into `in` until `end` is in it (after `from`); false at EOF first.
bool ReadUntil(int fd, std::string& in, const std::string& end, std::size_t from = 0) {
    char buf[65536];
    while (in.find(end, from) == std::string::npos) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        in.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// Reads until the peer closes; what came is appended.
void ReadToEof(int fd, std::string& in) {
    char buf[4096];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
    }
}

// One upsc session: its three answers.
std::vector<std::string> NutSession(const std::string& host, int port, const std::string& ups) {
    const int fd = Connect(host, port);
    std::vector<std::string> answers;
    std::string in;
    SendAll(fd, "STARTTLS\n");
    if (!ReadUntil(fd, in, "\n")) Die("no answer to STARTTLS");
    answers.push_back(in);
    in.clear();
    SendAll(fd, "LIST VAR " + ups + "\n");
    const std::string end = "END LIST VAR " + ups + "\n";
    if (!ReadUntil(fd, in, "\n")) Die("no answer to LIST VAR");
    if (in.rfind("ERR ", 0) != 0 && !ReadUntil(fd, in, end)) Die("LIST VAR not ended");
    answers.push_back(in);
    in.clear();
    SendAll(fd, "LOGOUT\n");
    ReadToEof(fd, in);  // the answer, then the server's close
    answers.push_back(in);
    close(fd);
    return answers;
}

// One scrape on a connection of its own: the whole answer.
std::string HttpScrape(const std::string& host, int port, const std::string& path) {
    const int fd = Connect(host, port);
    SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                    "\r\nUser-Agent: listener-bench\r\nAccept: text/plain;version=0.0.4;q=0.9,*/*;"
                    "q=0.1\r\nAccept-Encoding: identity\r\n\r\n");
    std::string in;
    if (!ReadUntil(fd, in, "\r\n\r\n")) Die("no answer head");
    const std::size_t head = in.find("\r\n\r\n") + 4;
    std::size_t length = 0;
    const std::size_t at = in.find("Content-Length: ");
    if (at == std::string::npos || at > head) Die("no Content-Length");
    length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
    char buf[65536];
    while (in.size() < head + length) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) Die("answer cut short");
        in.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return in;
}

// The answer's shape, compared between sessions: every line without its
// value (a variable's quoted value, a sample's number), and no Date or
// Content-Length (a round between two sessions moves values, not lines).
std::string Steady(const std::string& s) {
    std::string out;
    std::istringstream lines(s);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("Date:", 0) == 0 || line.rfind("Content-Length:", 0) == 0) continue;
        if (line.rfind("VAR ", 0) == 0)
            line = line.substr(0, line.find('"'));
        else if (line.rfind("# ", 0) != 0 && line.find('{') != std::string::npos)
            line = line.substr(0, line.rfind(' '));
        out += line + "\n";
    }
    return out;
}

int Client(int argc, char** argv) {
    if (argc < 8) Die("usage: client nut|http HOST PORT UPS|PATH N PID [CAPTURE]");
    errno = 0;
    const std::string kind = argv[2], host = argv[3], what = argv[5];
    const int port = std::atoi(argv[4]);
    const long n = std::atol(argv[6]);
    const int pid = std::atoi(argv[7]);
    const std::string capture = argc > 8 ? argv[8] : "";
    if (kind != "nut" && kind != "http") Die("kind: nut or http");
    if (n <= 0) Die("N must be positive");
    // The first session also warms what the server allocates once.
    std::vector<std::string> first = kind == "nut"
                                         ? NutSession(host, port, what)
                                         : std::vector<std::string>{HttpScrape(host, port, what)};
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < first.size(); ++i) {
        bytes += first[i].size();
        if (!capture.empty()) WriteFile(capture + "." + std::to_string(i), first[i]);
    }
    const unsigned long long c0 = CpuNs(pid);
    for (long k = 0; k < n; ++k) {
        std::vector<std::string> a = kind == "nut"
                                         ? NutSession(host, port, what)
                                         : std::vector<std::string>{HttpScrape(host, port, what)};
        for (std::size_t i = 0; i < a.size(); ++i)
            if (Steady(a[i]) != Steady(first[i]))
                Die("session " + std::to_string(k + 2) + ": answer " + std::to_string(i) +
                    " differs from the first session's");
    }
    const unsigned long long c1 = CpuNs(pid);
    std::printf("%.2f %zu\n", static_cast<double>(c1 - c0) / 1000.0 / static_cast<double>(n),
                bytes);
    return 0;
}

// --- the floor ----------------------------------------------------------

struct Conn {
    std::string in;
    std::string out;
    std::size_t answered = 0;  // requests answered
    bool closing = false;
};

void NonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

int Floor(int argc, char** argv) {
    if (argc < 4) Die("usage: floor nut|line|http CAPTURE");
    const std::string kind = argv[2];
    std::vector<std::string> answers;
    if (kind == "nut") {
        for (int i = 0; i < 3; ++i)
            answers.push_back(ReadFile(std::string(argv[3]) + "." + std::to_string(i)));
    } else if (kind == "http" || kind == "line") {
        answers.push_back(ReadFile(std::string(argv[3]) + ".0"));
    } else {
        Die("kind: nut, line or http");
    }
    const int lfd = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 128) != 0)
        Die("listen");
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("%d\n", ntohs(a.sin_port));
    std::fflush(stdout);
    NonBlocking(lfd);
    const int ep = epoll_create1(0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = lfd;
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    std::map<int, Conn> conns;
    const std::string delim = kind == "http" ? "\r\n\r\n" : "\n";
    epoll_event events[64];
    char buf[65536];
    for (;;) {
        const int k = epoll_wait(ep, events, 64, -1);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) Die("epoll_wait");
        for (int e = 0; e < k; ++e) {
            const int fd = events[e].data.fd;
            if (fd == lfd) {
                for (;;) {
                    const int c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
                    if (c < 0) break;
                    epoll_event ce{};
                    ce.events = EPOLLIN;
                    ce.data.fd = c;
                    epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
                    conns[c];
                }
                continue;
            }
            Conn& c = conns[fd];
            bool gone = false;
            for (;;) {
                const ssize_t n = read(fd, buf, sizeof buf);
                if (n > 0) {
                    c.in.append(buf, static_cast<std::size_t>(n));
                    continue;
                }
                if (n == 0 || errno != EAGAIN) gone = true;
                break;
            }
            std::size_t at;
            while (!c.closing && (at = c.in.find(delim)) != std::string::npos) {
                c.in.erase(0, at + delim.size());
                c.out += answers[std::min(c.answered, answers.size() - 1)];
                ++c.answered;
                if (kind == "nut" && c.answered >= answers.size()) c.closing = true;
            }
            // Answers are small: one write takes them (a loopback socket's
            // buffer holds far more).
            if (!c.out.empty()) {
                const ssize_t w = write(fd, c.out.data(), c.out.size());
                if (w > 0) c.out.erase(0, static_cast<std::size_t>(w));
            }
            if (gone || (c.closing && c.out.empty())) {
                close(fd);
                conns.erase(fd);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "client") return Client(argc, argv);
    if (mode == "floor") return Floor(argc, argv);
    std::cerr << "usage: jx3-listener-bench client|floor ... (see bench/listener_bench.cpp)\n";
    return 2;
}
