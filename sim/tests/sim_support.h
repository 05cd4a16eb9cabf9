// Shared pieces of the simulator's tests: a poll round between a real
// JX3_50M on the recording host and a Simulator, and record decoding.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/jx3_50m.h"
#include "driver/jx3_50m_fields.h"
#include "sim/ups_sim.h"
#include "testhost/recording_host.h"

namespace simtest {

// A pseudo-terminal's slave (or any port) opened raw, as the host opens it.
inline int OpenRaw(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return fd;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// What arrives on `fd` up to a carriage return, at most 5 s.
inline std::string ReadUntilCr(int fd) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until && (got.empty() || got.back() != '\r')) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        char buf[512];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

inline const char* NameOf(jx3driver::Answer a) {
    switch (a) {
        case jx3driver::Answer::RT:
            return "RT";
        case jx3driver::Answer::Q1:
            return "Q1";
        case jx3driver::Answer::Q6:
            return "Q6";
    }
    return "?";
}

inline constexpr jx3driver::Answer kAnswers[] = {jx3driver::Answer::RT, jx3driver::Answer::Q1,
                                                 jx3driver::Answer::Q6};

inline bool Feed(JX3_50M& dev, std::string bytes) {
    return dev.process(reinterpret_cast<unsigned char*>(&bytes[0]),
                       static_cast<unsigned int>(bytes.size()));
}

// One round driven by what the driver itself sends: each command it writes
// goes to the simulator, each answer back to the driver. Returns the commands
// in the order sent; the round ended if process() returned false.
struct RoundResult {
    std::vector<std::string> commands;
    bool ended = false;
};

inline RoundResult RunRound(JX3_50M& dev, testhost::RecordingHost& host, jx3sim::Simulator& sim) {
    RoundResult r;
    host.Clear();
    dev.RefreshStatus();
    for (std::size_t seen = 0; r.commands.size() < 8;) {
        const auto sends = host.Of(testhost::CallKind::SendData);
        if (sends.size() == seen) break;  // the driver waits for nothing more
        const std::string cmd(sends[seen].bytes.begin(), sends[seen].bytes.end());
        ++seen;
        r.commands.push_back(cmd);
        if (!Feed(dev, sim.Respond(cmd))) {
            r.ended = true;
            break;
        }
    }
    return r;
}

inline unsigned StoredU16(const JX3_50M& dev, const jx3driver::FieldRow& field_row) {
    const auto* rec = reinterpret_cast<const unsigned char*>(&dev.data_);
    return rec[field_row.offset] | (rec[field_row.offset + 1] << 8);
}

inline std::string StoredBytes(const JX3_50M& dev, const jx3driver::FieldRow& field_row) {
    const auto* rec = reinterpret_cast<const char*>(&dev.data_);
    return std::string(rec + field_row.offset, field_row.width);
}

// Checks every record field against the simulator's fields: numbers decode
// (stored value / scale) to the simulator's reading, texts and characters are
// the field's bytes, cut and zero padded as the record holds them. An
// answer's last field reaches the record without its last byte, which the
// driver drops (unless the simulator ends its answers with ")").
inline void ExpectRecordMatches(const JX3_50M& dev, const jx3sim::Simulator& sim) {
    for (const jx3driver::FieldRow& field_row : jx3driver::kFields) {
        const std::vector<jx3sim::SimField>& fields = sim.Fields(field_row.answer);
        ASSERT_LT(field_row.index, fields.size()) << field_row.name;
        const jx3sim::SimField& f = fields[field_row.index];
        const bool cut = !sim.options().close_paren && field_row.index + 1u == fields.size();
        const std::string seen = cut ? f.text.substr(0, f.text.size() - 1) : f.text;
        switch (field_row.conv) {
            case jx3driver::Conv::Text: {
                std::string want = seen.substr(0, field_row.width);
                want.resize(field_row.width, '\0');
                EXPECT_EQ(StoredBytes(dev, field_row), want) << field_row.name;
                break;
            }
            case jx3driver::Conv::Char: {
                const char want =
                    field_row.char_pos < seen.size() ? seen[field_row.char_pos] : '\0';
                EXPECT_EQ(StoredBytes(dev, field_row), std::string(1, want)) << field_row.name;
                break;
            }
            default:
                if (cut) {
                    unsigned char want[sizeof(JX3_50M_Data_t)] = {};
                    jx3driver::StoreField(field_row, seen.c_str(), seen.size(), want);
                    EXPECT_EQ(StoredU16(dev, field_row),
                              want[field_row.offset] | (want[field_row.offset + 1] << 8))
                        << field_row.name << " sent as " << f.text;
                } else if (f.numeric) {
                    EXPECT_DOUBLE_EQ(StoredU16(dev, field_row) / jx3driver::ScaleOf(field_row.conv),
                                     f.Reading())
                        << field_row.name << " sent as " << f.text;
                }
                break;
        }
    }
}

}  // namespace simtest
