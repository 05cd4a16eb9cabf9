// A host that records every call a plug-in makes into the host layer, with
// its arguments and bytes, and answers the checks with scripted results.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "host/host_sink.h"

namespace testhost {

enum class CallKind {
    RefreshStatus,
    Reset,
    SendData,
    SendSP,
    CheckAOReport,
    CheckThreshold,
    DoBatchCheckThreshold,
    SaveDeviceHistory,
    InitSetting,
};

const char* NameOf(CallKind kind);

struct Call {
    CallKind kind = CallKind::Reset;
    const ZRNVDevice* device = nullptr;
    std::vector<unsigned char> bytes;  // SendData, SendSP, SaveDeviceHistory
    const unsigned char* address = nullptr;
    unsigned int length = 0;
    int data_type = 0;                 // SendSP
    bool flag = false;                 // SendSP
    std::string key;                   // CheckAOReport, CheckThreshold
    std::string text;                  // CheckThreshold
    float value = 0.0f;                // CheckAOReport, CheckThreshold
    const float* value_ref = nullptr;  // CheckThreshold
    int number = 0;                    // CheckThreshold's last argument
    std::size_t rule_count = 0;        // DoBatchCheckThreshold
    const void* rules_address = nullptr;
    std::string document;  // InitSetting, the document as compact JSON
    const void* document_address = nullptr;
};

class RecordingHost : public HostSink {
  public:
    RecordingHost();
    ~RecordingHost() override;

    // While recording is off, calls are answered but not kept (benchmarks).
    bool recording = true;

    std::vector<Call> calls;
    // Scripted results, consumed one per call; when empty the default answers.
    std::deque<bool> ao_report_results;
    std::deque<bool> batch_results;
    bool ao_report_default = false;
    bool batch_default = false;
    int init_setting_result = 0;

    void Clear() { calls.clear(); }
    std::vector<Call> Of(CallKind kind) const;
    std::vector<CallKind> Kinds() const;
    // The bytes of every SendData, in order, as text.
    std::string Sent() const;

    void OnRefreshStatus(ZRNSPDevice& dev) override;
    void OnReset(ZRNVDevice& dev) override;
    int SendData(ZRNSPDevice& dev, const unsigned char* data, unsigned int len) override;
    int SendSP(ZRNVDevice& dev, int data_type, const unsigned char* data, unsigned int len,
               bool flag) override;
    bool CheckAOReport(ZRNVDevice& dev, const std::string& key, float value) override;
    int CheckThreshold(ZRNVDevice& dev, const std::string& key, const std::string& text,
                       const float& value, int kind) override;
    bool DoBatchCheckThreshold(ZRNVDevice& dev, const std::vector<rule_value>& rules) override;
    int SaveDeviceHistory(ZRNVDevice& dev, const unsigned char* data, unsigned int len) override;
    int InitSetting(ZRNVDevice& dev, const Json::Value& setting) override;

  private:
    Call& Add(CallKind kind, const ZRNVDevice& dev);
    Call scratch_;
};

// Makes `host` the sink of every device constructed while it lives.
class ScopedDefaultSink {
  public:
    explicit ScopedDefaultSink(HostSink* sink) : previous_(DefaultHostSink()) {
        SetDefaultHostSink(sink);
    }
    ~ScopedDefaultSink() { SetDefaultHostSink(previous_); }
    ScopedDefaultSink(const ScopedDefaultSink&) = delete;
    ScopedDefaultSink& operator=(const ScopedDefaultSink&) = delete;

  private:
    HostSink* previous_;
};

}  // namespace testhost
