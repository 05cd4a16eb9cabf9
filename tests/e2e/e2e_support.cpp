#include "tests/e2e/e2e_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "driver/jx3_50m_data.h"
#include "driver/jx3_50m_fields.h"
#include "model/jx3_50m_readings.h"
#include "model/jx3_50m_snapshot.h"

namespace e2e {

using Clock = std::chrono::steady_clock;

// HostPath() and the other paths: e2e_paths.cpp, compiled per suite.

// --- files ---------------------------------------------------------------------

TempDir::TempDir() {
    // An empty TMPDIR counts as unset. mkdtemp writes the unique name over the six X characters in
    // place, so the template has to be a writable string of our own, and path_ takes it only after
    // the call.
    const char* base = std::getenv("TMPDIR");
    std::string templ =
        std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/jx3-e2e-XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr)
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    path_ = templ;
}

// FTW_DEPTH visits the contents before their directory, which remove() needs because it deletes
// only empty directories. FTW_PHYS keeps the walk from following a symbolic link out of the
// folder. A failed remove ends the walk and is not reported, so cleaning up does not fail a test.
TempDir::~TempDir() {
    nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// An empty file comes back as an empty string: copying no characters sets the fail bit of s, which
// is not looked at. Only a file that cannot be opened throws.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// lstat looks at the name itself, so a symbolic link whose target is gone still exists here. Any
// error, not just a missing file, gives false.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A folder that cannot be opened gives the same empty list as an empty one. The names come in the
// order the file system returns them; a caller that compares several has to sort, as Snapshot
// does.
std::vector<std::string> ListDir(const std::string& path) {
    std::vector<std::string> out;
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return out;
    // The large-file readdir: on 32-bit targets the other fails on a file
    // system with 64-bit inode numbers.
    while (dirent64* e = readdir64(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(name);
    }
    closedir(d);
    return out;
}

// --- processes -----------------------------------------------------------------

Process::Process(std::vector<std::string> argv, SpawnOptions options) {
    // Throws for an empty argv before any pipe or process exists.
    name_ = argv.at(0);
    int out[2], err[2];
    // Close-on-exec drops the child's original pipe descriptors at execv, while the copies made by
    // dup2 do not carry the flag and stay open. Without it the child would hold the read end of
    // its own standard output, and closing ours would not make its writes fail.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2: " + std::string(std::strerror(errno)));
    // Built before the fork because growing a vector allocates, which is not allowed between fork
    // and exec. The pointers lead into argv's strings, which stay unchanged until then, and execv
    // needs the null pointer at the end.
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(&a[0]);
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, STDIN_FILENO);
        // Status 126 means the child's setup failed and 127 that execv did; Wait hands both back
        // like any exit status. The file is opened before the chdir below, so a relative
        // stdout_path is taken from the test's own folder, whereas a relative program path is
        // looked up in the new one.
        if (!options.stdout_path.empty()) {
            const int fd = ::open(options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0) _exit(126);
            dup2(fd, STDOUT_FILENO);
        } else {
            dup2(out[1], STDOUT_FILENO);
        }
        dup2(err[1], STDERR_FILENO);
        // Limits survive execv, so the program starts under this one. It applies to regular files,
        // not to the pipes. By default both the soft and the hard limit are set; with
        // file_size_soft the inherited hard limit is read back and kept, which lets the program
        // raise its soft limit again.
        if (options.file_size_limit) {
            struct rlimit lim {
                *options.file_size_limit, *options.file_size_limit
            };
            if (options.file_size_soft && getrlimit(RLIMIT_FSIZE, &lim) == 0)
                lim.rlim_cur = *options.file_size_limit;
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent has just closed its write ends. Had it kept them, the streams would not reach end
    // of file when the child ends, and Wait would run into its deadline.
    out_fd_ = out[0];
    err_fd_ = err[0];
    // The kernel rounds the size up, to a page at least, so a small pipe still holds some output
    // before the child blocks.
    if (options.stdout_pipe_size) ::fcntl(out_fd_, F_SETPIPE_SZ, *options.stdout_pipe_size);
    // With the last read end closed, the child's writes to standard output raise SIGPIPE or fail
    // with EPIPE. When output goes to a file the pipe has no use. Either way -1 marks the stream
    // as ended for Pump and Wait, and out_ stays empty.
    if (options.stdout_reader_gone || !options.stdout_path.empty()) {
        ::close(out_fd_);
        out_fd_ = -1;
    }
}

// A child not yet waited for is killed and reaped, so a test that leaves early through a failed
// ASSERT leaves neither a running program nor a zombie. Once Wait has reaped it the pid may belong
// to another process and must not be signalled.
Process::~Process() {
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

// Does one poll and at most one read of 4096 bytes per stream, then returns even if nothing came;
// callers loop and check their own condition and deadline. While read_stdout_ is false, standard
// output stays in the pipe, so a child that writes enough will block.
void Process::Pump(Clock::time_point deadline) {
    pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0 && read_stdout_) fds[n++] = pollfd{out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = pollfd{err_fd_, POLLIN, 0};
    if (n == 0) return;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A negative timeout would make poll wait without end, so a deadline 5 ms in the past becomes
    // 0, which only looks at what is ready.
    const int timeout = left.count() < 0 ? 0 : static_cast<int>(left.count());
    if (::poll(fds, static_cast<nfds_t>(n), timeout) <= 0) return;
    for (int i = 0; i < n; ++i) {
        // A hang-up is reported in revents without being asked for, so the end of a stream also
        // leads to the read below, which returns 0 and closes our side. An interrupted read leaves
        // the stream open for the next call; other errors count as its end.
        if (fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        const bool is_out = fds[i].fd == out_fd_;
        if (got > 0) {
            (is_out ? out_ : err_).append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            ::close(fds[i].fd);
            (is_out ? out_fd_ : err_fd_) = -1;
        }
    }
}

// Lines already in out_ are served first, even after the process has ended or with a timeout of
// zero. out_pos_ remembers how far the caller has read. A last piece without a newline is not
// returned: "a\nb" gives "a" and then nothing.
std::optional<std::string> Process::ReadLine(double timeout_s) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeout_s));
    for (;;) {
        const std::size_t nl = out_.find('\n', out_pos_);
        if (nl != std::string::npos) {
            std::string line = out_.substr(out_pos_, nl - out_pos_);
            out_pos_ = nl + 1;
            return line;
        }
        if (out_fd_ < 0 || !read_stdout_ || Clock::now() >= deadline) return std::nullopt;
        Pump(deadline);
    }
}

// Searches everything written since the start, not just what arrives during the call, so text
// printed earlier satisfies it at once. To wait for a message to come again, pass a higher count.
// Matches do not overlap: "aa" is found twice in "aaaa". Pumping also takes in standard output, so
// the child does not block on it meanwhile.
bool Process::WaitForStderr(const std::string& text, double timeout_s, std::size_t count) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeout_s));
    for (;;) {
        std::size_t found = 0;
        for (std::size_t at = err_.find(text); at != std::string::npos && found < count;
             at = err_.find(text, at + text.size()))
            ++found;
        if (found >= count) return true;
        if (err_fd_ < 0 || Clock::now() >= deadline) return false;
        Pump(deadline);
    }
}

