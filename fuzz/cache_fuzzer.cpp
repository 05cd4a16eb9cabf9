// Cached records of any content and any claimed length, in both forms of
// LoadFromCache, on one device; value queries in between.
//
// Input: a sequence of steps, each
//   mode byte   bit 0: the text form (std::string) instead of the byte form
//               bit 1: the byte form claims the length in the next 4 bytes
//                      (little-endian int32) instead of the true size
//               bit 2: ask Get_Value after the load
//   2 bytes     payload size, little-endian, cut to what is left
//   payload
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/jx3_50m.h"
#include "fuzz/fuzz_support.h"
#include "testhost/recording_host.h"

namespace {

using testhost::Call;
using testhost::CallKind;

constexpr std::size_t kRecordSize = sizeof(JX3_50M_Data_t);
// Claimed lengths up to this are backed by a buffer of that length; beyond
// it the caller's promise (src holds len bytes) could not be kept, so the
// true size is passed instead.
constexpr int32_t kMaxBacked = 1 << 20;

void CheckQuery(const JX3_50M& dev) {
    try {
        (void)dev.Get_Value(0, std::string());
    } catch (const std::out_of_range& e) {
        const std::string msg = e.what();
        if (!dev.data_ready_) {
            FUZZ_CHECK(msg == "数据未就绪");
        } else {
            FUZZ_CHECK(msg == "不支持变量" || msg == "数据已超时");
        }
        return;
    } catch (...) {
        FUZZ_FAIL("Get_Value threw something other than std::out_of_range");
    }
    FUZZ_FAIL("Get_Value returned a value");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SilenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    testhost::RecordingHost host;
    testhost::ScopedDefaultSink scope(&host);
    JX3_50M dev;

    std::size_t pos = 0;
    while (pos < size) {
        const uint8_t mode = data[pos++];
        int32_t claimed = 0;
        const bool claims = (mode & 2u) && !(mode & 1u);
        if (claims) {
            uint32_t raw = 0;
            for (int i = 0; i < 4 && pos < size; ++i) raw |= uint32_t{data[pos++]} << (8 * i);
            std::memcpy(&claimed, &raw, sizeof(claimed));
        }
        std::size_t n = 0;
        for (int i = 0; i < 2 && pos < size; ++i) n |= std::size_t{data[pos++]} << (8 * i);
        if (n > size - pos) n = size - pos;
        const uint8_t* payload = data + pos;
        pos += n;

        JX3_50M_Data_t before;
        std::memcpy(&before, &dev.data_, kRecordSize);
        const bool ready_before = dev.data_ready_;
        const auto update_before = dev.last_update_;

        int len;
        int taken;
        // src is what the device must have copied from, when it takes the copy.
        std::vector<unsigned char> src;
        if (mode & 1u) {
            const std::string text(reinterpret_cast<const char*>(payload), n);
            len = static_cast<int>(text.size());
            src.assign(text.begin(), text.end());
            taken = dev.LoadFromCache(text);
        } else {
            len = claims ? claimed : static_cast<int>(n);
            if (len > kMaxBacked) len = static_cast<int>(n);
            // Exactly as long as promised, so a read past it is an ASan report.
            src.assign(payload, payload + n);
            if (len > static_cast<int>(n)) src.resize(static_cast<std::size_t>(len), 0xA5);
            unsigned char dummy = 0;
            taken = dev.LoadFromCache(src.empty() ? &dummy : src.data(), len);
        }

        std::size_t publishes = 0, stores = 0;
        for (const Call& c : host.calls) {
            if (c.kind == CallKind::SendSP) {
                ++publishes;
                FUZZ_CHECK(c.data_type == 5035 && c.length == kRecordSize && !c.flag);
                FUZZ_CHECK(std::memcmp(c.bytes.data(), &dev.data_, kRecordSize) == 0);
            } else if (c.kind == CallKind::SaveDeviceHistory) {
                ++stores;
                FUZZ_CHECK(c.length == kRecordSize);
                FUZZ_CHECK(std::memcmp(c.bytes.data(), &dev.data_, kRecordSize) == 0);
            } else {
                FUZZ_CHECK(c.kind != CallKind::SendData && c.kind != CallKind::InitSetting);
            }
        }
        const bool called = !host.calls.empty();
        host.Clear();

        FUZZ_CHECK(taken == 0 || taken == 1);
        FUZZ_CHECK((taken == 1) == (len == static_cast<int>(kRecordSize)));
        if (taken) {
            // The copy replaces the record; only the stamp is the round end's own.
            FUZZ_CHECK(std::memcmp(&dev.data_, src.data(), offsetof(JX3_50M_Data_t, time_stamp)) ==
                       0);
            const ttime_t stamp = get_ttime(dev.last_update_);
            FUZZ_CHECK(std::memcmp(&dev.data_.time_stamp, &stamp, sizeof(stamp)) == 0);
            FUZZ_CHECK(dev.data_ready_ && publishes == 1 && stores == 1);
            FUZZ_CHECK(dev.recv_len_ == 0);
        } else {
            // A refused copy leaves no trace at all.
            FUZZ_CHECK(!called);
            FUZZ_CHECK(std::memcmp(&dev.data_, &before, kRecordSize) == 0);
            FUZZ_CHECK(dev.data_ready_ == ready_before && dev.last_update_ == update_before);
        }
        if (mode & 4u) CheckQuery(dev);
    }
    return 0;
}
