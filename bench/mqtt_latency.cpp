// How soon a record's MQTT message follows its JSON line, and how far the
// export falls behind: subscribes to the state topics of a broker, then
// starts the host command it is given with its standard output on a pipe,
// and stamps every record line and every state message on one clock as
// they arrive. The k-th record line of a UPS (restored ones left out) is
// the k-th record of that UPS on the broker, since a UPS's records leave in
// order and a fresh database sends nothing older.
//
//   jx3-mqtt-latency --port BROKER_PORT [--seconds S] [--warmup W] -- HOST_ARGV...
//
// After S seconds of records (default 30) the host gets SIGTERM; the
// figures cover the records of the lines after the first W seconds
// (default 5, start-up). The message is stamped as this process reads it
// from the broker, so the figures include the broker's forwarding.
#include <dirent.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Ups {
    std::vector<Clock::time_point> lines;  // record lines, in order
    std::vector<Clock::time_point> msgs;   // first arrivals of its state messages, in order
    int64_t last_seq = 0;
    std::size_t max_behind = 0;  // lines without their message, at the worst moment
};

struct State {
    std::map<uint32_t, Ups> upses;
    bool subscribed = false;
    bool connected = false;
};

// The number after `"key":` in a line of JSON, found by its text: a full
// parse per line and message (tens of microseconds each) would delay the
// stamps of what is read after it.
std::optional<int64_t> Number(const char* begin, const char* end, const std::string& key) {
    const std::string pattern = "\"" + key + "\":";
    const char* at = std::search(begin, end, pattern.begin(), pattern.end());
    if (at == end) return std::nullopt;
    at += pattern.size();
    int64_t v = 0;
    bool digits = false;
    for (; at != end && *at >= '0' && *at <= '9'; ++at, digits = true) {
        if (v > (INT64_MAX - 9) / 10) return std::nullopt;
        v = v * 10 + (*at - '0');
    }
    if (!digits) return std::nullopt;
    return v;
}

void OnMessage(mosquitto*, void* obj, const mosquitto_message* m) {
    const Clock::time_point now = Clock::now();
    auto& st = *static_cast<State*>(obj);
    if (m->payloadlen <= 0) return;
    const char* p = static_cast<const char*>(m->payload);
    const auto id = Number(p, p + m->payloadlen, "data_id");
    const auto seq_of = Number(p, p + m->payloadlen, "seq");
    if (!id || !seq_of) return;
    Ups& u = st.upses[static_cast<uint32_t>(*id)];
    const int64_t seq = *seq_of;
    if (seq <= u.last_seq) return;  // sent again after a reconnect
    u.last_seq = seq;
    u.msgs.push_back(now);
}

void OnConnect(mosquitto* mosq, void* obj, int rc) {
    if (rc != 0) {
        std::fprintf(stderr, "jx3-mqtt-latency: refused: %s\n", mosquitto_connack_string(rc));
        std::exit(1);
    }
    static_cast<State*>(obj)->connected = true;
    mosquitto_subscribe(mosq, nullptr, "+/+/state", 0);
}

void OnSubscribe(mosquitto*, void* obj, int, int, const int*) {
    static_cast<State*>(obj)->subscribed = true;
}

// CPU time of every live thread of the process, in nanoseconds, as the
// scheduler accounts it.
uint64_t CpuNs(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return 0;
    uint64_t sum = 0;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (FILE* f = std::fopen((dir + "/" + e->d_name + "/schedstat").c_str(), "r")) {
            unsigned long long ns = 0;
            if (std::fscanf(f, "%llu", &ns) == 1) sum += ns;
            std::fclose(f);
        }
    }
    ::closedir(d);
    return sum;
}

