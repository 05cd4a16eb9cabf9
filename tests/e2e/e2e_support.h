// What the end-to-end tests share: temporary folders, child processes with
// their output read through pipes, the simulator's answer log, the records
// expected from it, and the host's database read back with plain SQL.
#pragma once

#include <json/value.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/jx3_50m_readings.h"

namespace e2e {

// Paths of the programs under test, from the build.
const char* HostPath();
const char* SimPath();
const char* PluginPath();
const char* NoEntryPluginPath();
// Plug-ins that throw an int from get_providers, or a struct from create().
const char* ThrowInGetProvidersPluginPath();
const char* ThrowInCreatePluginPath();

// A fresh folder of its own per test, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);
std::vector<std::string> ListDir(const std::string& path);

struct SpawnOptions {
    // RLIMIT_FSIZE of the child; SIGXFSZ keeps its default action, so a
    // program that does not ignore it is killed by it.
    std::optional<rlim_t> file_size_limit;
    // Only the soft limit: the hard one stays, so the test may raise the
    // child's limit again (prlimit), a disk given room.
    bool file_size_soft = false;
    std::string cwd;  // working directory of the child, if not ours
    // Standard output to this file (e.g. /dev/full) instead of a pipe.
    std::string stdout_path;
    // Standard output a pipe whose reading end is closed at once.
    bool stdout_reader_gone = false;
    // The capacity of the standard output pipe, in bytes (at least a page).
    std::optional<int> stdout_pipe_size;
};

// A child process whose standard output and error are pipes read here.
// Every wait is bounded; a child still running at destruction is killed.
class Process {
  public:
    explicit Process(std::vector<std::string> argv, SpawnOptions options = {});
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // The next line of standard output, without its newline; nothing once
    // the output ends or `timeout_s` passes.
    std::optional<std::string> ReadLine(double timeout_s);
    // Whether standard error holds `text` (since the start; `count` times)
    // within the time.
    bool WaitForStderr(const std::string& text, double timeout_s, std::size_t count = 1);
    void Kill(int sig);
    // Stops (false) or resumes (true) reading standard output: a reader
    // that stalls. Standard error is read on meanwhile.
    void ReadStdout(bool on) { read_stdout_ = on; }
    // Reads until both pipes end and reaps the child: its exit status, or
    // 128 + the signal that ended it. Throws if it does not end in time
    // (the child is killed first).
    int Wait(double timeout_s);

    // Every complete line of standard output read so far.
    std::vector<std::string> OutLines() const;
    // Reads the output of all `processes` as it comes until `done` holds
    // (checked after every read) or `timeout_s` passes; whether it held.
    // Each keeps its pipes drained meanwhile, so none blocks on a full one.
    static bool PumpUntil(const std::vector<Process*>& processes, const std::function<bool()>& done,
                          double timeout_s);
    const std::string& Err() const { return err_; }

