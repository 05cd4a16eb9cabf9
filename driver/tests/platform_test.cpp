// What depends on the machine the plug-in runs on: the width of long (32 bits
// on armhf, 64 on x86-64 and arm64), the signedness of plain char (unsigned
// on ARM), the alignment of the bytes the host hands over, and conversions
// of doubles beyond the integer types. Every expectation is spelled out for
// each kind of machine, so a run on the other kind checks the other column.
#include <gtest/gtest.h>
#include <json/value.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/tests/driver_fixture.h"

namespace jx3test {
namespace {

constexpr bool kLong32 = std::numeric_limits<long>::digits == 31;
static_assert(kLong32 || std::numeric_limits<long>::digits == 63, "long is 32 or 64 bits");

// Answers framed as real units frame them; Q6 with the three status fields
// beyond field 16, so field 16 is not the last one, whose last byte is dropped.
std::string RtWith(const std::string& field4, const std::string& field6) {
    return "(JX3-50M V1.2 50KVA 3P " + field4 + " 2.30 " + field6 + " 220.5 192 16\r";
}

std::string Q1With(const std::string& field3) {
    return "(221.3 140.0 220.0 " + field3 + " 50.0 2.05 35.0 10001000\r";
}

std::string Q6With(const std::string& field0, const std::string& field16) {
    return "(" + field0 +
           " 219.8 221.0 50.0 220.0 220.1 219.9 49.9 035 041 038 273.6 12.5 28.0 087 120 " +
           field16 + " 00000000 00000000 11\r";
}

uint16_t Le16At(const Bytes& record, std::size_t offset) {
    return static_cast<uint16_t>(record[offset] | (record[offset + 1] << 8));
}

// An int field is read as this machine's atoi reads it: strtol, which
// saturates at the range of long, so numbers past 2^31 store other values on
// armhf than on 64-bit machines.
struct IntCase {
    const char* text;
    uint16_t long32;  // stored where long is 32 bits
    uint16_t long64;  // stored where long is 64 bits
};

const IntCase kIntCases[] = {
    {"2147483647", 0xFFFF, 0xFFFF},           // LONG_MAX of armhf: fits both
    {"2147483648", 0xFFFF, 0x0000},           // saturates to 0x7FFFFFFF / is 2^31
    {"4294967297", 0xFFFF, 0x0001},           // 2^32 + 1
    {"1000000000000000001", 0xFFFF, 0x0001},  // 10^18 + 1, low 16 bits of 10^18 are 0
    {"-2147483648", 0x0000, 0x0000},          // LONG_MIN of armhf
    {"-2147483649", 0x0000, 0xFFFF},          // saturates to 0x80000000 / is -2^31 - 1
    {"-4294967295", 0x0000, 0x0001},
    {"9223372036854775808", 0xFFFF, 0xFFFF},  // past both: LONG_MAX
    {"-9223372036854775809", 0x0000, 0x0000}  // past both: LONG_MIN
};

TEST(PlatformInt, StoresWhatThisCLibrarysStrtolGivesPastTheRangeOfLong) {
    for (const IntCase& c : kIntCases) {
        SCOPED_TRACE(c.text);
        Rig<> rig;
        rig.RunRound(RtWith(c.text, c.text));
        const Bytes record = RecordOf(rig.dev);
        const uint16_t want = kLong32 ? c.long32 : c.long64;
        EXPECT_EQ(Le16At(record, 55), want) << "rt_field4";
        EXPECT_EQ(Le16At(record, 59), want) << "rt_field6";
    }
}

// int x10 multiplies the saturated reading, so the 32-bit machine's product
// is that of LONG_MAX or LONG_MIN.
struct IntX10Case {
    const char* text;
    uint16_t long32;
    uint16_t long64;
};

const IntX10Case kIntX10Cases[] = {
    {"2147483647", 0xFFF6, 0xFFF6},   // 0x4FFFFFFF6
    {"2147483648", 0xFFF6, 0x0000},   // LONG_MAX * 10 / 0x500000000
    {"4294967297", 0xFFF6, 0x000A},   // LONG_MAX * 10 / 0xA0000000A
    {"-2147483649", 0x0000, 0xFFF6},  // LONG_MIN * 10 / -0x50000000A
    {"-2147483648", 0x0000, 0x0000},
};

TEST(PlatformInt, IntX10MultipliesTheSaturatedReading) {
    for (const IntX10Case& c : kIntX10Cases) {
        SCOPED_TRACE(c.text);
        Rig<> rig;
        rig.RunRound(kRtAnswer, Q1With(c.text));
        EXPECT_EQ(Le16At(RecordOf(rig.dev), 73), kLong32 ? c.long32 : c.long64);
    }
}

// The device mode is atoi of the setting's text, which is strtol narrowed to
// int on this C library: past 2^32 a 64-bit machine keeps the low 32 bits
// (4294967299 is mode 3, mobile mode), a 32-bit one the saturated bound.
struct ModeCase {
    Json::Value b_mode;
    int32_t long32;
    int32_t long64;
};

TEST(PlatformInt, DeviceModeIsThisCLibrarysAtoiOfTheSetting) {
    const ModeCase cases[] = {
        {Json::Value("4294967299"), INT32_MAX, 3},
        {Json::Value(Json::UInt64(4294967299u)), INT32_MAX, 3},
        {Json::Value("-4294967295"), INT32_MIN, 1},
        {Json::Value("2147483648"), INT32_MAX, INT32_MIN},
        {Json::Value("-2147483649"), INT32_MIN, INT32_MAX},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.b_mode.toStyledString());
        Rig<> rig;
        Json::Value setting(Json::objectValue);
        setting["appSetting"]["b_mode"] = c.b_mode;
        StdoutCapture out;
        rig.dev.InitSetting(setting);
        const std::string lines = out.Take();
        const int32_t want = kLong32 ? c.long32 : c.long64;
        EXPECT_EQ(rig.dev.b_mode_, want);
        EXPECT_NE(lines.find("b_mode_:" + std::to_string(want) + "\n"), std::string::npos) << lines;
    }
}

// x10 and x100 truncate the double product into 64 bits before keeping the
// low 16. A product past 32 bits is where a direct conversion to a 32-bit
// integer differs between machines: x86 gives 0x80000000 for any such
// value, ARM saturates, and to unsigned ARM gives 0 for a negative one.
struct ScaledCase {
    const char* text;
    uint16_t stored;  // the same on every machine
};

const ScaledCase kScaledCases[] = {
    {"300000000", 0x5E00},     // 3e9 = 0xB2D05E00, between 2^31 and 2^32
    {"-300000000", 0xA200},    // -3e9: two's complement low bits
    {"214748365", 0x0002},     // 2^31 + 2: just past int32
    {"429496729.75", 0x0001},  // 2^32 + 1.5
    {"-429496729.75", 0xFFFF},
    {"-6553.5", 0x0001},                // -65535
    {"922337203685477580.8", 0x0000},   // 2^63: past int64, nothing
    {"-922337203685477580.8", 0x0000},  // -2^63 fits int64 exactly: low bits 0
    {"10000000000000000000", 0x0000},   // 10^20 after scaling: past int64
    {"-10000000000000000000", 0x0000},
    {"-0.0", 0x0000},
};

TEST(PlatformDouble, ProductsPastThirtyTwoBitsStoreTheSameEverywhere) {
    for (const ScaledCase& c : kScaledCases) {
        SCOPED_TRACE(c.text);
        Rig<> rig;
        rig.RunRound(kRtAnswer, kQ1Answer, Q6With(c.text, "ONL"));
        EXPECT_EQ(Le16At(RecordOf(rig.dev), 82), c.stored) << "q6_field0_x10";
    }
}

// Plain char is signed on x86 and unsigned on ARM: a byte from 0x80 up is
// negative on one and above 0x7E on the other, and a control byte is below
// 0x20 on both. None of them is printable, so on either machine an answer
// holding one is refused, wherever in the answer it stands.
TEST(PlatformChar, BytesOutsidePrintableAsciiRefuseTheAnswerOnEitherSignedness) {
    struct Place {
        const char* name;
        int32_t step;
        std::string (*answer)(const std::string& byte);
    };
    const Place places[] = {
        {"RT text field 0", JX3_50M::STEP_RT,
         [](const std::string& b) { return RtWith("380", "50").replace(2, 1, b); }},
        {"in front of an RT int", JX3_50M::STEP_RT,
         [](const std::string& b) { return RtWith(b + "380", "50"); }},
        {"Q1 char field 7, the answer's last", JX3_50M::STEP_Q1,
         [](const std::string& b) {
             return "(221.3 140.0 220.0 34.7 50.0 2.05 35.0 " + b + "0001000\r";
         }},
        {"in front of a Q6 x10", JX3_50M::STEP_Q6,
         [](const std::string& b) { return Q6With(b + "220.1", "ONL"); }},
        {"Q6 char field 16", JX3_50M::STEP_Q6,
         [](const std::string& b) { return Q6With("220.1", "O" + b); }},
    };
    Rig<> rig;
    rig.RunRound();
    const Bytes record = RecordOf(rig.dev);
    for (int byte = 0; byte < 256; ++byte) {
        if (byte >= 0x20 && byte <= 0x7E) continue;
        if (byte == '\r') continue;  // ends the answer where it stands
        const std::string b(1, static_cast<char>(byte));
        for (const Place& p : places) {
            SCOPED_TRACE(testing::Message() << p.name << ", byte " << byte);
            rig.dev.cur_cmd_ = p.step;
            rig.host.Clear();
            EXPECT_FALSE(Feed(rig.dev, p.answer(b)));
            EXPECT_EQ(rig.host.Kinds(), std::vector<CallKind>{CallKind::Reset});
            EXPECT_EQ(RecordOf(rig.dev), record);
        }
    }
    // The same answers with a printable byte in that place are taken.
    for (const Place& p : places) {
        SCOPED_TRACE(p.name);
        rig.dev.cur_cmd_ = p.step;
        rig.host.Clear();
        const std::string answer = p.answer("0");
        EXPECT_EQ(Feed(rig.dev, answer), p.step != JX3_50M::STEP_Q6);
        EXPECT_EQ(rig.Count(CallKind::SendSP), p.step == JX3_50M::STEP_Q6 ? 1u : 0u);
        EXPECT_EQ(rig.Count(CallKind::SendData), p.step == JX3_50M::STEP_Q6 ? 0u : 1u);
    }
}

// Bytes from 0x80 up no longer come from an answer, but the character and
// text conversions still keep them as they are: a cached record or another
// user of the rows may hold any byte, and the members read back unsigned.
TEST(PlatformChar, CharAndTextRowsKeepHighBytesAsTheyAre) {
    struct Case {
        const char* member;
        std::string field;
        Bytes stored;
    };
    const Case cases[] = {
        {"q1_field7_char0", "\xE6", {0xE6}},
        {"q6_field16_char0", "\x80\xFF", {0x80}},
        {"q6_field16_char1", "\x80\xFF", {0xFF}},
        {"rt_field0_text", "\xE6\xB5\xA0X", {0xE6, 0xB5, 0xA0, 'X', 0}},
        {"rt_field1_text", "\xFF\x80\x81\x82\x83\x84", {0xFF, 0x80, 0x81, 0x82, 0x83}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        const jx3driver::FieldRow* row = jx3driver::FieldByName(c.member);
        ASSERT_NE(row, nullptr);
        JX3_50M_Data_t d{};
        auto* record = reinterpret_cast<unsigned char*>(&d);
        jx3driver::StoreField(*row, c.field.c_str(), c.field.size(), record);
        EXPECT_EQ(Bytes(record + row->offset, record + row->offset + row->width), c.stored);
    }
    JX3_50M_Data_t d{};
    auto* record = reinterpret_cast<unsigned char*>(&d);
    record[offsetof(JX3_50M_Data_t, q1_field7_char0)] = 0xE6;
    record[offsetof(JX3_50M_Data_t, q6_field16_char1)] = 0xFF;
    EXPECT_EQ(static_cast<unsigned char>(d.q1_field7_char0), 0xE6);
    EXPECT_EQ(static_cast<unsigned char>(d.q6_field16_char1), 0xFF);
}

// The host hands over chunks and cached records at whatever address its
// buffers have; ARM faults on some unaligned accesses that x86 allows.
TEST(PlatformAlignment, AnswersAndCachedRecordsAtOddAddresses) {
    Rig<> rig;
    rig.RunRound();
    const Bytes first = RecordOf(rig.dev);
    const std::string answers[] = {kRtAnswer2, kQ1Answer2, kQ6Answer2};
    for (std::size_t shift = 1; shift < 8; ++shift) {
        SCOPED_TRACE(shift);
        Rig<> other;
        EXPECT_TRUE(other.dev.RefreshStatus());
        const bool going_on[] = {true, true, false};
        for (int i = 0; i < 3; ++i) {
            const std::string& a = answers[i];
            // alignas so that buf + shift is off by exactly `shift` from 8.
            alignas(8) unsigned char buf[256];
            ASSERT_LT(a.size() + shift, sizeof buf);
            std::memcpy(buf + shift, a.data(), a.size());
            EXPECT_EQ(other.dev.process(buf + shift, static_cast<unsigned int>(a.size())),
                      going_on[i]);
        }
        EXPECT_EQ(other.Count(CallKind::SendSP), 1u);

        alignas(8) unsigned char cached[sizeof(JX3_50M_Data_t) + 8];
        std::memcpy(cached + shift, first.data(), first.size());
        EXPECT_EQ(other.dev.LoadFromCache(cached + shift, static_cast<int>(first.size())), 1);
        const Bytes restored = RecordOf(other.dev);
        EXPECT_EQ(Slice(restored, 0, 116), Slice(first, 0, 116));
        EXPECT_EQ(uint16_t{other.dev.data_.rt_field5_x100}, 229);  // "2.30" in x100
        EXPECT_EQ(uint16_t{other.dev.data_.q1_field3_x10}, 340);   // "34.7" in int x10
    }
}

// A record image read through a pointer at an odd address: the record has
// byte alignment, so its members are read wherever it lies.
TEST(PlatformAlignment, RecordMembersReadAtAnyAddress) {
    Rig<> rig;
    rig.RunRound();
    const Bytes image = RecordOf(rig.dev);
    alignas(8) unsigned char buf[sizeof(JX3_50M_Data_t) + 8];
    for (std::size_t shift = 0; shift < 8; ++shift) {
        std::memcpy(buf + shift, image.data(), image.size());
        const auto* d = reinterpret_cast<const JX3_50M_Data_t*>(buf + shift);
        // Read as values: EXPECT_EQ's reference to a member at an odd
        // address would be a misaligned access of its own.
        EXPECT_EQ(uint16_t{d->rt_field4}, 380) << shift;
        EXPECT_EQ(uint16_t{d->rt_field7_x10}, 2205) << shift;
        EXPECT_EQ(uint16_t{d->q6_field0_x10}, 2201) << shift;
        EXPECT_EQ(uint16_t{d->q6_field15}, 120) << shift;
    }
}

// The test programs run under qemu-user with the target's loader and C
// library; a loader of one C library build with a C library of another (the
// cross toolchain's copy beside the multiarch one) crashed here at the first
// thread. The simulator and bench host serve on threads of their own.
TEST(PlatformRuntime, ThreadsStartAndHandOverWork) {
    std::mutex mu;
    std::condition_variable cv;
    int handed = 0;
    std::thread worker([&] {
        std::unique_lock<std::mutex> lock(mu);
        handed = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return handed == 2; });
        handed = 3;
    });
    {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return handed == 1; });
        handed = 2;
        cv.notify_all();
    }
    worker.join();
    EXPECT_EQ(handed, 3);
}

}  // namespace
}  // namespace jx3test
