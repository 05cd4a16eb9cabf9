// The built plug-in as a host uses it: loaded with dlopen into a process that
// supplies the host layer, reached only through get_providers, the provider
// bases and the device chain's virtual operations.
#include <cxxabi.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "framework/host_services.h"
#include "framework/provider.h"
#include "framework/zrn_spdevice.h"
#include "testhost/recording_host.h"

#ifndef JX3_PLUGIN_PATH
#error "JX3_PLUGIN_PATH names the built plug-in"
#endif

namespace {

using testhost::Call;
using testhost::CallKind;
using Bytes = std::vector<unsigned char>;

// The demangled text is allocated with malloc and belongs to the caller, so it is copied before
// being freed. If demangling fails, the mangled name comes back instead.
std::string Demangle(const char* name) {
    int status = 0;
    char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    const std::string out = status == 0 && text != nullptr ? text : name;
    std::free(text);
    return out;
}

// Turns the exception of a failing query into its text, so a test can tell one refusal from
// another. Exceptions of other types pass through and fail the test.
std::string QueryMessage(const ZRNVDevice& dev) {
    try {
        dev.Get_Value(0u, "Ua");
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    return "(no std::out_of_range)";
}

// The host's way of disposing of a device: through its ZRNVDevice part.
struct DeleteAsHostDevice {
    // The cast comes first so that the delete goes through the base, which relies on a virtual
    // destructor to reach the plug-in's own class.
    void operator()(ZRNSPDevice* dev) const { delete static_cast<ZRNVDevice*>(dev); }
};
using DevicePtr = std::unique_ptr<ZRNSPDevice, DeleteAsHostDevice>;

// The library is loaded once for the suite and shared by its tests through static members. A load
// failure is only noted in error_, and SetUp then reports it for each test.
class LoadedPlugin : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // RTLD_NOW makes an unresolved host function fail here rather than at its first call;
        // RTLD_LOCAL keeps the plug-in's symbols from resolving references in libraries loaded
        // later.
        handle_ = dlopen(JX3_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            // Copied at once, since the text dlerror returns can be overwritten by a later dl
            // call.
            error_ = dlerror();
            return;
        }
        void* sym = dlsym(handle_, "get_providers");
        if (sym == nullptr) error_ = dlerror();
        entry_ = reinterpret_cast<GetProvidersFn>(sym);
    }
    static void TearDownTestSuite() {
        // Code of the devices and providers lives in the library, so they must be gone by now; the
        // tests hold them in locals for that reason.
        if (handle_ != nullptr) dlclose(handle_);
        handle_ = nullptr;
        entry_ = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests can call entry_
        // without checking it.
        ASSERT_NE(handle_, nullptr) << JX3_PLUGIN_PATH << ": " << error_;
        ASSERT_NE(entry_, nullptr) << error_;
    }

    static void* handle_;
    static GetProvidersFn entry_;
    static std::string error_;
};
void* LoadedPlugin::handle_ = nullptr;
GetProvidersFn LoadedPlugin::entry_ = nullptr;
std::string LoadedPlugin::error_;

TEST_F(LoadedPlugin, EntryHandsOutOneNewSerialDeviceProviderPerCall) {
    std::vector<std::shared_ptr<Provider>> first = entry_();
    // The first result is still held here, so two different addresses really mean two objects and
    // not one reused allocation.
    std::vector<std::shared_ptr<Provider>> second = entry_();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    ASSERT_NE(first[0], nullptr);
    // A count of one shows that the plug-in keeps no shared reference of its own.
    EXPECT_EQ(first[0].use_count(), 1);
    EXPECT_NE(first[0].get(), second[0].get());
    const Provider& provider = *first[0];
    // The concrete class is compared by name because its type is not declared to the host; typeid
    // on the reference yields the dynamic type.
    EXPECT_EQ(Demangle(typeid(provider).name()), "JX3_50MProvider");
    EXPECT_NE(std::dynamic_pointer_cast<ZRNSPDeviceProvider>(first[0]), nullptr);
}

// One answer set of a round, different per device and round, with the bytes
// a few of its fields must leave in the published record.
struct RoundAnswers {
    std::string rt, q1, q6;
    std::vector<std::pair<std::size_t, Bytes>> expected;  // record offset, bytes
};