  private:
    // Reads what is there, waiting until the deadline for something.
    void Pump(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::size_t out_pos_ = 0;
    std::string err_;
    bool reaped_ = false;
    int status_ = 0;
    std::string name_;
    bool read_stdout_ = true;
};

// The host with the plug-in of this build: {host, --plugin, PATH, args...}.
std::vector<std::string> HostArgs(std::vector<std::string> args);
// The quiet window after an answer that HostArgs gives the host unless the
// test gives one: short, since the tests' rounds are.
inline constexpr const char* kTestAnswerQuiet = "0.01";
// The host's own default at 2400 baud: 10 byte times.
inline constexpr const char* kRealAnswerQuiet = "0.0417";

// A stand-alone simulator serving its own pseudo-terminal; `port` is the
// path it printed first.
struct Sim {
    std::unique_ptr<Process> process;
    std::string port;
};
Sim StartSim(std::vector<std::string> args);

// A simulator scenario without drift, every answer fixed; `input_voltage`
// is Q1 field 0 (record member q1_field0_x10).
std::string FixedScenario(const std::string& input_voltage);

// One line of the simulator's --log: the command and the bytes answered.
struct SimAnswer {
    std::string command;
    std::string answer;  // as sent, "" for no answer
    std::string meant;   // the answer undisturbed
    std::string fault;   // the faults that hit it, "" for none
};
std::vector<SimAnswer> ReadSimLog(const std::string& path);
// The same from log lines (e.g. the simulator's standard output with --log -).
std::vector<SimAnswer> ParseSimLog(const std::vector<std::string>& lines);

// The record bytes 0-115 the plug-in must hold after each round that the
// log shows complete (RT, Q1 and Q6 answered in turn, each answer one the
// driver takes), computed with the field table's own conversions. Each log
// entry is taken as one answer, so it models logs of faults that keep an
// answer in one piece (silence, NAK, overflow, noise before an answer).
std::vector<std::vector<unsigned char>> CompletedRounds(const std::vector<SimAnswer>& log,
                                                        uint32_t data_id);
// Record bytes 0-115 from the fields of three clean answers ("(" fields CR,
// the byte before the CR dropped as the driver drops it).
std::vector<unsigned char> RecordOf(const std::string& rt, const std::string& q1,
                                    const std::string& q6, uint32_t data_id);

// The host's tables.
struct HistoryRow {
    int64_t seq = 0;
    uint32_t data_id = 0;
    std::string saved_at;
    std::vector<unsigned char> record;
    std::string annex;  // the annex column's text; "" for NULL or a table without it
};
struct CacheRow {
    uint32_t data_id = 0;
    int data_type = 0;
    std::string saved_at;
    std::vector<unsigned char> record;
};
struct AlarmRow {
    uint32_t data_id = 0;
    std::string signal, field, state, direction, at;
    double value = 0, threshold = 0;
    int level = 0;
};
std::vector<HistoryRow> ReadHistory(const std::string& db);
std::vector<CacheRow> ReadCache(const std::string& db);
std::vector<AlarmRow> ReadAlarms(const std::string& db);
std::string IntegrityCheck(const std::string& db);
// Runs statements on a database, creating it if it is missing.
void ExecSql(const std::string& db, const std::string& sql);
// Every file in a folder (not below it) with its bytes.
std::vector<std::pair<std::string, std::string>> Snapshot(const std::string& dir);
void SetCacheRecord(const std::string& db, uint32_t data_id, const std::vector<unsigned char>& rec);

// JSON and bytes.
Json::Value ParseJson(const std::string& text);
// A JSON string as JsonCpp gives it (UTF-8) back to the bytes it stood for,
// each \u00XX one byte.
std::string BytesOf(const std::string& utf8);
std::vector<unsigned char> FromHex(const std::string& hex);
std::string Hex(const std::vector<unsigned char>& bytes);
std::string StampText(const std::vector<unsigned char>& record);
// The JSON lines' form of a local "YYYY-MM-DD HH:MM:SS": RFC 3339 with the
// zone offset, "2026-12-18T10:59:36+01:00".
std::string JsonTime(const std::string& local);
// Seconds since the epoch of a local "YYYY-MM-DD HH:MM:SS".
int64_t LocalSeconds(const std::string& text);
bool IsAlarmLine(const std::string& line);
std::vector<std::string> RecordLines(const std::vector<std::string>& lines);
std::vector<std::string> AlarmLines(const std::vector<std::string>& lines);
// Lines of `text` that contain `needle`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& needle);

// Checks one record line against the record it must show: the keys and
// their order, the type and data id, the stamp as time, whether it was
// restored, the status at the levels `low`, every reading by name and every
// field decoded from the tables, the hex of all 123 bytes.
void ExpectRecordLine(const std::string& line, uint32_t data_id,
                      const std::vector<unsigned char>& record, bool restored = false,
                      const jx3model::LowLevels& low = {});
// Checks history rows against expected bytes 0-115 and their stamps against
// saved_at.
void ExpectRowsMatch(const std::vector<HistoryRow>& rows,
                     const std::vector<std::vector<unsigned char>>& expected);

}  // namespace e2e