// Does nothing once the process is reaped, because its pid may have been given to another by then.
void Process::Kill(int sig) {
    if (!reaped_) ::kill(pid_, sig);
}

int Process::Wait(double timeout_s) {
    // Standard output is read from here on even if the test had held it back; otherwise a child
    // blocked on a full pipe could not end.
    read_stdout_ = true;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeout_s));
    while ((out_fd_ >= 0 || err_fd_ >= 0) && Clock::now() < deadline) Pump(deadline);
    // A stream still open means the deadline passed. The child is killed and reaped before the
    // throw, so the destructor has nothing left to do, and the message carries what it wrote to
    // standard error.
    if (out_fd_ >= 0 || err_fd_ >= 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        reaped_ = true;
        throw std::runtime_error(name_ + " did not end within " + std::to_string(timeout_s) +
                                 " s; killed. Its standard error:\n" + err_);
    }
    // The status is collected once and kept, so a second Wait returns the same value without
    // another waitpid.
    if (!reaped_) {
        waitpid(pid_, &status_, 0);
        reaped_ = true;
    }
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    // Follows the shell's convention: a process killed by SIGKILL, signal 9, gives 137.
    if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
    return -1;
}

// Watches several processes with one poll, for conditions that depend on more than one of them.
// Unlike Pump it reads standard output whatever read_stdout_ says. The condition is tested before
// the first poll, so one that already holds returns at once.
bool Process::PumpUntil(const std::vector<Process*>& processes, const std::function<bool()>& done,
                        double timeout_s) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeout_s));
    for (;;) {
        if (done()) return true;
        // Rebuilt on each pass because streams close along the way. Entry i of owner tells whose
        // stream entry i of fds is, so the two must grow together.
        std::vector<pollfd> fds;
        std::vector<std::pair<Process*, bool>> owner;  // process, standard output
        for (Process* p : processes) {
            if (p->out_fd_ >= 0) {
                fds.push_back(pollfd{p->out_fd_, POLLIN, 0});
                owner.emplace_back(p, true);
            }
            if (p->err_fd_ >= 0) {
                fds.push_back(pollfd{p->err_fd_, POLLIN, 0});
                owner.emplace_back(p, false);
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Nothing more can arrive, or the time is up: the condition gets one last look, since time
        // may have been part of it. As no poll happens with time at or below zero, the timeout
        // below needs no clamp.
        if (fds.empty() || left.count() <= 0) return done();
        if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            Process& p = *owner[i].first;
            const bool is_out = owner[i].second;
            char buf[4096];
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (is_out ? p.out_ : p.err_).append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                (is_out ? p.out_fd_ : p.err_fd_) = -1;
            }
        }
    }
}

