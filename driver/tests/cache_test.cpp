// Restoring the record from a cached copy: only a copy of exactly one record
// is taken, and taking it closes a round like a poll round does.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <climits>
#include <string>
#include <vector>

#include "driver/tests/driver_fixture.h"

namespace jx3test {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::second_clock;

// A cached image with no zero byte in it: data id, reserved bytes and stamp
// all carry values a fresh record does not have.
Bytes CachedImage() {
    Bytes image(123);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<unsigned char>((i * 37 + 11) % 255 + 1);
    return image;
}

bool IsReserved(std::size_t i) {
    return i == 9 || (i >= 15 && i <= 46) || i == 54;
}

enum class Form { Pointer, String };

int Load(JX3_50M& dev, Form form, const Bytes& src, int len) {
    if (form == Form::Pointer) return dev.LoadFromCache(src.data(), len);
    const std::string text(src.begin(), src.begin() + len);
    return dev.LoadFromCache(text);
}

TEST(Cache, CopyOfAnyOtherLengthIsRefusedUntouched) {
    const Bytes src(124, 0xA5);
    struct Case {
        int len;
        Form form;
    };
    const Case cases[] = {
        {122, Form::Pointer},     {124, Form::Pointer}, {0, Form::Pointer},  {-1, Form::Pointer},
        {INT_MIN, Form::Pointer}, {122, Form::String},  {124, Form::String}, {0, Form::String},
    };
    for (bool after_round : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << "len " << c.len << (c.form == Form::String ? " text" : "")
                         << (after_round ? " after a round" : " fresh"));
            Rig<> rig;
            if (after_round) rig.RunRound();
            rig.host.Clear();
            const Bytes record = RecordOf(rig.dev);
            const bool ready = rig.dev.data_ready_;
            const ptime updated = rig.dev.last_update_;

            StdoutCapture out;
            EXPECT_EQ(Load(rig.dev, c.form, src, c.len), 0);
            EXPECT_EQ(out.Take(), "");
            EXPECT_TRUE(rig.host.calls.empty());
            EXPECT_EQ(RecordOf(rig.dev), record);
            EXPECT_EQ(rig.dev.data_ready_, ready);
            EXPECT_EQ(rig.dev.last_update_, updated);
        }
    }
}

TEST(Cache, CopyOfOneRecordIsTakenAndPublished) {
    const Bytes image = CachedImage();
    for (Form form : {Form::Pointer, Form::String}) {
        SCOPED_TRACE(form == Form::String ? "text" : "bytes");
        Rig<> rig;
        const ptime before = second_clock::local_time();
        StdoutCapture out;
        EXPECT_EQ(Load(rig.dev, form, image, 123), 1);
        EXPECT_EQ(out.Take(), "rvSize is 0\n");
        const ptime after = second_clock::local_time();

        const Bytes got = RecordOf(rig.dev);
        EXPECT_EQ(Slice(got, 0, 116), Slice(image, 0, 116)) << "data id and reserved bytes too";
        EXPECT_GE(rig.dev.last_update_, before);
        EXPECT_LE(rig.dev.last_update_, after);
        EXPECT_EQ(Slice(got, 116, 123), StampOf(rig.dev.last_update_)) << "stamp is current";
        EXPECT_TRUE(rig.dev.data_ready_);
        EXPECT_EQ(rig.dev.round_status_, 1);

        const std::vector<CallKind> order = {CallKind::SendSP, CallKind::Reset,
                                             CallKind::DoBatchCheckThreshold,
                                             CallKind::SaveDeviceHistory};
        EXPECT_EQ(rig.host.Kinds(), order);
        const auto sp = rig.host.Of(CallKind::SendSP);
        ASSERT_EQ(sp.size(), 1u);
        EXPECT_EQ(sp[0].data_type, 5035);
        EXPECT_EQ(sp[0].length, 123u);
        EXPECT_EQ(sp[0].address, reinterpret_cast<const unsigned char*>(&rig.dev.data_));
        EXPECT_EQ(sp[0].bytes, got);
        const auto history = rig.host.Of(CallKind::SaveDeviceHistory);
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0].length, 123u);
        EXPECT_EQ(history[0].bytes, got);
    }
}

class RoundCounter : public JX3_50M {
  public:
    int rounds = 0;
    void RoundDone() override {
        ++rounds;
        JX3_50M::RoundDone();
    }
};

TEST(Cache, TakenCopyClosesTheRoundThroughTheDriversRoundDone) {
    Rig<RoundCounter> rig;
    const Bytes image = CachedImage();
    EXPECT_EQ(rig.dev.LoadFromCache(image.data(), 123), 1);
    EXPECT_EQ(rig.dev.rounds, 1);
    EXPECT_EQ(rig.dev.LoadFromCache(image.data(), 122), 0);
    EXPECT_EQ(rig.dev.rounds, 1);
}

TEST(Cache, CachedIdAndReservedBytesOutliveAPollRound) {
    Rig<> reference;
    reference.RunRound();
    const Bytes polled = RecordOf(reference.dev);

    Rig<> rig;
    const Bytes image = CachedImage();
    ASSERT_EQ(rig.dev.LoadFromCache(image.data(), 123), 1);
    rig.RunRound();
    const Bytes got = RecordOf(rig.dev);
    for (std::size_t i = 0; i < 116; ++i) {
        const bool from_cache = i < 4 || IsReserved(i);
        EXPECT_EQ(got[i], from_cache ? image[i] : polled[i]) << "record byte " << i;
    }
}

}  // namespace
}  // namespace jx3test
