// Which thread of a polling host waits for the disk. The loop (the main
// thread) serves the ports and the clients; the commits, the retention's
// batches and the checkpoints run on the store's thread, so every sync of
// the database's files is that thread's. Seen with strace, where a process
// may be traced here.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

constexpr double kEnd = 60.0;

// The sync calls in an `strace -f -o` file, by the thread that made them.
std::map<long, int> SyncsByThread(const std::string& trace) {
    std::map<long, int> calls;
    std::istringstream in(ReadFile(trace));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        long tid = 0;
        std::string call;
        if (!(words >> tid >> call)) continue;
        for (const char* name : {"fdatasync(", "fsync(", "sync_file_range("})
            if (call.rfind(name, 0) == 0) ++calls[tid];
    }
    return calls;
}

// The running host's pid, from the state file beside its database.
long HostPidOf(const std::string& db) {
    const std::string state = ReadFile(db + "-state");
    const std::size_t at = state.find("pid ");
    return at == std::string::npos ? 0 : std::strtol(state.c_str() + at + 4, nullptr, 10);
}

TEST(StoreThread, TheLoopMakesNoSyncCallWhileItPollsWritesAndThins) {
#ifdef JX3_UNDER_EMULATOR
    GTEST_SKIP() << "an emulator's threads are not the program's";
#endif
    const std::string strace = "/usr/bin/strace";
    if (!Exists(strace) ||
        std::system((strace + " -f -qq -e trace=none true >/dev/null 2>&1").c_str()) != 0)
        GTEST_SKIP() << "strace is not installed, or may not trace here";
    TempDir dir;
    const std::string db = dir / "host.db";
    const std::string trace = dir / "syncs.trace";
    Sim sim = StartSim({});
    {
        Process host(
            HostArgs({"--port", sim.port, "--rounds", "30", "--interval", "0.05", "--db", db}));
        ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    }
    // The rows 40 days old, within one minute: due for thinning.
    ExecSql(db,
            "UPDATE history SET saved_unix = CAST(strftime('%s', 'now') AS INTEGER)"
            " - 40 * 86400 - 3600 - (CAST(strftime('%s', 'now') AS INTEGER) % 60) + seq");

    std::vector<std::string> argv = {
        strace, "-f", "-qq", "--seccomp-bpf", "-e", "trace=fdatasync,fsync,sync_file_range",
        "-o",   trace};
    // A leak checker cannot run under a tracer (a sanitized build's host
    // would end in its fatal error): off for this run, the rest kept.
    const char* asan = std::getenv("ASAN_OPTIONS");
    argv.push_back("/usr/bin/env");
    argv.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr && *asan != '\0' ? asan : "") +
                   (asan != nullptr && *asan != '\0' ? ":" : "") + "detect_leaks=0");
    for (std::string& a : HostArgs({"--port", sim.port, "--interval", "0.05", "--db", db}))
        argv.push_back(std::move(a));
    Process traced(argv);
    ASSERT_TRUE(traced.WaitForStderr("retention: thinned", kEnd)) << traced.Err();
    // Records written after the batch too.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(traced.ReadLine(kEnd)) << traced.Err();
    const long pid = HostPidOf(db);
    ASSERT_GT(pid, 0);
    // The host stops as always: its last rows written and the log copied
    // in, by the store's thread as well.
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
    ASSERT_EQ(traced.Wait(kEnd), 0) << traced.Err();

    const std::map<long, int> syncs = SyncsByThread(trace);
    int others = 0;
    for (const auto& [tid, n] : syncs)
        if (tid != pid) others += n;
    EXPECT_EQ(syncs.count(pid), 0u) << "the loop synced " << syncs.at(pid) << " times";
    // The trace saw the commits' syncs, on the other thread.
    EXPECT_GT(others, 0);
    const auto rows = ReadHistory(db);
    EXPECT_GT(rows.size(), 2u + 5u);
    EXPECT_EQ(IntegrityCheck(db), "ok");
}

}  // namespace
}  // namespace e2e
