// Shared pieces of the driver's unit tests: a JX3_50M on a recording host,
// helpers to feed it text, the answers of one realistic three-phase UPS, and
// a stdout capture that cannot leak past a failed assertion.
#pragma once

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "driver/jx3_50m.h"
#include "framework/host_services.h"
#include "testhost/recording_host.h"

namespace jx3test {

using testhost::Call;
using testhost::CallKind;
using Bytes = std::vector<unsigned char>;

// One poll round of a 50 kVA three-phase unit, framed as real units frame
// their answers: the last field's own characters before the carriage return,
// whose last one the driver drops. RT and Q1 have exactly the fields their
// steps take (10 and 8); Q6 carries three status fields beyond its 17.
inline const std::string kRtAnswer = "(JX3-50M V1.2 50KVA 3P 380 2.30 50 220.5 192 16\r";
inline const std::string kQ1Answer = "(221.3 140.0 220.0 34.7 50.0 2.05 35.0 10001000\r";
inline const std::string kQ6Answer =
    "(220.1 219.8 221.0 50.0 220.0 220.1 219.9 49.9 035 041 038 273.6 12.5 28.0 087 120 ONL "
    "00000000 00000000 11\r";

// A second set with other values in every field, from a firmware that ends
// its answers with ")", each with exactly the fields its step takes.
inline const std::string kRtAnswer2 = "(JX3 V2.01 30KV 1P1 400 1.95 60 380.2 204 8)\r";
inline const std::string kQ1Answer2 = "(230.0 150.0 229.5 61 60.0 1.95 41.5 01000000)\r";
inline const std::string kQ6Answer2 =
    "(230.1 229.8 231.0 60.0 230.0 230.1 229.9 59.9 061 062 063 271.0 10.5 30.0 050 090 BY)\r";

inline Bytes ToBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// process() takes a writable buffer; hand it a private copy of the text.
inline bool Feed(JX3_50M& dev, const std::string& text) {
    Bytes chunk = ToBytes(text);
    return dev.process(chunk.data(), static_cast<unsigned int>(chunk.size()));
}

inline Bytes RecordOf(const JX3_50M& dev) {
    const auto* p = reinterpret_cast<const unsigned char*>(&dev.data_);
    return Bytes(p, p + sizeof(dev.data_));
}

inline Bytes StampOf(boost::posix_time::ptime t) {
    const ttime_t stamp = get_ttime(t);
    return Bytes(stamp.bytes, stamp.bytes + sizeof(stamp.bytes));
}

inline Bytes Slice(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(to));
}

inline std::string Text(const char* field, std::size_t width) {
    return std::string(field, width);
}

// Captures what the device writes to stdout. The destructor ends a capture
// that an early assertion left open, so the next test can capture again.
class StdoutCapture {
  public:
    StdoutCapture() { testing::internal::CaptureStdout(); }
    ~StdoutCapture() {
        if (!taken_) testing::internal::GetCapturedStdout();
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string Take() {
        taken_ = true;
        return testing::internal::GetCapturedStdout();
    }

  private:
    bool taken_ = false;
};

// A device on its own recording host; usable in a loop over cases.
template <typename Device = JX3_50M>
struct Rig {
    testhost::RecordingHost host;
    testhost::ScopedDefaultSink scope{&host};
    Device dev;

    // Runs RefreshStatus and the three answers, checking each result and
    // that the round published (a refused Q6 answer returns false too).
    void RunRound(const std::string& rt = kRtAnswer, const std::string& q1 = kQ1Answer,
                  const std::string& q6 = kQ6Answer) {
        const std::size_t published = Count(CallKind::SendSP);
        EXPECT_TRUE(dev.RefreshStatus());
        EXPECT_TRUE(Feed(dev, rt));
        EXPECT_TRUE(Feed(dev, q1));
        EXPECT_FALSE(Feed(dev, q6));
        EXPECT_EQ(Count(CallKind::SendSP), published + 1) << "the round published";
    }
    std::size_t Count(CallKind kind) const { return host.Of(kind).size(); }
};

class DriverTest : public ::testing::Test, protected Rig<> {};

}  // namespace jx3test