RoundAnswers AnswersFor(int device, int round) {
    // Gives 0 and 1 for device 0, 10 and 11 for device 1, so a record mixed up between devices or
    // rounds shows. For v = 11 the tag is "M11", volts 241, x10 2411 (bytes 0x6B, 0x09) and rating
    // 391 (bytes 0x87, 0x01).
    const int v = 10 * device + round;
    const std::string tag = "M" + std::to_string(v);
    const unsigned volts = 230 + v;  // Q6 field 0, x10 of "<volts>.1"
    const unsigned x10 = volts * 10 + 1;
    const unsigned rating = 380 + v;  // RT field 4, int
    const char status = round == 0 ? '0' : '1';
    const std::string flags = device == 0 ? "NL" : "OK";

    RoundAnswers a;
    // Framed as real units frame answers: no ")" before the CR, Q6 with the
    // status fields beyond the 17 the record uses.
    a.rt = "(" + tag + " 50KVA V2.1 3P3 " + std::to_string(rating) + " 2.3 50 220.5 3 16\r";
    a.q1 = "(219.8 219.9 220.1 12.7 50.0 0.29 30.1 " + std::string(1, status) + "0001001\r";
    a.q6 = "(" + std::to_string(volts) +
           ".1 231.2 229.8 50.0 220.1 220.2 220.3 50.0 21 22 23 54.6 54.7 27.5 80 120 " + flags +
           " 00000000 00000000 11\r";
    Bytes tag_bytes(tag.begin(), tag.end());
    // Short text is padded with zeros to the field width, so "M0" becomes two characters and three
    // zero bytes.
    tag_bytes.resize(5, 0);
    // Numbers are stored low byte first. Two conversions lose digits: 2.3 has no exact binary form
    // and lies just below its decimal value, so scaling by 100 and truncating gives 229, not 230;
    // 12.7 is cut to 12 before scaling and gives 120, not 127.
    a.expected = {
        {4, tag_bytes},  // RT field 0, text 5
        {55, {static_cast<unsigned char>(rating & 0xFF), static_cast<unsigned char>(rating >> 8)}},
        {57, {229, 0}},  // RT field 5, x100 of 2.3
        {73, {120, 0}},  // Q1 field 3, int x10 of 12.7
        {81, {static_cast<unsigned char>(status)}},
        {82, {static_cast<unsigned char>(x10 & 0xFF), static_cast<unsigned char>(x10 >> 8)}},
        {114, {static_cast<unsigned char>(flags[0]), static_cast<unsigned char>(flags[1])}},
    };
    return a;
}

// The chunk lives only for this call, so the device has to keep its own copy of an incomplete
// answer. In the test below the result is true while the round goes on and false once its last
// answer is in.
bool Feed(ZRNSPDevice& dev, const std::string& text) {
    Bytes chunk(text.begin(), text.end());
    return dev.process(chunk.data(), static_cast<unsigned int>(chunk.size()));
}

// Both sides are ZRNVDevice pointers, so the comparison holds even if that base sits at an offset
// inside the device.
std::vector<Call> CallsOf(const testhost::RecordingHost& host, const ZRNVDevice* dev) {
    std::vector<Call> out;
    for (const Call& c : host.calls)
        if (c.device == dev) out.push_back(c);
    return out;
}

// The deleter runs when the last reference goes, which is when the device's alert list is
// destroyed. The flag must therefore outlive the device.
void HoldAlert(ZRNVDevice& dev, bool* released) {
    dev.pi_alerts_.push_back(boost::shared_ptr<ZRNVDevice::pi_alert_>(
        new ZRNVDevice::pi_alert_(), [released](ZRNVDevice::pi_alert_* p) {
            *released = true;
            delete p;
        }));
}

