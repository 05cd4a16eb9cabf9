// The device contract's inline defaults, the host classes' inline parts as a
// JX3_50M answers them, the destructor chain and the host's time stamp.
#include <gtest/gtest.h>

#include <array>
#include <boost/date_time/gregorian/gregorian_types.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/shared_ptr.hpp>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/jx3_50m.h"
#include "framework/host_services.h"
#include "framework/vdevice_interface.h"
#include "framework/zrn_spdevice.h"
#include "testhost/recording_host.h"

// Everything here is this file's own: the binary holds every unit test.
namespace {

// The smallest concrete device: the root interface's defaults plus a byte
// form of LoadFromCache that records what reached it.
class ProbeDevice : public VDeviceInterface {
  public:
    using VDeviceInterface::LoadFromCache;
    int LoadFromCache(const unsigned char* src, int len) override {
        ++calls;
        got_src = src;
        got_len = len;
        return result;
    }

    int calls = 0;
    const unsigned char* got_src = nullptr;
    int got_len = -1;
    int result = 0;
};

// What a query's exception says; fails the test if it is not out_of_range.
std::string QueryMessage(const VDeviceInterface& dev, unsigned int index, const std::string& name) {
    try {
        dev.Get_Value(index, name);
    } catch (const std::out_of_range& e) {
        return e.what();
    } catch (...) {
        ADD_FAILURE() << "Get_Value threw something other than std::out_of_range";
        return "";
    }
    ADD_FAILURE() << "Get_Value returned";
    return "";
}

TEST(ContractDefaults, GetValueThrowsNotReadyWhateverTheArguments) {
    struct Query {
        unsigned int index;
        std::string name;
    };
    const std::vector<Query> queries = {
        {0u, ""},         {1u, "Ua"},
        {UINT_MAX, ""},   {42u, std::string(5000, 'x')},
        {7u, "输出电压"}, {0u, std::string("a\0b", 3)},
    };
    const ProbeDevice dev;
    for (const Query& q : queries) {
        SCOPED_TRACE(testing::Message() << "index " << q.index << ", name size " << q.name.size());
        EXPECT_EQ(QueryMessage(dev, q.index, q.name), "数据未就绪");
    }
}

TEST(ContractDefaults, DeviceIoControlAnswersMinusTwoAndTouchesNothing) {
    ProbeDevice dev;
    VDeviceInterface& root = dev;
    std::array<unsigned char, 16> in;
    std::array<unsigned char, 16> out;
    in.fill(0x5A);
    out.fill(0xA5);
    const auto in_before = in;
    const auto out_before = out;

    struct Args {
        int code;
        const void* in;
        int in_len;
        void* out;
        int out_len;
    };
    const std::vector<Args> cases = {
        {0, nullptr, 0, nullptr, 0},
        {1, in.data(), static_cast<int>(in.size()), out.data(), static_cast<int>(out.size())},
        {-1, nullptr, -5, out.data(), INT_MAX},
        {INT_MAX, in.data(), INT_MIN, nullptr, -1},
        {INT_MIN, nullptr, INT_MAX, nullptr, INT_MIN},
    };
    for (const Args& a : cases) {
        SCOPED_TRACE(testing::Message() << "code " << a.code);
        int ret_len = 12345;
        EXPECT_EQ(root.DeviceIoControl(a.code, a.in, a.in_len, a.out, a.out_len, ret_len), -2);
        EXPECT_EQ(ret_len, 12345);
    }
    EXPECT_EQ(in, in_before);
    EXPECT_EQ(out, out_before);
    EXPECT_EQ(dev.calls, 0);
}

TEST(ContractDefaults, TextLoadFromCacheForwardsBytesAndLengthAndPassesTheResultBack) {
    struct Case {
        std::string text;
        int scripted;
    };
    std::string record(123, '\0');
    for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<char>(i * 7 + 1);
    const std::vector<Case> cases = {
        {record, 1},
        {record, 0},
        {std::string(), 0},
        {std::string(), 1},  // what comes back is the byte form's, not a verdict of its own
        {std::string(122, 'r'), -3},
        {std::string(4096, '\xff'), 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "length " << c.text.size() << ", result " << c.scripted);
        ProbeDevice dev;
        dev.result = c.scripted;
        VDeviceInterface& root = dev;
        EXPECT_EQ(root.LoadFromCache(c.text), c.scripted);
        EXPECT_EQ(dev.calls, 1);
        EXPECT_EQ(dev.got_src, reinterpret_cast<const unsigned char*>(c.text.data()));
        EXPECT_EQ(dev.got_len, static_cast<int>(c.text.size()));
    }
}

TEST(ContractDefaults, DataIdDeviceTypeAndControllerDbReturnTheMembers) {
    ProbeDevice dev;
    const VDeviceInterface& root = dev;
    EXPECT_EQ(root.DataId(), 0u);
    EXPECT_TRUE(root.DeviceType().empty());
    dev.data_id_ = 0xFEDCBA98u;
    dev.device_type_ = "probe";
    dev.use_controller_db_ = true;
    EXPECT_EQ(root.DataId(), 0xFEDCBA98u);
    EXPECT_EQ(&root.DeviceType(), &dev.device_type_);  // by reference, not a copy
    EXPECT_TRUE(dev.UseControllerDb());
}

// --- the same defaults as a constructed driver answers them -----------------

class DriverContract : public testing::Test {
  protected:
    testhost::RecordingHost host_;
    testhost::ScopedDefaultSink scope_{&host_};
};

TEST_F(DriverContract, FreshDriverIdentifiesItselfAndReportsWhatTheHostSet) {
    JX3_50M dev;
    VDeviceInterface& root = dev;
    EXPECT_EQ(root.DeviceType(), "jx3_50m");
    EXPECT_EQ(root.DataId(), 0u);
    for (const uint32_t id : {1u, 5035u, 0xFFFFFFFFu}) {
        dev.data_id_ = id;
        EXPECT_EQ(root.DataId(), id);
    }
    EXPECT_FALSE(dev.data_ready_);
    EXPECT_EQ(QueryMessage(dev, 0u, ""), "数据未就绪");
}

TEST_F(DriverContract, HasNoChildDevices) {
    JX3_50M dev;
    ZRNVDevice& base = dev;
    for (const unsigned int index : {0u, 1u, 2u, 1000u, UINT_MAX})
        EXPECT_EQ(base.GetChildVDevice(index), nullptr) << "index " << index;
    EXPECT_TRUE(base.GetAllChildVDevices().empty());
}

TEST_F(DriverContract, TextCacheOfOneRecordIsTakenAndAnyOtherLengthRefused) {
    JX3_50M dev;
    VDeviceInterface& root = dev;
    std::string image(123, '\0');
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(0x80 + i);

    EXPECT_EQ(root.LoadFromCache(std::string()), 0);
    EXPECT_EQ(root.LoadFromCache(image.substr(0, 122)), 0);
    EXPECT_FALSE(dev.data_ready_);
    EXPECT_TRUE(host_.calls.empty());

    EXPECT_EQ(root.LoadFromCache(image), 1);
    EXPECT_TRUE(dev.data_ready_);
    // The whole image is taken, then the round it closes stamps bytes 116-122.
    EXPECT_EQ(std::memcmp(&dev.data_, image.data(), 116), 0);
    EXPECT_EQ(host_.Of(testhost::CallKind::SendSP).size(), 1u);
}

// --- destruction through the host's base pointers ----------------------------

// A driver one level further down: if deleting through a base pointer
// reaches this destructor, every destructor between it and the base runs.
class FlaggingDriver : public JX3_50M {
  public:
    explicit FlaggingDriver(bool* destroyed) : destroyed_(destroyed) {}
    ~FlaggingDriver() override { *destroyed_ = true; }

