// The Modbus server's reading of a client's stream: bytes as they come over
// TCP, cut into frames the way a connection does, each frame answered from
// the register image of a UPS.
//
// Input: the stream itself. No frame claims more bytes than it had or more
// than the largest frame; every answer is one well-formed frame that echoes
// the request's transaction and unit, its length field matching its size,
// and is either data for the function asked or an exception of it.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "driver/jx3_50m_data.h"
#include "exports/modbus/modbus_frame.h"
#include "exports/modbus/modbus_map.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace jx3modbus;

const UnitImage& Image() {
    static const UnitImage image = [] {
        jx3engine::UpsState s;
        s.fresh = true;
        s.has_record = true;
        s.record.unix_time = 1800000000;
        s.record.record.assign(sizeof(JX3_50M_Data_t), 0x31);
        s.status = "OB LB";
        s.alarms.resize(3);
        s.alarms[1].raised = true;
        for (auto& r : s.snapshot.readings) {
            r.present = true;
            r.value = -1.5;
        }
        return MakeImage(jx3engine::UpsInfo{1, "jx3-1", "/dev/ttyS0"}, s);
    }();
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    while (at < size) {
        Request r;
        std::size_t used = 0;
        const Parse p = ParseFrame(data + at, size - at, &r, &used);
        if (p != Parse::Frame) break;
        FUZZ_CHECK(used >= kHeaderSize + 1 && used <= kMaxFrame && used <= size - at);
        FUZZ_CHECK(r.pdu == data + at + kHeaderSize && r.pdu_size == used - kHeaderSize);
        // Unit 1 is the UPS, 2 one without a state yet, the rest none.
        const UnitLookup unit{r.unit == 1 || r.unit == 2, r.unit == 1 ? &Image() : nullptr};
        std::vector<uint8_t> out;
        const Exception e = Answer(r, unit, 1800000100, &out);
        FUZZ_CHECK(out.size() >= kHeaderSize + 2 && out.size() <= kMaxFrame);
        FUZZ_CHECK(out[0] == (r.transaction >> 8) && out[1] == (r.transaction & 0xFF));
        FUZZ_CHECK(out[2] == 0 && out[3] == 0 && out[6] == r.unit);
        FUZZ_CHECK(std::size_t(out[4] << 8 | out[5]) == out.size() - 6);
        if (e == Exception::None) {
            FUZZ_CHECK(out[7] == r.pdu[0] && out[7] >= 1 && out[7] <= 4);
            FUZZ_CHECK(std::size_t{out[8]} == out.size() - 9);
        } else {
            FUZZ_CHECK(out.size() == kHeaderSize + 2);
            FUZZ_CHECK(out[7] == (r.pdu[0] | 0x80) && out[8] == static_cast<uint8_t>(e));
        }
        at += used;
    }
    return 0;
}
