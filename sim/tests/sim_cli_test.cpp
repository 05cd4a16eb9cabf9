// The jx3-sim program as a process: its pty path on the first line, the
// link, the answer log, a served --port, clean stops and bad input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/ups_sim.h"
#include "sim_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A scratch directory, removed with what it holds.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/jx3-sim-test-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// jx3-sim with its standard output and error on pipes.
class SimProcess {
  public:
    explicit SimProcess(const std::vector<std::string>& args) {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        posix_spawn_file_actions_addclose(&fa, err[0]);
        std::vector<std::string> all = {JX3_SIM_PROGRAM};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, JX3_SIM_PROGRAM, &fa, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("spawn");
        }
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~SimProcess() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    // The first line of standard output (or error), without its newline.
    std::string FirstLine(bool error = false) {
        std::string line;
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < until) {
            pollfd p{error ? err_ : out_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            char c;
            if (read(p.fd, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }
    void Signal(int sig) { kill(pid_, sig); }
    // The exit status, or -1 if it has not exited within `limit`.
    int Wait(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto until = Clock::now() + limit;
        while (status_ < 0 && Clock::now() < until) {
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return status_;
    }
    // All of a stream, once the process has exited.
    std::string Drain(bool error) {
        std::string all;
        char buf[4096];
        ssize_t n;
        while ((n = read(error ? err_ : out_, buf, sizeof buf)) > 0) all.append(buf, n);
        return all;
    }

  private:
    pid_t pid_ = -1;
    int status_ = -1;
    int out_ = -1;
    int err_ = -1;
};

std::string Ask(int fd, const std::string& command) {
    if (write(fd, command.data(), command.size()) != static_cast<ssize_t>(command.size())) {
        return "write failed";
    }
    return simtest::ReadUntilCr(fd);
}

bool IsSymlink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(SimProgram, ServesAPtyBehindALinkAndLogsWhatItSent) {
    TempDir dir;
    const std::string link = dir / "ups", log = dir / "answers.jsonl";
    WriteFile(link, "a stale file the link replaces");
    SimProcess sim({"--link", link, "--log", log, "--no-drift", "--nak-every", "4"});
    const std::string slave = sim.FirstLine();
    ASSERT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave;
    ASSERT_TRUE(IsSymlink(link));

    jx3sim::SimOptions o;
    o.drift = false;
    o.nak_every = 4;
    jx3sim::Simulator twin(o);
    std::vector<std::string> sent;
    // Two sessions: the port closed and opened again between them.
    for (int session = 0; session < 2; ++session) {
        const int fd = simtest::OpenRaw(link);
        ASSERT_GE(fd, 0);
        for (const char* cmd : {"RT\r", "Q1\r"}) {
            const std::string want = twin.Respond(cmd);
            EXPECT_EQ(Ask(fd, cmd), want);
            sent.push_back(want);
        }
        close(fd);
    }
    EXPECT_EQ(sent[3], "(NAK\r");

    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_FALSE(IsSymlink(link)) << "the link goes with the simulator";

    std::istringstream lines(ReadFile(log));
    std::string line;
    std::vector<std::string> logged;
    while (std::getline(lines, line)) {
        Json::Value v;
        std::istringstream in(line);
        Json::CharReaderBuilder b;
        std::string err;
        ASSERT_TRUE(Json::parseFromStream(b, in, &v, &err)) << line;
        EXPECT_EQ(v["command"].asString(), logged.size() % 2 ? "Q1" : "RT");
        logged.push_back(v["answer"].asString());
    }
    EXPECT_EQ(logged, sent);
}

// --log -: the log lines follow the pty's path on standard output, what
// was meant beside what was sent.
TEST(SimProgram, LogsToStandardOutputWhatItMeantAndSent) {
    SimProcess sim({"--log", "-", "--no-drift", "--echo-every", "2", "--faults-on", "Q1"});
    const std::string slave = sim.FirstLine();
    ASSERT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave;
    jx3sim::SimOptions o;
    o.drift = false;
    const jx3sim::Simulator twin(o);
    const int fd = simtest::OpenRaw(slave);
    ASSERT_GE(fd, 0);
    const std::string q1 = twin.Wire(jx3driver::Answer::Q1);
    EXPECT_EQ(Ask(fd, "Q1\r"), q1);
    std::string echoed = Ask(fd, "Q1\r");
    while (echoed.size() < 2 * q1.size()) {
        const std::string more = Ask(fd, "");
        if (more.empty()) break;
        echoed += more;
    }
    EXPECT_EQ(echoed, q1 + q1);
    close(fd);
    std::vector<Json::Value> lines;
    for (int i = 0; i < 2; ++i) {
        std::istringstream in(sim.FirstLine());
        Json::Value v;
        Json::CharReaderBuilder b;
        std::string err;
        ASSERT_TRUE(Json::parseFromStream(b, in, &v, &err)) << err;
        lines.push_back(v);
    }
    EXPECT_EQ(lines[0]["answer"].asString(), q1);
    EXPECT_EQ(lines[0]["fault"].asString(), "");
    EXPECT_EQ(lines[1]["answer"].asString(), q1 + q1);
    EXPECT_EQ(lines[1]["meant"].asString(), q1);
    EXPECT_EQ(lines[1]["fault"].asString(), "echo");
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
}

// --port: the simulator opens a tty it is given; here the slave of a pty
// whose master the test holds, as a host would hold a real port.
TEST(SimProgram, ServesAGivenPortUntilInterrupted) {
    std::string slave;
    const int master = jx3sim::OpenPty(&slave);
    SimProcess sim({"--port", slave, "--seed", "5", "--chunk", "3"});
    // Once it says so, the port is set up and its queues flushed.
    EXPECT_NE(sim.FirstLine(/*error=*/true).find("serving " + slave), std::string::npos);
    jx3sim::SimOptions o;
    o.seed = 5;
    jx3sim::Simulator twin(o);
    for (const char* cmd : {"RT\r", "Q1\r", "Q6\r", "Q1\r"}) {
        EXPECT_EQ(Ask(master, cmd), twin.Respond(cmd));
    }
    sim.Signal(SIGINT);
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_EQ(sim.Drain(false), "") << "nothing on stdout with --port";
    close(master);
}

// --close-paren ends the answers with ")" before their CR; the adapter's
// pieces, gaps and all, still make the answers a twin simulator gives.
TEST(SimProgram, ClosesAnswersWithABracketWhenAskedAndSendsThemInPieces) {
    SimProcess sim({"--no-drift", "--close-paren", "--adapter-every", "1", "--log", "-"});
    const std::string slave = sim.FirstLine();
    ASSERT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave;
    jx3sim::SimOptions o;
    o.drift = false;
    o.close_paren = true;
    const jx3sim::Simulator twin(o);
    const int fd = simtest::OpenRaw(slave);
    ASSERT_GE(fd, 0);
    for (const auto& [cmd, answer] : {std::make_pair("RT\r", jx3driver::Answer::RT),
                                      std::make_pair("Q1\r", jx3driver::Answer::Q1),
                                      std::make_pair("Q6\r", jx3driver::Answer::Q6)}) {
        const std::string got = Ask(fd, cmd);
        EXPECT_EQ(got, twin.Wire(answer));
        EXPECT_EQ(got.substr(got.size() - 2), ")\r");
        Json::Value v;
        std::istringstream in(sim.FirstLine());
        Json::CharReaderBuilder b;
        std::string err;
        ASSERT_TRUE(Json::parseFromStream(b, in, &v, &err)) << err;
        EXPECT_EQ(v["fault"].asString(), "adapter");
    }
    close(fd);
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
}

TEST(SimProgram, BadInputIsOneLineAndStatusTwo) {
    TempDir dir;
    WriteFile(dir / "broken.json", "{\"RT\": [");
    WriteFile(dir / "short.json", R"({"Q1": ["1", "2"]})");
    WriteFile(dir / "regular-file", "not a tty");
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"--chunk", "-1"},
        {"--echo-every", "-2"},
        {"--adapter-every", "-1"},
        {"--close-paren=maybe"},
        {"--faults-on", "Q2"},
        {"--seed", "many"},
        {"--baud", "0"},
        // Plain decimal, as the host's numbers.
        {"--baud", "1e4"},
        {"--baud", "02400"},
        {"--chunk", "0x10"},
        {"--seed", "-1"},
        {"--seed", "4294967296"},
        {"--nak-every", " 3"},
        {"--group", "010"},
        {"--port", dir / "regular-file"},
        {"--port", dir / "missing"},
        {"--port", "/dev/null", "--baud", "1234"},
        {"--scenario", dir / "missing.json"},
        {"--scenario", dir / "broken.json"},
        {"--scenario", dir / "short.json"},
        {"extra-argument"},
        {"--mode", "0777"},
        {"--mode", "rw"},
        {"--group", "no-such-group-here"},
        {"--port", "/dev/null", "--group", "0"},
    };
    for (const auto& args : cases) {
        SimProcess sim(args);
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
        EXPECT_EQ(sim.Wait(), 2);
        const std::string err = sim.Drain(true);
        EXPECT_EQ(err.rfind("jx3-sim: ", 0), 0u) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(sim.Drain(false), "");
    }
}

// --group and --mode: a pty the service's user can open.
TEST(SimProgram, GivesThePtyTheGroupAndModeAsked) {
    const std::string gid = std::to_string(getgid());
    SimProcess sim({"--group", gid, "--mode", "0660"});
    const std::string slave = sim.FirstLine();
    ASSERT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave;
    struct stat st {};
    ASSERT_EQ(stat(slave.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, getgid());
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(), 0);
}

TEST(SimProgram, HelpListsTheOptions) {
    SimProcess sim({"--help"});
    EXPECT_EQ(sim.Wait(), 0);
    const std::string out = sim.Drain(false);
    for (const char* opt : {"--port",
                            "--link",
                            "--scenario",
                            "--seed",
                            "--no-drift",
                            "--line-rate",
                            "--close-paren",
                            "--baud",
                            "--chunk",
                            "--chunk-pause-ms",
                            "--silent-every",
                            "--nak-every",
                            "--noise-every",
                            "--overflow-every",
                            "--stray-cr-every",
                            "--stray-cr-now-every",
                            "--echo-every",
                            "--crlf-every",
                            "--bad-digit-every",
                            "--late-tail-every",
                            "--burst-every",
                            "--noise-inside-every",
                            "--adapter-every",
                            "--faults-on",
                            "--log"}) {
        EXPECT_NE(out.find(opt), std::string::npos) << opt;
    }
}

}  // namespace
