// UniDataDevice with a record of another driver: nothing in the template may
// depend on the UPS record's size, layout or data type.
#include <gtest/gtest.h>
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "driver/tests/driver_fixture.h"
#include "framework/zrn_spdevice.h"
#include "unidata/uni_data_device.h"

namespace jx3test {
namespace {

// A 16-byte record of a small meter; the stamp sits in the middle on purpose.
#pragma pack(push, 1)
struct MeterRecord {
    uint32_t data_id;
    ttime_t time_stamp;
    uint8_t phase;
    uint8_t flags;
    uint16_t count;
    uint8_t spare;
};
#pragma pack(pop)
static_assert(sizeof(MeterRecord) == 16, "meter record is 16 bytes");
static_assert(offsetof(MeterRecord, time_stamp) == 4, "stamp at 4");

constexpr int kMeterType = 7012;

// Each answer is one byte, the count; every answer closes a round.
class MeterDriver : public UniDataDevice<MeterRecord, ZRNSPDevice, kMeterType> {
  public:
    bool process(unsigned char* buf, unsigned int len) override {
        if (len == 0) return true;
        data_.count = buf[0];
        data_.phase = 3;
        RoundDone();
        return false;
    }
};

Bytes BytesOf(const MeterRecord& r) {
    const auto* p = reinterpret_cast<const unsigned char*>(&r);
    return Bytes(p, p + sizeof(r));
}

TEST(OtherRecord, FreshDeviceHoldsItsZeroRecord) {
    alignas(MeterDriver) unsigned char storage[sizeof(MeterDriver)];
    std::memset(storage, 0xAA, sizeof(storage));
    MeterDriver* dev = new (storage) MeterDriver;
    EXPECT_EQ(BytesOf(dev->data_), Bytes(16, 0));
    EXPECT_EQ(dev->b_mode_, 1);
    dev->~MeterDriver();
}

TEST(OtherRecord, RoundPublishesAndStoresItsOwnTypeAndSize) {
    Rig<MeterDriver> rig;
    unsigned char answer = 42;
    StdoutCapture out;
    EXPECT_FALSE(rig.dev.process(&answer, 1));
    EXPECT_EQ(out.Take(), "rvSize is 0\n");

    const Bytes got = BytesOf(rig.dev.data_);
    EXPECT_EQ(Slice(got, 0, 4), Bytes(4, 0));
    EXPECT_EQ(Slice(got, 4, 11), StampOf(rig.dev.last_update_));
    EXPECT_EQ(Slice(got, 11, 16), (Bytes{3, 0, 42, 0, 0}));

    const std::vector<CallKind> order = {CallKind::SendSP, CallKind::Reset,
                                         CallKind::DoBatchCheckThreshold,
                                         CallKind::SaveDeviceHistory};
    ASSERT_EQ(rig.host.Kinds(), order);
    const Call& sp = rig.host.calls[0];
    EXPECT_EQ(sp.data_type, kMeterType);
    EXPECT_EQ(sp.length, 16u);
    EXPECT_EQ(sp.address, reinterpret_cast<const unsigned char*>(&rig.dev.data_));
    EXPECT_EQ(sp.bytes, got);
    EXPECT_EQ(rig.host.calls[3].length, 16u);
    EXPECT_EQ(rig.host.calls[3].bytes, got);
    EXPECT_TRUE(rig.dev.data_ready_);
}

TEST(OtherRecord, CacheTakesExactlyItsOwnSize) {
    Bytes image(123);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i + 1);
    for (int len : {15, 17, 123, 0, -16}) {
        SCOPED_TRACE(len);
        Rig<MeterDriver> rig;
        EXPECT_EQ(rig.dev.LoadFromCache(image.data(), len), 0);
        EXPECT_TRUE(rig.host.calls.empty());
        EXPECT_EQ(BytesOf(rig.dev.data_), Bytes(16, 0));
    }
    Rig<MeterDriver> rig;
    StdoutCapture out;
    EXPECT_EQ(rig.dev.LoadFromCache(image.data(), 16), 1);
    out.Take();
    const Bytes got = BytesOf(rig.dev.data_);
    EXPECT_EQ(Slice(got, 0, 4), Slice(image, 0, 4));
    EXPECT_EQ(Slice(got, 4, 11), StampOf(rig.dev.last_update_));
    EXPECT_EQ(Slice(got, 11, 16), Slice(image, 11, 16));
    const auto sp = rig.host.Of(CallKind::SendSP);
    ASSERT_EQ(sp.size(), 1u);
    EXPECT_EQ(sp[0].data_type, kMeterType);
    EXPECT_EQ(sp[0].length, 16u);
}

TEST(OtherRecord, SettingsWriteOnlyTheDataId) {
    Rig<MeterDriver> rig;
    rig.dev.data_.count = 0xBEEF;
    rig.dev.data_id_ = 0x01020304u;
    rig.host.init_setting_result = 7;
    EXPECT_EQ(rig.dev.InitSetting(Json::Value(Json::objectValue)), 7);
    const Bytes got = BytesOf(rig.dev.data_);
    EXPECT_EQ(Slice(got, 0, 4), (Bytes{0x04, 0x03, 0x02, 0x01}));
    // Packed members are read as values: EXPECT_EQ binds references.
    EXPECT_EQ(uint16_t{rig.dev.data_.count}, 0xBEEF);
    EXPECT_EQ(Slice(got, 4, 11), Bytes(7, 0));
}

TEST(OtherRecord, WorksOnTheGenericHostDeviceToo) {
    using PlainMeter = UniDataDevice<MeterRecord, ZRNVDevice, kMeterType + 1>;
    Rig<PlainMeter> rig;
    StdoutCapture out;
    rig.dev.RoundDone();
    EXPECT_EQ(out.Take(), "rvSize is 0\n");
    const std::vector<CallKind> order = {CallKind::SendSP, CallKind::Reset,
                                         CallKind::DoBatchCheckThreshold,
                                         CallKind::SaveDeviceHistory};
    ASSERT_EQ(rig.host.Kinds(), order);
    EXPECT_EQ(rig.host.calls[0].data_type, kMeterType + 1);
    EXPECT_EQ(rig.host.calls[0].length, 16u);
    EXPECT_EQ(rig.host.calls[3].length, 16u);
}

}  // namespace
}  // namespace jx3test