// Gives the complete lines from the very start, including those ReadLine has handed out, and
// leaves out an unfinished last one. It does not read from the pipe, so it shows only what earlier
// waits collected.
std::vector<std::string> Process::OutLines() const {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    for (std::size_t nl; (nl = out_.find('\n', pos)) != std::string::npos; pos = nl + 1)
        lines.push_back(out_.substr(pos, nl - pos));
    return lines;
}

std::vector<std::string> HostArgs(std::vector<std::string> args) {
    // The simulator writes each answer at once, so nothing follows a
    // carriage return unless a fault puts it there: a short quiet window
    // keeps the tests' rounds short. Tests of the window give their own.
    if (std::find(args.begin(), args.end(), "--answer-quiet") == args.end())
        args.insert(args.begin(), {"--answer-quiet", kTestAnswerQuiet});
    // Inserted last so that it ends up first: the list becomes the host's path, --plugin and its
    // path, the quiet window if it was added, then the test's own arguments. Process takes the
    // first entry as the program to run.
    args.insert(args.begin(), {HostPath(), "--plugin", PluginPath()});
    return args;
}

Sim StartSim(std::vector<std::string> args) {
    args.insert(args.begin(), SimPath());
    Sim sim;
    sim.process = std::make_unique<Process>(args);
    // The simulator's first line is the port to hand to the host, so a caller gets a Sim only once
    // that is known. If none comes within ten seconds, the throw destroys sim and with it the
    // child.
    const std::optional<std::string> first = sim.process->ReadLine(10.0);
    if (!first || first->empty())
        throw std::runtime_error("the simulator printed no port; its standard error:\n" +
                                 sim.process->Err());
    sim.port = *first;
    return sim;
}

// The voltage goes unescaped into a JSON string as the first Q1 field, and the other fields are
// constant. Two scenarios with different voltages therefore give records that can be told apart.
std::string FixedScenario(const std::string& input_voltage) {
    return "{\"drift\": false,"
           " \"RT\": [\"JXPWR\", \"JX350\", \"V2.1\", \"3/3\", \"50\", \"0.90\", \"220\", \"50.0\","
           " \"32\", \"76\"],"
           " \"Q1\": [\"" +
           input_voltage +
           "\", \"221.0\", \"220.0\", \"23\", \"50.0\", \"2.27\","
           " \"28.5\", \"00000001\"],"
           " \"Q6\": [\"221.3\", \"222.0\", \"220.6\", \"50.0\", \"220.0\", \"220.1\", \"219.9\","
           " \"50.0\", \"023\", \"025\", \"021\", \"217.9\", \"217.6\", \"31.5\", \"045\", \"100\","
           " \"L0\"]}";
}

