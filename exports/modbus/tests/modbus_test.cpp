// The register images made from a UPS's state, the frames taken from a
// stream and the answers to them, on buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/jx3_50m_fields.h"
#include "exports/modbus/modbus_frame.h"
#include "exports/modbus/modbus_map.h"
#include "model/jx3_50m_readings.h"
#include "model/jx3_50m_snapshot.h"

namespace jx3modbus {
namespace {

constexpr std::time_t kNow = 1800000000;

std::size_t ReadingAt(const char* name) {
    for (std::size_t k = 0; k < jx3model::kReadingCount; ++k)
        if (std::string(jx3model::kReadings[k].name) == name) return k;
    ADD_FAILURE() << name;
    return 0;
}

const MapEntry& Entry(const std::string& name) {
    for (const MapEntry& e : RegisterMap())
        if (e.name == name) return e;
    ADD_FAILURE() << name;
    return RegisterMap().front();
}

void PutText(std::vector<unsigned char>& rec, const char* member, const std::string& text) {
    const jx3driver::FieldRow* f = jx3driver::FieldByName(member);
    ASSERT_NE(f, nullptr);
    std::memset(rec.data() + f->offset, 0, f->width);
    std::memcpy(rec.data() + f->offset, text.data(), std::min<std::size_t>(text.size(), f->width));
}

// A fresh state on line: every reading given with value 1, but those set.
struct StateBuilder {
    jx3engine::UpsInfo info{7, "rack-a", "/dev/ttyUSB0"};
    jx3engine::UpsState state;
    StateBuilder() {
        state.fresh = true;
        state.has_record = true;
        state.record.unix_time = kNow - 30;
        state.record.record.assign(sizeof(JX3_50M_Data_t), 0);
        PutText(state.record.record, "rt_field0_text", "JXPWR");
        PutText(state.record.record, "rt_field1_text", "JX350");
        PutText(state.record.record, "rt_field2_text", "V2.1");
        state.status = "OL";
        state.snapshot.beeper = "enabled";
        for (std::size_t k = 0; k < jx3model::kReadingCount; ++k) {
            state.snapshot.readings[k].row = &jx3model::kReadings[k];
            state.snapshot.readings[k].present = true;
            state.snapshot.readings[k].value = 1.0;
        }
    }
    StateBuilder& Set(const char* reading, double value, bool present = true) {
        jx3model::ReadingValue& v = state.snapshot.readings[ReadingAt(reading)];
        v.value = value;
        v.present = present;
        return *this;
    }
    UnitImage Image() const { return MakeImage(info, state); }
};

uint16_t Input(const UnitImage& img, const std::string& name) {
    return InputAt(img, Entry(name).address, kNow);
}
uint8_t Discrete(const UnitImage& img, const std::string& name) {
    return img.discrete.at(Entry(name).address);
}

// Readings as registers: scaled by the table's decimals, signed where the
// reading is, capped one short of the sentinels, and a sentinel (never 0)
// for what the UPS did not give.
TEST(ModbusImage, ReadingsAreScaledSignedCappedOrTheSentinel) {
    struct Case {
        const char* reading;
        double value;
        bool present;
        uint16_t want;
    };
    const Case cases[] = {
        {"input.voltage", 230.4, true, 2304},
        {"input.voltage", 0.0, true, 0},
        {"input.voltage", 0.0, false, kSignedNone},
        {"ups.temperature", -5.5, true, 0xFFC9},     // -55
        {"ups.temperature", -3276.8, true, 0x8001},  // capped: 0x8000 is "not given"
        {"battery.voltage", 3276.7, true, 32767},
        {"input.frequency", 49.9, true, 499},
        {"input.frequency", 0.0, false, kUnsignedNone},
        {"ups.load", 23.0, true, 23},  // an int field stored times ten, given as percent
        {"battery.charge", 100.0, true, 100},
        {"battery.runtime", 6932.0, true, 6932},
        {"battery.runtime", 65535.0, true, 65534},  // capped: 0xFFFF is "not given"
        {"battery.runtime", 0.0, false, kUnsignedNone},
    };
    for (const Case& c : cases) {
        const UnitImage img = StateBuilder().Set(c.reading, c.value, c.present).Image();
        EXPECT_EQ(Input(img, c.reading), c.want) << c.reading << " " << c.value;
        EXPECT_EQ(Discrete(img, std::string(c.reading) + ".given"), c.present ? 1 : 0) << c.reading;
    }
}

TEST(ModbusImage, StatusFlagsAgeIdentityAndThresholds) {
    StateBuilder b;
    b.state.status = "OB LB ALARM";
    b.state.alarms = {{"inputLow", "input.voltage", true, 200.0, true},
                      {"tempHigh", "ups.temperature", false, 40.0, false},
                      {"loadHigh", "ups.load", false, 80.0, true}};
    const UnitImage img = b.Image();
    std::string flags;
    for (std::size_t i = 0; i < kFlagCount; ++i)
        flags += Discrete(img, std::string("status.") + kFlags[i]) ? '1' : '0';
    EXPECT_EQ(flags, "01101000");  // OL OB LB BYPASS ALARM CAL FSD stale
    EXPECT_EQ(Discrete(img, "ups.beeper"), 1);
    EXPECT_EQ(Discrete(img, "ups.beeper.known"), 1);
    EXPECT_EQ(Input(img, "record.age"), 30);
    EXPECT_EQ(Input(img, "record.fresh"), 1);
    const uint16_t t = Entry("record.time").address;
    EXPECT_EQ(uint32_t{img.input[t]} << 16 | img.input[t + 1u], uint32_t(kNow - 30));
    EXPECT_EQ(Input(img, "thresholds.count"), 3);
    ASSERT_EQ(img.discrete.size(), ThresholdBase() + 3u);
    EXPECT_EQ(img.discrete[ThresholdBase()], 1);
    EXPECT_EQ(img.discrete[ThresholdBase() + 1u], 0);
    EXPECT_EQ(img.discrete[ThresholdBase() + 2u], 1);
    EXPECT_EQ(img.thresholds, (std::vector<std::string>{"inputLow", "tempHigh", "loadHigh"}));

    struct Text {
        const char* name;
        std::vector<uint16_t> want;
    };
    const Text texts[] = {
        {"map.version", {kMapVersion}},
        {"ups.mfr", {0x4A58, 0x5057, 0x5200}},  // "JX" "PW" "R\0"
        {"ups.model", {0x4A58, 0x3335, 0x3000}},
        {"ups.firmware", {0x5632, 0x2E31}},
    };
    for (const Text& x : texts) {
        const MapEntry& e = Entry(x.name);
        ASSERT_EQ(e.count, x.want.size()) << x.name;
        EXPECT_EQ(std::vector<uint16_t>(img.holding.begin() + e.address,
                                        img.holding.begin() + e.address + e.count),
                  x.want)
            << x.name;
    }
    const MapEntry& name = Entry("ups.name");
    EXPECT_EQ(img.holding[name.address], 0x7261);       // "ra"
    EXPECT_EQ(img.holding[name.address + 2u], 0x2D61);  // "-a"
    EXPECT_EQ(img.holding[name.address + 3u], 0);
}

// A stale record shows none of its readings or flags: only stale, the
// clients' forced shutdown, the age of what was last read.
TEST(ModbusImage, AStaleRecordGivesNoReadingsAndNoFlags) {
    StateBuilder b;
    b.state.fresh = false;
    b.state.stale_why = "port failed";
    b.state.status = "FSD OB LB";
    b.state.fsd = true;
    b.state.record.unix_time = kNow - 100000;
    const UnitImage img = b.Image();
    for (std::size_t k = 0; k < jx3model::kReadingCount; ++k) {
        const jx3model::ReadingRow& r = jx3model::kReadings[k];
        EXPECT_EQ(Input(img, r.name),
                  r.sign == jx3model::Sign::Signed ? kSignedNone : kUnsignedNone)
            << r.name;
        EXPECT_EQ(Discrete(img, std::string(r.name) + ".given"), 0) << r.name;
    }
    EXPECT_EQ(Discrete(img, "status.OB"), 0);
    EXPECT_EQ(Discrete(img, "status.LB"), 0);
    EXPECT_EQ(Discrete(img, "status.FSD"), 1);
    EXPECT_EQ(Discrete(img, "status.stale"), 1);
    EXPECT_EQ(Discrete(img, "ups.beeper.known"), 0);
    EXPECT_EQ(Input(img, "record.fresh"), 0);
    EXPECT_EQ(Input(img, "record.age"), 65534);  // capped

    // Before the first record: no age, no time, no identity.
    StateBuilder none;
    none.state = jx3engine::UpsState{};
    const UnitImage empty = none.Image();
    EXPECT_EQ(Input(empty, "record.age"), 0xFFFF);
    const uint16_t t = Entry("record.time").address;
    EXPECT_EQ(empty.input[t], 0xFFFF);
    EXPECT_EQ(empty.input[t + 1u], 0xFFFF);
    EXPECT_EQ(empty.holding[Entry("ups.mfr").address], 0);
    EXPECT_EQ(Discrete(empty, "status.stale"), 1);
}

// A frame as a client sends it.
std::vector<uint8_t> Frame(uint16_t tid, uint8_t unit, const std::vector<uint8_t>& pdu) {
    const std::size_t length = pdu.size() + 1;
    std::vector<uint8_t> f(kHeaderSize + pdu.size());
    const uint8_t header[kHeaderSize] = {
        static_cast<uint8_t>(tid >> 8),    static_cast<uint8_t>(tid),    0,   0,
        static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), unit};
    std::copy(header, header + kHeaderSize, f.begin());
    std::copy(pdu.begin(), pdu.end(), f.begin() + kHeaderSize);
    return f;
}

std::vector<uint8_t> Read(uint8_t function, uint16_t address, uint16_t count) {
    return {function, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address),
            static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
}

TEST(ModbusFrame, StreamsAreCutIntoFramesOrRefused) {
    const std::vector<uint8_t> one = Frame(0x1234, 7, Read(4, 0, 2));
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        Parse want;
        std::size_t used;
    };
    std::vector<uint8_t> two = one;
    two.insert(two.end(), one.begin(), one.end());
    std::vector<uint8_t> longest = Frame(1, 1, std::vector<uint8_t>(kMaxPdu, 3));
    std::vector<uint8_t> too_long = Frame(1, 1, std::vector<uint8_t>(kMaxPdu + 1, 3));
    const Case cases[] = {
        {"nothing", {}, Parse::NeedMore, 0},
        {"half a header", {0x12, 0x34, 0, 0, 0}, Parse::NeedMore, 0},
        {"header, half a PDU", std::vector<uint8_t>(one.begin(), one.end() - 2), Parse::NeedMore,
         0},
        {"one frame", one, Parse::Frame, one.size()},
        {"two frames: the first", two, Parse::Frame, one.size()},
        {"the largest PDU", longest, Parse::Frame, longest.size()},
        {"a PDU too long", too_long, Parse::Malformed, 0},
        {"protocol id 1", {0, 1, 0, 1, 0, 6}, Parse::Malformed, 0},
        {"protocol id told at once", {0, 1, 0x12, 0x34}, Parse::Malformed, 0},
        {"length 0", {0, 1, 0, 0, 0, 0, 1}, Parse::Malformed, 0},
        {"length 1: no function code", {0, 1, 0, 0, 0, 1, 1}, Parse::Malformed, 0},
        {"text", {'G', 'E', 'T', ' ', 'V', 'A', 'R'}, Parse::Malformed, 0},
    };
    for (const Case& c : cases) {
        Request r;
        std::size_t used = 0;
        EXPECT_EQ(ParseFrame(c.bytes.data(), c.bytes.size(), &r, &used), c.want) << c.what;
        if (c.want != Parse::Frame) continue;
        EXPECT_EQ(used, c.used) << c.what;
        EXPECT_EQ(r.unit, c.bytes[6]) << c.what;
        EXPECT_EQ(r.pdu_size, c.used - kHeaderSize) << c.what;
    }
}