    // Records how much memory the delete handed back: the whole object. The
    // matching new keeps the pair of allocation functions one class's own.
    static void* operator new(std::size_t size) { return ::operator new(size); }
    static void operator delete(void* p, std::size_t size) {
        freed_size = size;
        ::operator delete(p);
    }
    static std::size_t freed_size;

  private:
    bool* destroyed_;
};
std::size_t FlaggingDriver::freed_size = 0;

// Gives the host part of `dev` something whose release is seen: the last
// reference to an alert with a deleter that flags.
void HoldAlert(ZRNVDevice& dev, bool* released) {
    dev.pi_alerts_.push_back(boost::shared_ptr<ZRNVDevice::pi_alert_>(
        new ZRNVDevice::pi_alert_(), [released](ZRNVDevice::pi_alert_* p) {
            *released = true;
            delete p;
        }));
}

struct BasePointer {
    const char* name;
    std::function<void(JX3_50M*)> destroy;
};

const std::vector<BasePointer>& BasePointers() {
    static const std::vector<BasePointer> kBases = {
        {"ZRNVDevice*", [](JX3_50M* d) { delete static_cast<ZRNVDevice*>(d); }},
        {"ZRNSPDevice*", [](JX3_50M* d) { delete static_cast<ZRNSPDevice*>(d); }},
    };
    return kBases;
}

TEST_F(DriverContract, DeletingThroughAHostBasePointerRunsTheWholeChain) {
    for (const BasePointer& base : BasePointers()) {
        SCOPED_TRACE(base.name);
        bool top_destroyed = false;
        bool host_part_released = false;
        FlaggingDriver::freed_size = 0;
        auto* dev = new FlaggingDriver(&top_destroyed);
        HoldAlert(*dev, &host_part_released);

        base.destroy(dev);
        EXPECT_TRUE(top_destroyed);
        EXPECT_TRUE(host_part_released);
        EXPECT_EQ(FlaggingDriver::freed_size, sizeof(FlaggingDriver));
    }
}

TEST_F(DriverContract, DeletingAPlainDriverThroughAHostBasePointerReleasesItsHostPart) {
    for (const BasePointer& base : BasePointers()) {
        SCOPED_TRACE(base.name);
        bool host_part_released = false;
        auto* dev = new JX3_50M();
        HoldAlert(*dev, &host_part_released);
        base.destroy(dev);
        EXPECT_TRUE(host_part_released);
    }
}

// --- the host's time stamp ---------------------------------------------------

TEST(HostTimeStamp, SevenBytesOfALocalTimePoint) {
    using boost::gregorian::date;
    using boost::posix_time::hours;
    using boost::posix_time::milliseconds;
    using boost::posix_time::minutes;
    using boost::posix_time::ptime;
    using boost::posix_time::seconds;
    using Bytes = std::array<uint8_t, 7>;
    struct Case {
        ptime at;
        Bytes bytes;  // year low, year high, month, day, hour, minute, second
    };
    const std::vector<Case> cases = {
        {ptime(date(2024, 2, 29), hours(13) + minutes(45) + seconds(7)),
         {0xE8, 0x07, 2, 29, 13, 45, 7}},
        // A year whose low byte is 0: only the high byte carries it.
        {ptime(date(2304, 11, 5), hours(6) + minutes(7) + seconds(8)),
         {0x00, 0x09, 11, 5, 6, 7, 8}},
        {ptime(date(1400, 1, 1)), {0x78, 0x05, 1, 1, 0, 0, 0}},
        {ptime(date(9999, 12, 31), hours(23) + minutes(59) + seconds(59)),
         {0x0F, 0x27, 12, 31, 23, 59, 59}},
        // Fractions of a second are dropped, not rounded into the next second.
        {ptime(date(2000, 6, 15), hours(12) + seconds(59) + milliseconds(999)),
         {0xD0, 0x07, 6, 15, 12, 0, 59}},
        // Points without calendar fields stamp zeros.
        {ptime(boost::posix_time::not_a_date_time), {0, 0, 0, 0, 0, 0, 0}},
        {ptime(boost::posix_time::pos_infin), {0, 0, 0, 0, 0, 0, 0}},
        {ptime(boost::posix_time::neg_infin), {0, 0, 0, 0, 0, 0, 0}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(testing::Message() << "case " << i);
        const ttime_t stamp = get_ttime(c.at);
        Bytes got;
        std::memcpy(got.data(), stamp.bytes, got.size());
        EXPECT_EQ(got, c.bytes);
    }
}

}  // namespace
