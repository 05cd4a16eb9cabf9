#include "engine/plugin_services.h"

#include <optional>

#include "common/log.h"
#include "common/time_text.h"
#include "model/jx3_50m_snapshot.h"
#include "model/record_json.h"
#include "store/store_writer.h"

namespace jx3engine {

int PluginServices::InitSetting(ZRNVDevice& dev, const Json::Value& setting) {
    Device* d = devices_.Find(dev);
    if (d == nullptr) return -1;
    d->TakeSignals(setting);
    return 0;
}

void PluginServices::OnRefreshStatus(ZRNSPDevice&) {}

int PluginServices::SendData(ZRNSPDevice& dev, const unsigned char* data, unsigned int len) {
    Device* d = devices_.Find(dev);
    if (d == nullptr || !d->rounds().Send(data, len)) return -1;
    return static_cast<int>(len);
}

int PluginServices::SendSP(ZRNVDevice& dev, int data_type, const unsigned char* data,
                           unsigned int len, bool) {
    Device* d = devices_.Find(dev);
    if (d == nullptr) return -1;
    d->BeginPublish(data, len);
    if (!d->restoring()) {
        // The rows of one pass of the loop are written in one transaction
        // (the host's flush): one sync of the log for every round ending in it.
        const std::time_t at = d->RecordTime();
        store_.writer().SetCache(d->data_id(), data_type, jx3common::LocalTimeTextOf(at), at, data,
                                 len, jx3model::AnnexText(*d->annex()));
    }
    d->TakePublished(data_type, data, len, config_.low);
    return 0;
}

int PluginServices::SaveDeviceHistory(ZRNVDevice& dev, const unsigned char* data,
                                      unsigned int len) {
    Device* d = devices_.Find(dev);
    if (d == nullptr) return -1;
    Unnotified u = d->TakeRecord(data, len, config_.low);
    if (const std::optional<HistoryMark> mark = d->SecondLook(u))
        store_.writer().MarkHistory(mark->ticket, mark->seq, mark->look);
    if (!d->restoring())
        u.ticket = store_.writer().AddHistory(
            d->data_id(), u.record.saved_at, static_cast<int64_t>(u.record.unix_time), data, len,
            d->annex() ? jx3model::AnnexText(*d->annex()) : "", u.hold ? "held" : "");
    if (u.hold) d->HeldRowIs(u.ticket);
    // Printed once its history row is committed and the record is shown:
    // while the database works, a line on standard output always has its
    // row, whenever the host is killed.
    TakePending(*d, &publisher_.Add(std::move(u)));
    return 0;
}

bool PluginServices::CheckAOReport(ZRNVDevice& dev, const std::string& key, float value) {
    Device* d = devices_.Find(dev);
    return d != nullptr && d->ReportDue(key, value);
}

int PluginServices::CheckThreshold(ZRNVDevice& dev, const std::string& key, const std::string&,
                                   const float& value, int) {
    Device* d = devices_.Find(dev);
    if (d == nullptr) return 0;
    std::optional<Thresholds::Crossing> c;
    const int level = d->CheckThreshold(key, value, &c);
    if (!c) return level;
    const std::time_t at = d->RecordTime();
    c->row.at = jx3common::LocalTimeTextOf(at);
    store_.writer().AddAlarm(c->row, at);
    events_.Alarm(d->info(), c->row, at);
    publisher_.Notify([&](HostObserver& o) { o.OnThreshold(d->info(), c->event); });
    JX3_LOG_WARN(c->warning);
    publisher_.AddLine(jx3model::AlarmLine(c->row, value, c->threshold),
                       store_.writer().last_queued());
    return level;
}

void PluginServices::TakePending(Device& d, Unnotified* u) {
    std::optional<std::string> line = d.TakeLine(config_.low);
    if (!line) return;
    if (u != nullptr) {
        u->line = std::move(*line);
    } else {
        publisher_.AddLine(std::move(*line), store_.writer().last_queued());
    }
    if (!d.restoring()) CountRecord(d);
}

void PluginServices::CountRecord(Device& d) {
    d.Counted();
    if (config_.rounds == 0) return;
    if (devices_.AllPublished(config_.rounds)) stopper_.Stop(stopper_.status());
}

}  // namespace jx3engine