// --- the simulator's log and the records it implies ------------------------------

std::string BytesOf(const std::string& utf8) {
    // The log holds each wire byte as the code point of the same number, so bytes from 0x80 up
    // appear as two UTF-8 bytes. This turns them back into one.
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if ((c & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
            // For C3 A9 the lead byte gives 3 << 6 = 0xC0 and the second byte gives 0x29, together
            // the byte 0xE9. A lead byte of C4 or more yields at least 0x100, which is no byte,
            // and throws.
            const unsigned cp =
                ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
            if (cp > 0xFF) throw std::runtime_error("not a byte: code point " + std::to_string(cp));
            out += static_cast<char>(cp);
            ++i;
        } else {
            throw std::runtime_error("not a byte: UTF-8 lead byte " + std::to_string(c));
        }
    }
    return out;
}

Json::Value ParseJson(const std::string& text) {
    Json::CharReaderBuilder b;
    // Strict mode also refuses comments, duplicate keys and text after the value, so a host line
    // with such a slip fails to parse instead of being read leniently.
    Json::CharReaderBuilder::strictMode(&b.settings_);
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    Json::Value v;
    std::string errs;
    if (!reader->parse(text.data(), text.data() + text.size(), &v, &errs))
        throw std::runtime_error("not JSON (" + errs + "): " + text);
    return v;
}

std::vector<SimAnswer> ParseSimLog(const std::vector<std::string>& lines) {
    std::vector<SimAnswer> out;
    for (const std::string& line : lines) {
        if (line.empty()) continue;
        const Json::Value v = ParseJson(line);
        // A key missing from the log line reads as null and becomes an empty string rather than an
        // error.
        out.push_back(SimAnswer{v["command"].asString(), BytesOf(v["answer"].asString()),
                                BytesOf(v["meant"].asString()), v["fault"].asString()});
    }
    return out;
}

std::vector<SimAnswer> ReadSimLog(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return ParseSimLog(lines);
}

namespace {
// Neighbouring spaces give an empty field between them, so "a  b" has three fields, and an empty
// text has one empty field. Merging spaces would shift the later fields to wrong positions.
std::vector<std::string> SplitAtSpaces(const std::string& text) {
    std::vector<std::string> fields;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t sp = text.find(' ', pos);
        fields.push_back(text.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos));
        if (sp == std::string::npos) break;
        pos = sp + 1;
    }
    return fields;
}

// A number as the UPS writes one: [sign] digits [. digits], or its
// placeholder of dashes with at most one dot.
bool NumberForm(const std::string& f) {
    // Tested ahead of the digits, which a placeholder such as "---.-" lacks. A negative number
    // such as "-2.5" contains digits, fails this test and goes on to the one below.
    if (!f.empty() && f.find_first_not_of("-.") == std::string::npos && f[0] == '-' &&
        std::count(f.begin(), f.end(), '.') <= 1)
        return true;
    std::size_t at = f.empty() || (f[0] != '+' && f[0] != '-') ? 0 : 1;
    // Moves at past a run of digits and tells whether there was one. Since a run is required on
    // both sides of a dot, "5." and ".5" are refused, and the last return refuses anything left
    // over, as in "50V".
    auto digits = [&] {
        const std::size_t from = at;
        while (at < f.size() && f[at] >= '0' && f[at] <= '9') ++at;
        return at > from;
    };
    if (!digits()) return false;
    if (at < f.size() && f[at] == '.') {
        ++at;
        if (!digits()) return false;
    }
    return at == f.size();
}

