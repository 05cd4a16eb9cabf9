// What the server's process tests share: the host started with the server
// on a free loopback port, the real clients run to their end, a raw TCP
// client, and scenarios for the simulator.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace nuttest {

constexpr double kLong = 60.0;  // seconds any one event may take on a loaded machine
// The host's interval in tests that need its record served: a record is
// stale after three intervals, and at 0.3 s a busy two-core machine has
// been seen to hold a round back past that.
constexpr const char* kServedInterval = "1";

// jx3-host with `args` and --nut-listen 127.0.0.1:0; `port` is the one
// bound. Its record lines go to a file (`records`), so that a test busy
// elsewhere never leaves it blocked on a full pipe.
struct Host {
    std::unique_ptr<e2e::Process> process;
    unsigned short port = 0;
    std::string records;
    std::string at(const std::string& ups) const {
        return ups + "@127.0.0.1:" + std::to_string(port);
    }
    std::size_t RecordCount() const;
    // Waits until the host has printed `n` records in all.
    bool WaitRecords(std::size_t n, double timeout_s = kLong) const;
};
Host StartHost(const e2e::TempDir& dir, std::vector<std::string> args);

// A program run to its end.
struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};
Ran RunProgram(std::vector<std::string> argv, double timeout_s = kLong);

// The simulator's answer fields, all fixed; `q1_status` is Q1 field 7 (its
// first character: 1 on battery), `charge` Q6 field 15, `runtime` Q6 field
// 14 (seconds; by default the real unit's, far above battery.runtime.low).
std::string Scenario(const std::string& q1_status = "00000001", const std::string& charge = "100",
                     const std::string& runtime = "2293");
// Writes the file whole under a new name, then renames it over `path`.
void WriteAtomically(const std::string& path, const std::string& content);

// upsmon (Debian's /lib/nut/upsmon) with upsmon.conf in `conf_dir`, in the
// foreground. As root it runs in a mount namespace of its own with a
// private /run/nut, where upsmon keeps its pid file whatever its
// environment says: several upsmons (a primary beside a secondary, two
// suites side by side) then do not see each other's. Not as root: upsmon
// as it is, one at a time on the machine (*isolated false).
// Without a namespace of its own (not root, or `unshare -m` refused here),
// upsmon runs as it is.
std::vector<std::string> UpsmonArgv(const std::string& conf_dir, bool* isolated = nullptr);
// Why upsmons cannot each have a mount namespace here ("" when they can):
// each needs its own /run/nut, and two on one machine refuse each other.
std::string MountNamespaceProblem();

// Outside a namespace of its own, one upsmon at a time on the machine:
// the tests that start one without isolation wait their turn on a lock
// file (at most `timeout_s`, then throw), instead of failing on each
// other's pid file when CTest runs them side by side. Isolated: no wait.
class UpsmonTurn {
  public:
    explicit UpsmonTurn(bool isolated, double timeout_s = 180);
    ~UpsmonTurn();
    UpsmonTurn(const UpsmonTurn&) = delete;
    UpsmonTurn& operator=(const UpsmonTurn&) = delete;

  private:
    int fd_ = -1;
};

// The pid in the machine's /run/nut/upsmon.pid if an upsmon of that pid
// lives, else "".
std::string LiveUpsmonPid();

// Calls `done` until it is true, at most `timeout_s`; false if it never was.
bool WaitUntil(const std::function<bool()>& done, double timeout_s = kLong);

// A plain TCP client of 127.0.0.1:port, every wait bounded.
class Client {
  public:
    // `from`: the loopback address to connect from ("127.0.0.2"), so that a
    // test can be clients of several addresses; null: the system's choice.
    explicit Client(unsigned short port, const char* from = nullptr);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Writes all of it; false once the server has closed or reset.
    bool Send(const std::string& bytes);
    // The next line without its '\n'; "" with closed() once the server
    // closed; throws when nothing comes in time.
    std::string Line(double timeout_s = kLong);
    // Reads and drops everything until the server closes; true if it did in time.
    bool WaitClosed(double timeout_s = kLong);
    void ShutdownWrite();
    bool closed() const { return closed_; }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    std::string buf_;
    bool closed_ = false;
};

// One request, its answer lines up to and including the one that ends it
// (the END line of a list, else the first line).
std::vector<std::string> Ask(Client& c, const std::string& request);

}  // namespace nuttest
