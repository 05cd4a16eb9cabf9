// Poll rounds driven by the input: the chunks the line delivers, where they
// are cut and when the host starts a new round all come from the fuzzer.
//
// Input: a sequence of steps. Each step is a control byte, then the chunk:
//   bit 7      call RefreshStatus before the chunk
//   bits 6-5   00: the next (bits 0-4) input bytes
//              01: the next (bits 0-4) * 256 + (next byte) input bytes
//              10: (bits 0-4) * 256 + (next byte) copies of the byte after
//              11: as many copies of the next byte as fill the receive
//                  buffer exactly, plus (bits 0-4) - 16: the edge of the
//                  room test, which random lengths would seldom hit
// A chunk longer than what is left of the input takes the rest.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "testhost/recording_host.h"
#include "ups/jx3_50m.h"

namespace {

using testhost::Call;
using testhost::CallKind;

constexpr std::size_t kRecordSize = sizeof(JX3_50M_Data_t);

enum class Sent { None, RT, Q1, Q6 };

// Which answer may write which record byte; the round end writes the stamp.
struct ByteOwners {
    std::array<bool, kRecordSize> rt{}, q1{}, q6{}, stamp{};
    ByteOwners() {
        for (const jx3::FieldRow& f : jx3::kFields) {
            auto& mask = f.answer == jx3::Answer::RT ? rt : f.answer == jx3::Answer::Q1 ? q1 : q6;
            for (std::size_t i = 0; i < f.width; ++i) mask[f.offset + i] = true;
        }
        for (std::size_t i = offsetof(JX3_50M_Data_t, time_stamp); i < kRecordSize; ++i)
            stamp[i] = true;
    }
};
const ByteOwners kOwners;

Sent CommandOf(const Call& c) {
    FUZZ_CHECK(c.bytes.size() == 3);
    const std::string s(c.bytes.begin(), c.bytes.end());
    if (s == "RT\r") return Sent::RT;
    if (s == "Q1\r") return Sent::Q1;
    if (s == "Q6\r") return Sent::Q6;
    FUZZ_FAIL("a command other than RT, Q1 or Q6 was sent");
    return Sent::None;
}

void CheckRecordAtRest(const JX3_50M& dev) {
    const auto* rec = reinterpret_cast<const unsigned char*>(&dev.data_);
    for (const jx3::ByteRange& r : jx3::kReserved)
        for (std::size_t i = 0; i < r.width; ++i) FUZZ_CHECK(rec[r.offset + i] == 0);
    // Nothing here sets a data id, so nothing may have written one.
    FUZZ_CHECK(dev.data_.data_id == 0);
    FUZZ_CHECK(dev.recv_len_ >= 0 && dev.recv_len_ <= ZRNSPDevice::kRecvBufSize);
}

struct Harness {
    testhost::RecordingHost host;
    testhost::ScopedDefaultSink scope{&host};
    JX3_50M dev;
    Sent last_sent = Sent::None;  // the last command of the current round

    void Refresh() {
        FUZZ_CHECK(dev.RefreshStatus());
        FUZZ_CHECK(dev.cur_cmd_ == JX3_50M::STEP_RT);
        FUZZ_CHECK(dev.recv_len_ == 0);
        std::size_t sends = 0;
        for (const Call& c : host.calls) {
            FUZZ_CHECK(c.kind != CallKind::SendSP && c.kind != CallKind::SaveDeviceHistory);
            if (c.kind == CallKind::SendData) {
                FUZZ_CHECK(CommandOf(c) == Sent::RT);
                ++sends;
            }
        }
        FUZZ_CHECK(sends == 1);
        last_sent = Sent::RT;
        host.Clear();
        CheckRecordAtRest(dev);
    }