// The fields of an answer as the driver takes it: from after its last "("
// to before the byte ahead of the carriage return, whatever that byte is
// (the last field's own last character from real units, ")" from some
// firmware), split at every space; nothing when the driver refuses it
// (longer than its buffer, no "(", a byte not printable, the wrong field
// count, a number field that is no number).
std::optional<std::vector<std::string>> Framed(const std::string& answer, jx3driver::Answer which) {
    if (answer.size() < 3 || answer.back() != '\r' || answer.size() > 4096) return std::nullopt;
    const std::size_t open = answer.rfind('(', answer.size() - 2);
    if (open == std::string::npos || open + 2 >= answer.size()) return std::nullopt;
    const std::string text = answer.substr(open + 1, answer.size() - open - 3);
    for (const unsigned char c : text)
        if (c < 0x20 || c > 0x7E) return std::nullopt;
    std::vector<std::string> fields = SplitAtSpaces(text);
    const std::size_t taken = jx3driver::RowsOf(which).fields_taken;
    if (which == jx3driver::Answer::Q1 ? fields.size() != taken : fields.size() < taken)
        return std::nullopt;
    const jx3driver::AnswerRows rows = jx3driver::RowsOf(which);
    for (std::size_t i = rows.first; i < rows.first + rows.count; ++i) {
        const jx3driver::FieldRow& row = jx3driver::kFields[i];
        if (jx3driver::IsNumber(row.conv) && !NumberForm(fields[row.index])) return std::nullopt;
    }
    return fields;
}

void Store(const std::vector<std::string>& fields, jx3driver::Answer which, unsigned char* record) {
    const jx3driver::AnswerRows rows = jx3driver::RowsOf(which);
    for (std::size_t i = rows.first; i < rows.first + rows.count; ++i) {
        const std::string& f = fields[jx3driver::kFields[i].index];
        jx3driver::StoreField(jx3driver::kFields[i], f.c_str(), f.size(), record);
    }
}
}  // namespace

std::vector<std::vector<unsigned char>> CompletedRounds(const std::vector<SimAnswer>& log,
                                                        uint32_t data_id) {
    std::vector<std::vector<unsigned char>> out;
    std::vector<unsigned char> record(sizeof(JX3_50M_Data_t), 0);
    std::memcpy(record.data(), &data_id, 4);
    int step = -1;  // the answers of the current round taken so far
    for (const SimAnswer& a : log) {
        jx3driver::Answer which;
        if (a.command == "RT") {
            which = jx3driver::Answer::RT;
            step = 0;
        } else if (a.command == "Q1" && step == 1) {
            which = jx3driver::Answer::Q1;
        } else if (a.command == "Q6" && step == 2) {
            which = jx3driver::Answer::Q6;
        } else {
            step = -1;
            continue;
        }
        const auto fields = Framed(a.answer, which);
        if (!fields) {
            step = -1;
            continue;
        }
        Store(*fields, which, record.data());
        if (++step == 3) {
            out.emplace_back(record.begin(), record.begin() + 116);
            step = -1;
        }
    }
    return out;
}

std::vector<unsigned char> RecordOf(const std::string& rt, const std::string& q1,
                                    const std::string& q6, uint32_t data_id) {
    std::vector<unsigned char> record(sizeof(JX3_50M_Data_t), 0);
    std::memcpy(record.data(), &data_id, 4);
    const std::pair<const std::string*, jx3driver::Answer> answers[] = {
        {&rt, jx3driver::Answer::RT}, {&q1, jx3driver::Answer::Q1}, {&q6, jx3driver::Answer::Q6}};
    for (const auto& [wire, which] : answers) {
        // The driver drops the byte before the carriage return, whatever it is.
        if (wire->size() < 3 || wire->front() != '(' || wire->back() != '\r')
            throw std::runtime_error("not a clean answer: " + *wire);
        const auto fields = SplitAtSpaces(wire->substr(1, wire->size() - 3));
        if (fields.size() < jx3driver::RowsOf(which).fields_taken)
            throw std::runtime_error("too few fields: " + *wire);
        Store(fields, which, record.data());
    }
    record.resize(116);
    return record;
}

// --- the database ------------------------------------------------------------------

