/*
 * Answers the calls a plug-in makes into the host and, while recording is on, appends one entry
 * per call to a single list, in call order. Each override asks Add for the entry and then fills in
 * its own arguments, and the query methods copy matching parts back out of that list. Scripted
 * answers are taken from their queues whether or not recording is on.
 */
#include "testhost/recording_host.h"

#include <json/writer.h>

#include "framework/zrn_spdevice.h"

namespace testhost {

// The switch has no default, so a compiler can warn when a new enumerator lacks a name; a value
// outside the enumeration ends at "?".
const char* NameOf(CallKind kind) {
    switch (kind) {
        case CallKind::RefreshStatus:
            return "RefreshStatus";
        case CallKind::Reset:
            return "Reset";
        case CallKind::SendData:
            return "SendData";
        case CallKind::SendSP:
            return "SendSP";
        case CallKind::CheckAOReport:
            return "CheckAOReport";
        case CallKind::CheckThreshold:
            return "CheckThreshold";
        case CallKind::DoBatchCheckThreshold:
            return "DoBatchCheckThreshold";
        case CallKind::SaveDeviceHistory:
            return "SaveDeviceHistory";
        case CallKind::InitSetting:
            return "InitSetting";
    }
    return "?";
}

RecordingHost::RecordingHost() = default;
RecordingHost::~RecordingHost() = default;

// The reference points into calls, so it holds only until the next append or Clear, and callers
// fill it at once. While recording is off it is the shared scratch entry, which may still carry
// members of an earlier call.
Call& RecordingHost::Add(CallKind kind, const ZRNVDevice& dev) {
    if (!recording) {
        // Nothing reads the scratch call, so it is not cleared: the callers
        // overwrite a few members, and clearing all of it on every call was
        // a tenth of a benchmarked round.
        scratch_.kind = kind;
        return scratch_;
    }
    calls.emplace_back();
    calls.back().kind = kind;
    // Kept by address to tell devices apart later; the device may be destroyed before the entry
    // is.
    calls.back().device = &dev;
    return calls.back();
}

std::vector<Call> RecordingHost::Of(CallKind kind) const {
    std::vector<Call> out;
    for (const Call& c : calls)
        if (c.kind == kind) out.push_back(c);
    return out;
}

std::vector<CallKind> RecordingHost::Kinds() const {
    std::vector<CallKind> out;
    for (const Call& c : calls) out.push_back(c.kind);
    return out;
}

std::string RecordingHost::Sent() const {
    std::string out;
    for (const Call& c : calls)
        if (c.kind == CallKind::SendData) out.append(c.bytes.begin(), c.bytes.end());
    return out;
}

void RecordingHost::OnRefreshStatus(ZRNSPDevice& dev) {
    Add(CallKind::RefreshStatus, dev);
}

void RecordingHost::OnReset(ZRNVDevice& dev) {
    Add(CallKind::Reset, dev);
}

int RecordingHost::SendData(ZRNSPDevice& dev, const unsigned char* data, unsigned int len) {
    Call& c = Add(CallKind::SendData, dev);
    // The bytes are copied because the caller's buffer need not outlive the call; the address
    // below only tells where they were.
    if (recording) c.bytes.assign(data, data + len);
    c.address = data;
    c.length = len;
    return static_cast<int>(len);
}

int RecordingHost::SendSP(ZRNVDevice& dev, int data_type, const unsigned char* data,
                          unsigned int len, bool flag) {
    Call& c = Add(CallKind::SendSP, dev);
    if (recording) c.bytes.assign(data, data + len);
    c.address = data;
    c.length = len;
    c.data_type = data_type;
    c.flag = flag;
    return 0;
}

bool RecordingHost::CheckAOReport(ZRNVDevice& dev, const std::string& key, float value) {
    Call& c = Add(CallKind::CheckAOReport, dev);
    if (recording) c.key = key;
    c.value = value;
    // With true, false queued and a default of false, four calls get true, false, false, false.
    if (ao_report_results.empty()) return ao_report_default;
    const bool r = ao_report_results.front();
    ao_report_results.pop_front();
    return r;
}

int RecordingHost::CheckThreshold(ZRNVDevice& dev, const std::string& key, const std::string& text,
                                  const float& value, int kind) {
    Call& c = Add(CallKind::CheckThreshold, dev);
    if (recording) {
        c.key = key;
        c.text = text;
    }
    c.value = value;
    // Address of the caller's own float, so a test can tell which object was passed; it may dangle
    // after the call.
    c.value_ref = &value;
    c.number = kind;
    return 0;
}

bool RecordingHost::DoBatchCheckThreshold(ZRNVDevice& dev, const std::vector<rule_value>& rules) {
    Call& c = Add(CallKind::DoBatchCheckThreshold, dev);
    c.rule_count = rules.size();
    c.rules_address = &rules;
    if (batch_results.empty()) return batch_default;
    const bool r = batch_results.front();
    batch_results.pop_front();
    return r;
}

int RecordingHost::SaveDeviceHistory(ZRNVDevice& dev, const unsigned char* data, unsigned int len) {
    Call& c = Add(CallKind::SaveDeviceHistory, dev);
    if (recording) c.bytes.assign(data, data + len);
    c.address = data;
    c.length = len;
    return 0;
}

int RecordingHost::InitSetting(ZRNVDevice& dev, const Json::Value& setting) {
    Call& c = Add(CallKind::InitSetting, dev);
    if (recording) {
        Json::StreamWriterBuilder b;
        // An empty indentation puts the whole document on one line, so comparisons do not depend
        // on layout.
        b["indentation"] = "";
        c.document = Json::writeString(b, setting);
    }
    c.document_address = &setting;
    return init_setting_result;
}

}  // namespace testhost