    void Feed(const uint8_t* data, std::size_t len) {
        // An exact-size copy: a read past the chunk is an ASan report.
        std::vector<unsigned char> chunk(data, data + len);
        unsigned char empty = 0;
        unsigned char* buf = len ? chunk.data() : &empty;
        const bool has_cr = std::memchr(buf, '\r', len) != nullptr;

        const int32_t held_before = dev.recv_len_;
        const int32_t step_before = dev.cur_cmd_;
        JX3_50M_Data_t before;
        std::memcpy(&before, &dev.data_, kRecordSize);

        const bool going_on = dev.process(buf, static_cast<unsigned int>(len));
        FUZZ_CHECK(len == 0 || std::memcmp(buf, data, len) == 0);  // the chunk is only read

        std::size_t sends = 0, publishes = 0, resets = 0, stores = 0;
        Sent sent = Sent::None;
        for (const Call& c : host.calls) {
            switch (c.kind) {
                case CallKind::SendData:
                    sent = CommandOf(c);
                    ++sends;
                    break;
                case CallKind::SendSP:
                    ++publishes;
                    FUZZ_CHECK(c.data_type == 5035 && c.length == kRecordSize && !c.flag);
                    FUZZ_CHECK(c.address == reinterpret_cast<const unsigned char*>(&dev.data_));
                    for (const jx3::ByteRange& r : jx3::kReserved)
                        for (std::size_t i = 0; i < r.width; ++i)
                            FUZZ_CHECK(c.bytes[r.offset + i] == 0);
                    break;
                case CallKind::SaveDeviceHistory:
                    ++stores;
                    FUZZ_CHECK(c.length == kRecordSize);
                    break;
                case CallKind::Reset:
                    ++resets;
                    break;
                case CallKind::RefreshStatus:
                case CallKind::InitSetting:
                    FUZZ_FAIL("process started a round or read settings");
                    break;
                default:
                    break;
            }
        }
        host.Clear();

        FUZZ_CHECK(sends <= 1 && publishes <= 1 && stores == publishes);
        // Each command follows the one before it within the round.
        if (sent == Sent::Q1) FUZZ_CHECK(last_sent == Sent::RT && step_before == JX3_50M::STEP_RT);
        if (sent == Sent::Q6) FUZZ_CHECK(last_sent == Sent::Q1 && step_before == JX3_50M::STEP_Q1);
        FUZZ_CHECK(sent != Sent::RT);
        // A record is published only on an answer to Q6 of this round.
        if (publishes) {
            FUZZ_CHECK(has_cr && last_sent == Sent::Q6 && step_before == JX3_50M::STEP_Q6);
            FUZZ_CHECK(sends == 0 && !going_on && dev.data_ready_);
        }
        if (going_on) {
            FUZZ_CHECK(resets == 0);
            // Bytes without a carriage return are held; a complete answer is consumed.
            const int32_t held = has_cr ? 0 : held_before + static_cast<int32_t>(len);
            FUZZ_CHECK(dev.recv_len_ == held);
        } else {
            FUZZ_CHECK(resets >= 1 && dev.recv_len_ == 0);
        }
        if (sends) last_sent = sent;

        // Only the answer just parsed, and the stamp of a round end, change the record.
        const auto* now = reinterpret_cast<const unsigned char*>(&dev.data_);
        const auto* was = reinterpret_cast<const unsigned char*>(&before);
        for (std::size_t i = 0; i < kRecordSize; ++i) {
            if (now[i] == was[i]) continue;
            const bool allowed = (sent == Sent::Q1 && kOwners.rt[i]) ||
                                 (sent == Sent::Q6 && kOwners.q1[i]) ||
                                 (publishes && (kOwners.q6[i] || kOwners.stamp[i]));
            FUZZ_CHECK(allowed);
        }
        CheckRecordAtRest(dev);
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SilenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Harness h;
    CheckRecordAtRest(h.dev);
    std::size_t pos = 0;
    std::vector<uint8_t> fill;
    auto next = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
    while (pos < size) {
        const uint8_t ctrl = data[pos++];
        const std::size_t low = ctrl & 0x1Fu;
        if (ctrl & 0x80u) h.Refresh();
        switch ((ctrl >> 5) & 3u) {
            case 0:
            case 1: {
                std::size_t len = (ctrl & 0x20u) ? (low << 8) | next() : low;
                if (len > size - pos) len = size - pos;
                h.Feed(data + pos, len);
                pos += len;
                break;
            }
            case 2: {
                const std::size_t len = (low << 8) | next();
                fill.assign(len, next());
                h.Feed(fill.data(), len);
                break;
            }
            case 3: {
                const long room = ZRNSPDevice::kRecvBufSize - long{h.dev.recv_len_};
                const long len = room + static_cast<long>(low) - 16;
                fill.assign(len > 0 ? static_cast<std::size_t>(len) : 0u, next());
                h.Feed(fill.data(), fill.size());
                break;
            }
        }
    }
    return 0;
}