namespace {
// Holds one connection for the length of a scope. Statements from Prepare belong to the caller and
// must be finalized before the Db goes, because sqlite3_close refuses to close a connection that
// still has some.
class Db {
  public:
    explicit Db(const std::string& path, int flags = SQLITE_OPEN_READONLY) {
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            // SQLite usually hands out a handle even when opening fails, and the message lives in
            // it. So the text is copied first and the handle closed here, as the destructor does
            // not run after a throwing constructor.
            const std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            throw std::runtime_error("cannot open " + path + ": " + msg);
        }
        // A running host may hold a lock on the file; SQLite then retries for up to five seconds
        // before it reports the database as busy.
        sqlite3_busy_timeout(db_, 5000);
    }
    ~Db() { sqlite3_close(db_); }
    void Exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            const std::string msg = err != nullptr ? err : "error";
            sqlite3_free(err);
            throw std::runtime_error(sql + ": " + msg);
        }
    }
    sqlite3_stmt* Prepare(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_));
        return st;
    }
    sqlite3* handle() const { return db_; }

  private:
    sqlite3* db_ = nullptr;
};

std::string Text(sqlite3_stmt* st, int col) {
    // The text is fetched before its length, so the length counts the UTF-8 form. NULL becomes an
    // empty string.
    const unsigned char* t = sqlite3_column_text(st, col);
    return t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(st, col)) : "";
}

std::vector<unsigned char> Blob(sqlite3_stmt* st, int col) {
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, col));
    return p ? std::vector<unsigned char>(p, p + sqlite3_column_bytes(st, col))
             : std::vector<unsigned char>();
}
}  // namespace

std::vector<HistoryRow> ReadHistory(const std::string& path) {
    Db db(path);
    // Naming a column the table lacks would make the query itself fail, so the table is asked
    // first. Without an annex column NULL is selected in its place, which keeps the column numbers
    // the same and reads as an empty annex.
    sqlite3_stmt* has =
        db.Prepare("SELECT 1 FROM pragma_table_info('history') WHERE name = 'annex'");
    const bool with_annex = sqlite3_step(has) == SQLITE_ROW;
    sqlite3_finalize(has);
    sqlite3_stmt* st = db.Prepare(std::string("SELECT seq, data_id, saved_at, record, ") +
                                  (with_annex ? "annex" : "NULL") + " FROM history ORDER BY seq");
    std::vector<HistoryRow> out;
    while (sqlite3_step(st) == SQLITE_ROW)
        out.push_back(HistoryRow{sqlite3_column_int64(st, 0),
                                 static_cast<uint32_t>(sqlite3_column_int64(st, 1)), Text(st, 2),
                                 Blob(st, 3), Text(st, 4)});
    sqlite3_finalize(st);
    return out;
}

std::vector<CacheRow> ReadCache(const std::string& path) {
    Db db(path);
    sqlite3_stmt* st =
        db.Prepare("SELECT data_id, data_type, saved_at, record FROM cache ORDER BY data_id");
    std::vector<CacheRow> out;
    while (sqlite3_step(st) == SQLITE_ROW)
        out.push_back(CacheRow{static_cast<uint32_t>(sqlite3_column_int64(st, 0)),
                               sqlite3_column_int(st, 1), Text(st, 2), Blob(st, 3)});
    sqlite3_finalize(st);
    return out;
}

std::vector<AlarmRow> ReadAlarms(const std::string& path) {
    Db db(path);
    sqlite3_stmt* st = db.Prepare(
        "SELECT data_id, signal, field, state, direction, at, value, threshold, level"
        " FROM alarms ORDER BY seq");
    std::vector<AlarmRow> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
        AlarmRow a;
        a.data_id = static_cast<uint32_t>(sqlite3_column_int64(st, 0));
        a.signal = Text(st, 1);
        a.field = Text(st, 2);
        a.state = Text(st, 3);
        a.direction = Text(st, 4);
        a.at = Text(st, 5);
        a.value = sqlite3_column_double(st, 6);
        a.threshold = sqlite3_column_double(st, 7);
        a.level = sqlite3_column_int(st, 8);
        out.push_back(a);
    }
    sqlite3_finalize(st);
    return out;
}

std::string IntegrityCheck(const std::string& path) {
    Db db(path);
    // A sound database answers with the single row "ok"; otherwise the first row describes a
    // problem, and that text is returned for the test to show.
    sqlite3_stmt* st = db.Prepare("PRAGMA integrity_check");
    std::string out = sqlite3_step(st) == SQLITE_ROW ? Text(st, 0) : "no answer";
    sqlite3_finalize(st);
    return out;
}