// The answer to one frame, parsed first.
std::vector<uint8_t> Ask(const std::vector<uint8_t>& frame, const UnitLookup& unit,
                         Exception* e = nullptr) {
    Request r;
    std::size_t used = 0;
    EXPECT_EQ(ParseFrame(frame.data(), frame.size(), &r, &used), Parse::Frame);
    std::vector<uint8_t> out;
    const Exception got = Answer(r, unit, kNow, &out);
    if (e != nullptr) *e = got;
    return out;
}

TEST(ModbusAnswer, ReadsAnswerTheImageAndEchoTheHeader) {
    StateBuilder b;
    b.state.status = "OL CAL";
    b.Set("input.voltage", 221.3).Set("input.voltage.fault", 219.8, false);
    const UnitImage img = b.Image();
    const UnitLookup unit{true, &img};

    const uint16_t v = Entry("input.voltage").address;
    EXPECT_EQ(Ask(Frame(0xBEEF, 7, Read(4, v, 2)), unit),
              (std::vector<uint8_t>{0xBE, 0xEF, 0, 0, 0, 7, 7, 4, 4, 0x08, 0xA5, 0x80, 0x00}));
    // Holding register 0: the map version.
    EXPECT_EQ(Ask(Frame(1, 7, Read(3, 0, 1)), unit),
              (std::vector<uint8_t>{0, 1, 0, 0, 0, 5, 7, 3, 2, 0, kMapVersion}));
    // Discrete inputs, the first in the lowest bit: OL and CAL of 0-9,
    // beeper enabled and known.
    EXPECT_EQ(Ask(Frame(2, 7, Read(2, 0, 10)), unit),
              (std::vector<uint8_t>{0, 2, 0, 0, 0, 5, 7, 2, 2, 0x21, 0x03}));
    // Every register of every table, at once.
    for (const auto& [function, size] : {std::pair<uint8_t, std::size_t>{2, img.discrete.size()},
                                         {3, img.holding.size()},
                                         {4, img.input.size()}}) {
        Exception e = Exception::IllegalFunction;
        const std::vector<uint8_t> all =
            Ask(Frame(3, 7, Read(function, 0, static_cast<uint16_t>(size))), unit, &e);
        EXPECT_EQ(e, Exception::None) << int(function);
        const std::size_t data = function == 2 ? (size + 7) / 8 : 2 * size;
        EXPECT_EQ(all.size(), kHeaderSize + 2 + data) << int(function);
    }
}

