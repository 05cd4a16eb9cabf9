// Shared pieces of the simulator's tests: a poll round between a real
// JX3_50M on the recording host and a Simulator, and record decoding.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/ups_sim.h"
#include "testhost/recording_host.h"
#include "ups/jx3_50m.h"
#include "ups/jx3_50m_fields.h"

namespace simtest {

inline const char* NameOf(jx3::Answer a) {
    switch (a) {
        case jx3::Answer::RT:
            return "RT";
        case jx3::Answer::Q1:
            return "Q1";
        case jx3::Answer::Q6:
            return "Q6";
    }
    return "?";
}

inline constexpr jx3::Answer kAnswers[] = {jx3::Answer::RT, jx3::Answer::Q1, jx3::Answer::Q6};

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

inline unsigned StoredU16(const JX3_50M& dev, const jx3::FieldSpec& spec) {
    const auto* rec = reinterpret_cast<const unsigned char*>(&dev.data_);
    return rec[spec.offset] | (rec[spec.offset + 1] << 8);
}

inline std::string StoredBytes(const JX3_50M& dev, const jx3::FieldSpec& spec) {
    const auto* rec = reinterpret_cast<const char*>(&dev.data_);
    return std::string(rec + spec.offset, spec.width);
}

// Checks every record field against the simulator's fields: numbers decode
// (stored value / scale) to the simulator's reading, texts and characters are
// the field's bytes, cut and zero padded as the record holds them.
inline void ExpectRecordMatches(const JX3_50M& dev, const jx3sim::Simulator& sim) {
    for (const jx3::FieldSpec& spec : jx3::kFields) {
        const std::vector<jx3sim::SimField>& fields = sim.Fields(spec.answer);
        ASSERT_LT(spec.index, fields.size()) << spec.name;
        const jx3sim::SimField& f = fields[spec.index];
        switch (spec.conv) {
            case jx3::Conv::Text: {
                std::string want = f.text.substr(0, spec.width);
                want.resize(spec.width, '\0');
                EXPECT_EQ(StoredBytes(dev, spec), want) << spec.name;
                break;
            }
            case jx3::Conv::Char: {
                const char want = spec.char_pos < f.text.size() ? f.text[spec.char_pos] : '\0';
                EXPECT_EQ(StoredBytes(dev, spec), std::string(1, want)) << spec.name;
                break;
            }
            default:
                if (f.numeric) {
                    EXPECT_DOUBLE_EQ(StoredU16(dev, spec) / jx3::ScaleOf(spec.conv), f.Reading())
                        << spec.name << " sent as " << f.text;
                }
                break;
        }
    }
}

}  // namespace simtest