void ExecSql(const std::string& path, const std::string& sql) {
    // Creates the file if it is missing, so a test can lay down a database before the host first
    // runs. The text may hold several statements separated by semicolons.
    Db db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.Exec(sql);
}

std::vector<std::pair<std::string, std::string>> Snapshot(const std::string& dir) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& name : ListDir(dir)) {
        struct stat st {};
        const std::string path = dir + "/" + name;
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            out.emplace_back(name, ReadFile(path));
    }
    // Folder order is not fixed, so sorting by name is what lets a test compare a snapshot from
    // before with one from after. Subfolders and symbolic links are left out.
    std::sort(out.begin(), out.end());
    return out;
}

void SetCacheRecord(const std::string& path, uint32_t data_id,
                    const std::vector<unsigned char>& rec) {
    Db db(path, SQLITE_OPEN_READWRITE);
    sqlite3_stmt* st = db.Prepare("UPDATE cache SET record = ?1 WHERE data_id = ?2");
    sqlite3_bind_blob(st, 1, rec.data(), static_cast<int>(rec.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, data_id);
    // An update that matches no row also ends in SQLITE_DONE, so the row for data_id has to exist
    // beforehand. The statement is finalized before the throw so that the connection can close.
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw std::runtime_error("cannot update the cache row");
}

// --- lines -------------------------------------------------------------------------

std::vector<unsigned char> FromHex(const std::string& hex) {
    std::vector<unsigned char> out;
    // Takes two digits at a time: "5a0" gives the one byte 0x5A and the odd last digit is dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string Hex(const std::vector<unsigned char>& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::string StampText(const std::vector<unsigned char>& r) {
    char buf[64];
    // The year is stored low byte first: EA 07 is 0x07EA, or 2026. The remaining parts take one
    // byte each. A record without its stamp, such as one from CompletedRounds, makes at() throw.
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", r.at(116) | (r.at(117) << 8),
                  r.at(118), r.at(119), r.at(120), r.at(121), r.at(122));
    return buf;
}

std::string JsonTime(const std::string& local) {
    // The offset from UTC must be the one in force at that moment, summer time included, so the
    // text goes through seconds and back. It uses this process's time zone, which has to match the
    // host's for the lines to agree.
    const std::time_t t = static_cast<std::time_t>(LocalSeconds(local));
    std::tm tm{};
    localtime_r(&t, &tm);
    char zone[16];
    std::strftime(zone, sizeof zone, "%z", &tm);  // +0100
    std::string out = local;
    out[10] = 'T';
    // Turns "+0100" into "+01:00", the form with a colon that strftime's %z does not give.
    return out + std::string(zone, 3) + ":" + std::string(zone + 3);
}

int64_t LocalSeconds(const std::string& text) {
    std::tm tm{};
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
        throw std::runtime_error("not a time: " + text);
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // Lets mktime decide whether summer time applied; a fixed 0 would be an hour off for summer
    // dates.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm));
}

bool IsAlarmLine(const std::string& line) {
    // True only when the line starts this way. A record line has an "alarm" key too, but further
    // in, so a plain search would take it for an alarm.
    return line.rfind("{\"alarm\":", 0) == 0;
}

std::vector<std::string> RecordLines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (!IsAlarmLine(l)) out.push_back(l);
    return out;
}

std::vector<std::string> AlarmLines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (IsAlarmLine(l)) out.push_back(l);
    return out;
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // A last line without a newline counts as well, unlike in OutLines. A line that holds the text
    // twice is returned once.
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
}

