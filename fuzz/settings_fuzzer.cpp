// Settings documents: any text that JsonCpp parses goes to InitSetting of a
// fresh device, then of a device already in mobile mode. JsonCpp's own
// exceptions may pass through; any other exception, a crash or a change to
// the document is a finding.
#include <json/reader.h>
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "driver/jx3_50m.h"
#include "fuzz/fuzz_support.h"
#include "testhost/recording_host.h"

namespace {

using testhost::CallKind;

constexpr uint32_t kDataId = 0x1234ABCDu;

// Whether the document could be handed over at all.
bool Parse(const uint8_t* data, std::size_t size, Json::Value* out) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const char* begin = reinterpret_cast<const char*>(data);
    std::string errors;
    try {
        return reader->parse(begin, begin + size, out, &errors);
    } catch (const Json::Exception&) {
        return false;  // e.g. nesting beyond the reader's limit
    }
}

void Apply(testhost::RecordingHost& host, JX3_50M& dev, const Json::Value& doc) {
    const Json::Value copy = doc;
    host.Clear();
    bool passed_on = true;
    try {
        dev.InitSetting(doc);
    } catch (const Json::Exception&) {
        passed_on = false;  // a value JsonCpp cannot give as text
    } catch (...) {
        FUZZ_FAIL("InitSetting threw something other than a JsonCpp exception");
    }
    FUZZ_CHECK(doc == copy);
    // A document that is not an object holds no keys: nothing in it can stop
    // the call before the host's reader.
    FUZZ_CHECK(doc.isObject() || passed_on);

    // The host's reader runs once, on the very document, unless JsonCpp
    // stopped the walk first.
    std::size_t host_reads = 0;
    for (const testhost::Call& c : host.calls) {
        FUZZ_CHECK(c.kind == CallKind::InitSetting);
        FUZZ_CHECK(c.document_address == &doc);
        ++host_reads;
    }
    FUZZ_CHECK(host_reads == (passed_on ? 1u : 0u));

    // The data id is stamped first; nothing else in the record is touched.
    FUZZ_CHECK(dev.data_.data_id == kDataId);
    const auto* rec = reinterpret_cast<const unsigned char*>(&dev.data_);
    for (std::size_t i = sizeof(uint32_t); i < sizeof(JX3_50M_Data_t); ++i) FUZZ_CHECK(rec[i] == 0);
    FUZZ_CHECK(!dev.data_ready_);

    // Signals are only ever read from thresholdSetting's own members.
    if (!dev.alarm_id_map_.empty() || !dev.signal_name_map_.empty()) {
        FUZZ_CHECK(dev.b_mode_ == 3);
        const Json::Value& signals = doc["thresholdSetting"];
        FUZZ_CHECK(signals.isObject());
        for (const auto& entry : dev.alarm_id_map_) FUZZ_CHECK(signals.isMember(entry.first));
        for (const auto& entry : dev.signal_name_map_) {
            FUZZ_CHECK(signals.isMember(entry.first));
            FUZZ_CHECK(dev.alarm_id_map_.count(entry.first) == 1 || !passed_on);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SilenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Json::Value doc;
    if (!Parse(data, size, &doc)) return -1;  // not a document: keep it out of the corpus

    testhost::RecordingHost host;
    testhost::ScopedDefaultSink scope(&host);
    {
        JX3_50M fresh;
        fresh.data_id_ = kDataId;
        Apply(host, fresh, doc);
    }
    {
        JX3_50M mobile;
        mobile.data_id_ = kDataId;
        Json::Value mode(Json::objectValue);
        mode["appSetting"]["b_mode"] = 3;
        mobile.InitSetting(mode);
        FUZZ_CHECK(mobile.b_mode_ == 3);
        Apply(host, mobile, doc);
    }
    return 0;
}