TEST_F(LoadedPlugin, DevicesOutliveTheirProviderAndPublishEveryRound) {
    // Declaration order matters: locals are destroyed in reverse, so the devices go first, then
    // the previous sink is restored, and the host goes last. The sink must also be set before
    // create(), as devices pick it up when constructed.
    testhost::RecordingHost host;
    testhost::ScopedDefaultSink scope(&host);

    DevicePtr devs[2];
    std::weak_ptr<Provider> provider_seen;
    {
        std::vector<std::shared_ptr<Provider>> providers = entry_();
        ASSERT_EQ(providers.size(), 1u);
        // A weak reference does not keep the provider alive, so its expiry after the block shows
        // that the devices hold no reference to it.
        provider_seen = providers[0];
        const std::shared_ptr<ZRNSPDeviceProvider> factory =
            std::dynamic_pointer_cast<ZRNSPDeviceProvider>(providers[0]);
        ASSERT_NE(factory, nullptr);
        // create() hands over a raw pointer, and the test owns the device from here on.
        devs[0].reset(factory->create());
        devs[1].reset(factory->create());
    }
    EXPECT_TRUE(provider_seen.expired());
    ASSERT_NE(devs[0], nullptr);
    ASSERT_NE(devs[1], nullptr);
    ASSERT_NE(devs[0].get(), devs[1].get());

    for (const DevicePtr& d : devs) {
        EXPECT_EQ(d->DeviceType(), "jx3_50m");
        EXPECT_FALSE(d->data_ready_);
        // The text means "data not ready". After a full round the same query fails with "variable
        // not supported" instead, so the message shows which state the device is in.
        EXPECT_EQ(QueryMessage(*d), "数据未就绪");
    }

    const void* record_at[2] = {nullptr, nullptr};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        const RoundAnswers answers[2] = {AnswersFor(0, round), AnswersFor(1, round)};
        const std::size_t published_before = host.Of(CallKind::SendSP).size();

        // The two devices' rounds interleave, as on two lines of one host.
        for (const DevicePtr& d : devs) EXPECT_TRUE(d->RefreshStatus());
        for (int i = 0; i < 2; ++i) {
            const std::string& rt = answers[i].rt;
            // Splits the answer in mid-field: for device 0 in round 0 the first chunk is "(M0
            // 50K", which the device must hold until the rest arrives.
            EXPECT_TRUE(Feed(*devs[i], rt.substr(0, 7)));
            EXPECT_TRUE(Feed(*devs[i], rt.substr(7)));
        }
        for (int i = 0; i < 2; ++i) EXPECT_TRUE(Feed(*devs[i], answers[i].q1));
        for (int i = 0; i < 2; ++i) EXPECT_FALSE(Feed(*devs[i], answers[i].q6));
        // Each device publishes once per round, after its last answer, so the total goes from 0 to
        // 2 and then to 4.
        ASSERT_EQ(host.Of(CallKind::SendSP).size(), published_before + 2);

        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(testing::Message() << "device " << i);
            ZRNSPDevice& d = *devs[i];
            const std::vector<Call> calls = CallsOf(host, &d);
            std::vector<Call> sp, saved;
            for (const Call& c : calls) {
                if (c.kind == CallKind::SendSP) sp.push_back(c);
                if (c.kind == CallKind::SaveDeviceHistory) saved.push_back(c);
            }
            // The host is never cleared between rounds, so the counts accumulate and the last
            // entry is the current round's.
            ASSERT_EQ(sp.size(), static_cast<std::size_t>(round + 1));
            ASSERT_EQ(saved.size(), sp.size());
            const Call& pub = sp.back();
            EXPECT_EQ(pub.data_type, 5035);
            EXPECT_EQ(pub.length, 123u);
            EXPECT_FALSE(pub.flag);
            ASSERT_EQ(pub.bytes.size(), 123u);
            for (const auto& [offset, bytes] : answers[i].expected) {
                EXPECT_EQ(
                    Bytes(pub.bytes.begin() + offset, pub.bytes.begin() + offset + bytes.size()),
                    bytes)
                    << "at offset " << offset;
            }
            // The expected stamp is derived from the device's own update time, not from the clock,
            // so the check does not depend on timing. It fills the last 7 of the 123 bytes, from
            // offset 116.
            const ttime_t stamp = get_ttime(d.last_update_);
            EXPECT_EQ(Bytes(pub.bytes.begin() + 116, pub.bytes.end()),
                      Bytes(stamp.bytes, stamp.bytes + 7));
            // The record stays inside the device: stored as published, from
            // the same place every round.
            EXPECT_EQ(saved.back().bytes, pub.bytes);
            EXPECT_EQ(saved.back().address, pub.address);
            if (record_at[i] == nullptr) record_at[i] = pub.address;
            EXPECT_EQ(pub.address, record_at[i]);

            EXPECT_TRUE(d.data_ready_);
            EXPECT_EQ(QueryMessage(d), "不支持变量");
        }
    }
    // Separate addresses show that the devices do not share one record buffer.
    EXPECT_NE(record_at[0], record_at[1]);

    for (const DevicePtr& d : devs) {
        std::string sent;
        std::vector<CallKind> kinds;
        for (const Call& c : CallsOf(host, d.get())) {
            if (c.kind == CallKind::SendData) sent.append(c.bytes.begin(), c.bytes.end());
            // Other kinds, such as threshold checks, are left out so that this sequence fixes only
            // the order of polling, publishing and saving.
            if (c.kind == CallKind::RefreshStatus || c.kind == CallKind::SendData ||
                c.kind == CallKind::SendSP || c.kind == CallKind::SaveDeviceHistory)
                kinds.push_back(c.kind);
        }
        EXPECT_EQ(sent, "RT\rQ1\rQ6\rRT\rQ1\rQ6\r");
        const std::vector<CallKind> round = {CallKind::RefreshStatus, CallKind::SendData,
                                             CallKind::SendData,      CallKind::SendData,
                                             CallKind::SendSP,        CallKind::SaveDeviceHistory};
        std::vector<CallKind> two_rounds = round;
        two_rounds.insert(two_rounds.end(), round.begin(), round.end());
        EXPECT_EQ(kinds, two_rounds);
    }

    for (DevicePtr& d : devs) {
        bool host_part_released = false;
        HoldAlert(*d, &host_part_released);
        // Destroying the device through its base must also release what the host part holds; the
        // library is still loaded at this point, as the destructor needs.
        d.reset();
        EXPECT_TRUE(host_part_released);
    }
}

}  // namespace