void ExpectRecordLine(const std::string& line, uint32_t data_id,
                      const std::vector<unsigned char>& record, bool restored,
                      const jx3model::LowLevels& low) {
    SCOPED_TRACE(line);
    ASSERT_EQ(record.size(), 123u);
    // JsonCpp keeps no member order, so the order is read off the text.
    const Json::Value v = ParseJson(line);
    // The annex the line carries, as the decoding takes it.
    std::optional<jx3model::Annex> annex;
    if (!v["annex"].isNull()) {
        annex.emplace();
        annex->q1_status = v["annex"]["q1_status"].asString();
        annex->q6_extra = v["annex"]["q6_extra"].asString();
        for (const Json::Value& name : v["annex"]["absent"]) {
            const jx3model::ReadingRow* r = jx3model::ReadingByName(name.asString());
            const std::size_t i =
                jx3driver::FieldIndex(r != nullptr ? r->member : name.asCString());
            ASSERT_LT(i, jx3driver::kFieldCount) << name.asString();
            annex->absent |= uint64_t{1} << i;
        }
    }
    const jx3model::Snapshot snap = jx3model::Decode(record.data(), annex ? &*annex : nullptr, low);
    const std::string head = "{\"data_type\":5035,\"data_id\":" + std::to_string(data_id) +
                             ",\"time\":\"" + JsonTime(StampText(record)) +
                             "\",\"restored\":" + (restored ? "true" : "false") + ",\"status\":\"" +
                             snap.status + "\",\"alarm\":\"" + snap.alarm + "\",\"beeper\":\"" +
                             snap.beeper + "\",\"readings\":{";
    EXPECT_EQ(line.substr(0, head.size()), head);
    const std::string tail = "\"record\":\"" + Hex(record) + "\"}";
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
    EXPECT_EQ(v.getMemberNames().size(), 11u);
    // Every reading by its name, in the table's order, as the number its
    // record member holds in its unit.
    const Json::Value& readings = v["readings"];
    ASSERT_TRUE(readings.isObject());
    EXPECT_EQ(readings.size(), jx3model::kReadingCount);
    std::size_t rpos = line.find("\"readings\":{");
    for (const jx3model::ReadingRow& r : jx3model::kReadings) {
        SCOPED_TRACE(r.name);
        const std::size_t at = line.find(std::string("\"") + r.name + "\":", rpos);
        EXPECT_NE(at, std::string::npos) << "readings out of the table's order";
        if (at != std::string::npos) rpos = at;
        const jx3model::ReadingValue* present = snap.Present(r.name);
        if (present == nullptr) {
            EXPECT_TRUE(readings[r.name].isNull());
            continue;
        }
        ASSERT_TRUE(readings[r.name].isNumeric());
        EXPECT_EQ(readings[r.name].asDouble(), jx3model::ValueOf(r, record.data()));
    }
    EXPECT_LT(rpos, line.find("\"fields\":{"));
    const Json::Value& fields = v["fields"];
    ASSERT_TRUE(fields.isObject());
    EXPECT_EQ(fields.size(), jx3driver::kFieldCount);
    std::size_t pos = line.find("\"fields\":{");
    for (const jx3driver::FieldRow& field_row : jx3driver::kFields) {
        SCOPED_TRACE(field_row.name);
        const std::string key = std::string("\"") + field_row.name + "\":";
        const std::size_t at = line.find(key, pos);
        EXPECT_NE(at, std::string::npos) << "fields out of the table's order";
        if (at != std::string::npos) pos = at;
        const Json::Value& f = fields[field_row.name];
        const unsigned char* p = record.data() + field_row.offset;
        if (!jx3driver::IsNumber(field_row.conv)) {
            ASSERT_TRUE(f.isString());
            std::string want;
            for (unsigned i = 0; i < field_row.width && p[i] != 0; ++i)
                want += static_cast<char>(p[i]);
            EXPECT_EQ(BytesOf(f.asString()), want);
        } else {
            ASSERT_TRUE(f.isNumeric());
            const unsigned raw = p[0] | (p[1] << 8);
            EXPECT_EQ(f.asDouble(), raw / jx3driver::ScaleOf(field_row.conv));
        }
    }
}

void ExpectRowsMatch(const std::vector<HistoryRow>& rows,
                     const std::vector<std::vector<unsigned char>>& expected) {
    // Stops on different counts, since the loop indexes both lists alike. Only the first 116 bytes
    // are then compared, as the expected records carry no stamp.
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("history row " + std::to_string(i));
        ASSERT_EQ(rows[i].record.size(), 123u);
        EXPECT_EQ(
            Hex(std::vector<unsigned char>(rows[i].record.begin(), rows[i].record.begin() + 116)),
            Hex(expected[i]));
        // The row keeps the moment of the record's stamp: one reading of the
        // clock, never a second later.
        EXPECT_EQ(rows[i].saved_at, StampText(rows[i].record));
    }
}

}  // namespace e2e