std::size_t LineCount(const State& st) {
    std::size_t n = 0;
    for (const auto& [id, u] : st.upses) n += u.lines.size();
    return n;
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double Quantile(std::vector<double>& v, double q) {
    if (v.empty()) return 0.0;
    const auto k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

// Services the broker's connection for up to `ms`, and the host's pipe when
// it is open; returns false when the broker's connection failed.
bool Step(mosquitto* mosq, int pipe_fd, int ms, std::string& pending, State& st) {
    pollfd fds[2] = {{mosquitto_socket(mosq), POLLIN, 0}, {pipe_fd, POLLIN, 0}};
    if (mosquitto_want_write(mosq)) fds[0].events |= POLLOUT;
    const int rc = ::poll(fds, 2, ms);
    const Clock::time_point now = Clock::now();
    if (rc < 0 && errno != EINTR) return false;
    if (rc > 0 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
        char buf[65536];
        const ssize_t n = ::read(pipe_fd, buf, sizeof buf);
        if (n > 0) pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos;
             start = nl + 1) {
            const char* b = pending.data() + start;
            const char* e = pending.data() + nl;
            const std::string restored = "\"restored\":true";
            const auto id = Number(b, e, "data_id");
            if (!id || std::search(b, e, restored.begin(), restored.end()) != e) continue;
            st.upses[static_cast<uint32_t>(*id)].lines.push_back(now);
        }
        pending.erase(0, start);
    }
    if (rc > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0 &&
        mosquitto_loop_read(mosq, 1) != MOSQ_ERR_SUCCESS)
        return false;
    if (rc > 0 && (fds[0].revents & POLLOUT) != 0 &&
        mosquitto_loop_write(mosq, 1) != MOSQ_ERR_SUCCESS)
        return false;
    mosquitto_loop_misc(mosq);
    for (auto& [id, u] : st.upses)
        if (u.lines.size() > u.msgs.size())
            u.max_behind = std::max(u.max_behind, u.lines.size() - u.msgs.size());
    return true;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: jx3-mqtt-latency --port BROKER_PORT [--seconds S] [--warmup W] -- "
                 "HOST_ARGV...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    double seconds = 30.0, warmup = 5.0;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") break;
        if (i + 1 >= argc) return Usage();
        if (a == "--port") {
            port = std::atoi(argv[++i]);
        } else if (a == "--seconds") {
            seconds = std::atof(argv[++i]);
        } else if (a == "--warmup") {
            warmup = std::atof(argv[++i]);
        } else {
            return Usage();
        }
    }
    if (port <= 0 || i + 1 >= argc || seconds <= 0 || warmup < 0) return Usage();
    char** host_argv = argv + i + 1;

    mosquitto_lib_init();
    State st;
    mosquitto* mosq = mosquitto_new(nullptr, true, &st);
    if (mosq == nullptr) return 1;
    mosquitto_connect_callback_set(mosq, &OnConnect);
    mosquitto_subscribe_callback_set(mosq, &OnSubscribe);
    mosquitto_message_callback_set(mosq, &OnMessage);
    if (mosquitto_connect(mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "jx3-mqtt-latency: cannot reach the broker on port %d\n", port);
        return 1;
    }
    std::string pending;
    const Clock::time_point give_up = Clock::now() + std::chrono::seconds(20);
    while (!st.subscribed) {
        if (!Step(mosq, -1, 100, pending, st) || Clock::now() > give_up) {
            std::fprintf(stderr, "jx3-mqtt-latency: no subscription\n");
            return 1;
        }
    }

    int pipefd[2];
    if (::pipe(pipefd) != 0) return 1;
    // Room for a round of many UPSes at once: the host drops lines its
    // reader does not take in time, and a line lost would pair the
    // messages after it with the wrong lines.
    ::fcntl(pipefd[1], F_SETPIPE_SZ, 1 << 20);
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        ::dup2(pipefd[1], STDOUT_FILENO);
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        ::execvp(host_argv[0], host_argv);
        std::fprintf(stderr, "jx3-mqtt-latency: cannot run %s: %s\n", host_argv[0],
                     std::strerror(errno));
        _exit(127);
    }
    ::close(pipefd[1]);
    const int rd = pipefd[0];

    // The run's clock starts with the first record line.
    std::optional<Clock::time_point> first;
    bool stopped = false;
    Clock::time_point stop_at{}, end_at{};
    int status = 0;
    bool exited = false;
    bool sampled = false;
    uint64_t cpu0 = 0, cpu1 = 0;
    std::size_t lines0 = 0, lines1 = 0;
    const auto warm =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
    for (;;) {
        if (!Step(mosq, exited ? -1 : rd, 20, pending, st)) {
            std::fprintf(stderr, "jx3-mqtt-latency: lost the broker\n");
            break;
        }
        const Clock::time_point now = Clock::now();
        if (!first) {
            for (const auto& [id, u] : st.upses)
                if (!u.lines.empty()) first = u.lines.front();
        }
        if (first && !sampled && now - *first >= warm) {
            sampled = true;
            cpu0 = CpuNs(pid);
            lines0 = LineCount(st);
        }
        if (first && !stopped && now - *first >= std::chrono::duration<double>(seconds)) {
            cpu1 = CpuNs(pid);
            lines1 = LineCount(st);
            ::kill(pid, SIGTERM);
            stopped = true;
            stop_at = now;
        }
        if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            end_at = now + std::chrono::seconds(2);  // the last messages on their way
            if (!stopped) {
                std::fprintf(stderr, "jx3-mqtt-latency: the host ended early\n");
                stop_at = now;
            }
        }
        if (exited && now >= end_at) break;
    }
    mosquitto_destroy(mosq);
    mosquitto_lib_cleanup();
    if (!first) {
        std::fprintf(stderr, "jx3-mqtt-latency: no record line\n");
        return 1;
    }

    const Clock::time_point from = *first + warm;
    std::vector<double> lat;
    std::size_t lines = 0, missing = 0, behind_at_stop = 0, max_behind = 0;
    std::size_t least = SIZE_MAX, most = 0;
    for (const auto& [id, u] : st.upses) {
        if (u.msgs.size() > u.lines.size()) {
            std::fprintf(stderr,
                         "jx3-mqtt-latency: data id %u has %zu messages for %zu lines: lines "
                         "were lost, the figures do not hold\n",
                         id, u.msgs.size(), u.lines.size());
            return 1;
        }
        std::size_t got_before_stop = 0;
        for (std::size_t k = 0; k < u.lines.size(); ++k) {
            if (u.lines[k] > stop_at) break;
            if (k < u.msgs.size() && u.msgs[k] <= stop_at) ++got_before_stop;
            if (u.lines[k] < from) continue;
            ++lines;
            if (k < u.msgs.size())
                lat.push_back(Ms(u.msgs[k] - u.lines[k]));
            else
                ++missing;
        }
        std::size_t lines_before_stop = 0;
        for (const auto& t : u.lines)
            if (t <= stop_at) ++lines_before_stop;
        behind_at_stop += lines_before_stop - std::min(lines_before_stop, got_before_stop);
        max_behind = std::max(max_behind, u.max_behind);
        least = std::min(least, got_before_stop);
        most = std::max(most, got_before_stop);
    }
    std::printf("upses %zu  records %zu  missing %zu\n", st.upses.size(), lines, missing);
    std::printf("message after its line, ms: p50 %.3f  p90 %.3f  p99 %.3f  max %.3f\n",
                Quantile(lat, 0.5), Quantile(lat, 0.9), Quantile(lat, 0.99),
                lat.empty() ? 0.0 : *std::max_element(lat.begin(), lat.end()));
    std::printf(
        "records not yet on the broker: at the stop %zu (all UPSes), at worst %zu (one UPS)\n",
        behind_at_stop, max_behind);
    std::printf("messages per UPS before the stop: least %zu  most %zu\n",
                least == SIZE_MAX ? 0 : least, most);
    if (sampled && lines1 > lines0 && cpu1 > cpu0)
        std::printf(
            "host CPU per device-round: %.1f us (%zu device-rounds)\n",
            static_cast<double>(cpu1 - cpu0) / 1000.0 / static_cast<double>(lines1 - lines0),
            lines1 - lines0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
