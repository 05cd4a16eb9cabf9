// What depends on the machine the plug-in runs on: the width of long (32 bits
// on armhf, 64 on x86-64 and arm64), the signedness of plain char (unsigned
// on ARM), the alignment of the bytes the host hands over, and conversions
// of doubles beyond the integer types. Every expectation is spelled out for
// each kind of machine, so a run on the other kind checks the other column.
#include <gtest/gtest.h>
#include <json/value.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "tests/unit/driver_fixture.h"

namespace jx3test {
namespace {

constexpr bool kLong32 = std::numeric_limits<long>::digits == 31;
static_assert(kLong32 || std::numeric_limits<long>::digits == 63, "long is 32 or 64 bits");

std::string RtWith(const std::string& field4, const std::string& field6) {
    return "(JX3-50M V1.2 50KVA 3P " + field4 + " 2.30 " + field6 + " 220.5 192 16)\r";
}

std::string Q1With(const std::string& field3) {
    return "(221.3 140.0 220.0 " + field3 + " 50.0 2.05 35.0 10001000)\r";
}

std::string Q6With(const std::string& field0, const std::string& field16) {
    return "(" + field0 +
           " 219.8 221.0 50.0 220.0 220.1 219.9 49.9 035 041 038 273.6 12.5 28.0 087 120 " +
           field16 + ")\r";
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
    {"1e19", 0x0000},
    {"-1e19", 0x0000},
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

// Bytes from 0x80 up are data like any other: plain char is signed on x86
// and unsigned on ARM, and no such byte may turn into a separator, white
// space, a sign or a terminator on either.
TEST(PlatformChar, HighBytesAreStoredAsTheyCameAndNeverSplitAField) {
    Rig<> rig;
    // 0xA0 and 0x85 are white space in some code pages, never a separator here.
    const std::string rt =
        "(\xE6\xB5\xA0X \xFF\x80\x81\x82\x83\x84 50KVA 3P \xA0"
        "12 2.30 50 220.5 192 16)\r";
    const std::string q6 = Q6With(
        "\x85"
        "220.1",
        "\xFF\x80");
    rig.RunRound(rt, kQ1Answer, q6);
    const Bytes record = RecordOf(rig.dev);
    EXPECT_EQ(Slice(record, 4, 9), (Bytes{0xE6, 0xB5, 0xA0, 'X', 0}));
    EXPECT_EQ(Slice(record, 10, 15), (Bytes{0xFF, 0x80, 0x81, 0x82, 0x83}));
    EXPECT_EQ(Le16At(record, 55), 0) << "0xA0 is no leading white space for the int reader";
    EXPECT_EQ(Le16At(record, 82), 0) << "0x85 is no leading white space for the double reader";
    EXPECT_EQ(record[114], 0xFF);
    EXPECT_EQ(record[115], 0x80);
    // The fields after the high bytes are where they belong: no split moved.
    EXPECT_EQ(Le16At(record, 57), 229) << "rt_field5_x100";
    EXPECT_EQ(Le16At(record, 65), 16) << "rt_field9";
}

TEST(PlatformChar, HighByteFieldsReadAsUnsignedBytesThroughTheRecordMembers) {
    Rig<> rig;
    rig.RunRound(kRtAnswer, "(221.3 140.0 220.0 34.7 50.0 2.05 35.0 \xE6)\r",
                 Q6With("220.1", "\x80\xFF"));
    const JX3_50M_Data_t& d = rig.dev.data_;
    EXPECT_EQ(static_cast<unsigned char>(d.q1_field7_char0), 0xE6);
    EXPECT_EQ(static_cast<unsigned char>(d.q6_field16_char0), 0x80);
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