// Every exception this server answers, each for the request that earns it.
TEST(ModbusAnswer, EveryExceptionCode) {
    const UnitImage img = StateBuilder().Image();
    const UnitLookup unit{true, &img};
    const UnitLookup unknown{};
    const UnitLookup no_state{true, nullptr};
    const auto ir = static_cast<uint16_t>(img.input.size());
    const auto di = static_cast<uint16_t>(img.discrete.size());
    const auto hr = static_cast<uint16_t>(img.holding.size());
    struct Case {
        const char* what;
        UnitLookup unit;
        std::vector<uint8_t> pdu;
        Exception want;
    };
    const Case cases[] = {
        {"unknown unit", unknown, Read(4, 0, 1), Exception::GatewayPathUnavailable},
        {"no state yet", no_state, Read(4, 0, 1), Exception::GatewayTargetFailed},
        {"function 0x2B", unit, {0x2B, 0x0E, 1, 0}, Exception::IllegalFunction},
        {"function 0", unit, {0}, Exception::IllegalFunction},
        {"write coil", unit, {5, 0, 0, 0xFF, 0}, Exception::IllegalFunction},
        {"write register", unit, {6, 0, 0, 0, 1}, Exception::IllegalFunction},
        {"write coils", unit, {15, 0, 0, 0, 1, 1, 1}, Exception::IllegalFunction},
        {"write registers", unit, {16, 0, 0, 0, 1, 2, 0, 1}, Exception::IllegalFunction},
        {"read/write registers",
         unit,
         {23, 0, 0, 0, 1, 0, 0, 0, 1, 2, 0, 1},
         Exception::IllegalFunction},
        {"coils: there are none", unit, Read(1, 0, 1), Exception::IllegalDataAddress},
        {"input past the end", unit, Read(4, ir, 1), Exception::IllegalDataAddress},
        {"input over the end", unit, Read(4, ir - 1, 2), Exception::IllegalDataAddress},
        {"input at 65535", unit, Read(4, 65535, 1), Exception::IllegalDataAddress},
        {"discrete past the end", unit, Read(2, di, 1), Exception::IllegalDataAddress},
        {"holding over the end", unit, Read(3, 0, hr + 1), Exception::IllegalDataAddress},
        {"count 0", unit, Read(4, 0, 0), Exception::IllegalDataValue},
        {"126 registers", unit, Read(3, 0, 126), Exception::IllegalDataValue},
        {"2001 bits", unit, Read(2, 0, 2001), Exception::IllegalDataValue},
        {"a read one byte short", unit, {4, 0, 0, 0}, Exception::IllegalDataValue},
        {"a read one byte long", unit, {4, 0, 0, 0, 1, 0}, Exception::IllegalDataValue},
    };
    for (const Case& c : cases) {
        Exception got = Exception::None;
        const std::vector<uint8_t> out = Ask(Frame(0x0102, 9, c.pdu), c.unit, &got);
        EXPECT_EQ(got, c.want) << c.what;
        EXPECT_EQ(out,
                  (std::vector<uint8_t>{1, 2, 0, 0, 0, 3, 9, static_cast<uint8_t>(c.pdu[0] | 0x80),
                                        static_cast<uint8_t>(c.want)}))
            << c.what;
    }
    // The protocol's largest reads are answered.
    Exception got = Exception::IllegalFunction;
    EXPECT_EQ(Ask(Frame(1, 1, Read(2, 0, di)), unit, &got).size(), kHeaderSize + 2 + (di + 7) / 8);
    EXPECT_EQ(got, Exception::None);
}

// Addresses follow one another without holes, table by table, and the
// CSV has a line per entry.
TEST(ModbusMap, AddressesAreContiguousAndEveryReadingIsServed) {
    uint16_t next[3] = {0, 0, 0};
    std::size_t readings = 0;
    for (const MapEntry& e : RegisterMap()) {
        uint16_t& at = next[static_cast<int>(e.table)];
        EXPECT_EQ(e.address, at) << e.name;
        EXPECT_GT(e.count, 0) << e.name;
        at = static_cast<uint16_t>(at + e.count);
        if (e.source == Source::Reading) {
            EXPECT_EQ(e.name, jx3model::kReadings[readings].name);
            ++readings;
        }
    }
    EXPECT_EQ(readings, jx3model::kReadingCount);
    EXPECT_EQ(ThresholdBase(), next[static_cast<int>(Table::DiscreteInput)]);
    const std::string csv = MapCsv();
    EXPECT_EQ(static_cast<std::size_t>(std::count(csv.begin(), csv.end(), '\n')),
              RegisterMap().size() + 1);
    EXPECT_NE(csv.find("input register,5,30006,1,int16,0.1,V,input.voltage,Input voltage\n"),
              std::string::npos)
        << csv;
}

}  // namespace
}  // namespace jx3modbus
