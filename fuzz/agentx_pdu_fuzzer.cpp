// The subagent's reading of the master's stream: bytes as they come over
// the AgentX socket, cut into packets the way the session does, each packet
// answered from the UPS MIB of a record.
//
// Input: the stream itself. A packet read whole must write back to bytes
// that read as the same packet; no read claims more bytes than it had; an
// answer has one varbind per range (GetBulk: at most the bound), each a name
// inside its range or endOfMibView, and writes to a packet that reads back.
// A TestSet goes to the control objects of a UPS: a refusal names a varbind
// of the set and leaves the host untouched; a set taken sends at most one
// command, only delays the UPS takes, and its undo puts them back.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "driver/jx3_50m_commands.h"
#include "driver/jx3_50m_data.h"
#include "exports/snmp/agentx_pdu.h"
#include "exports/snmp/mib_view.h"
#include "exports/snmp/ups_control.h"
#include "exports/snmp/ups_mib.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace jx3snmp;

const MibView& View() {
    static const MibView view = [] {
        static jx3engine::PublishedRecord rec;
        rec.record.assign(sizeof(JX3_50M_Data_t), 0x31);
        static std::vector<AlarmEntry> alarms = {{1, AlarmOid(WellKnownAlarm::OnBattery), 5, ""},
                                                 {2, AlarmOid(WellKnownAlarm::TempBad), 9, ""}};
        UpsMibState s;
        s.name = "jx3-1";
        s.agent_version = "fuzz";
        s.published = &rec;
        s.seconds_on_battery = 3;
        s.alarms = &alarms;
        MibView v;
        BuildUpsMib(s, &v);
        return v;
    }();
    return view;
}

void CheckReadsBack(const Pdu& pdu) {
    const std::vector<unsigned char> bytes = Encode(pdu);
    const Decoded again = Decode(bytes.data(), bytes.size());
    FUZZ_CHECK(again.status == DecodeStatus::Ok);
    FUZZ_CHECK(again.size == bytes.size());
    FUZZ_CHECK(Encode(again.pdu) == bytes);
}

void CheckInRange(const VarBind& b, const SearchRange& r) {
    if (b.value.type == ValueType::EndOfMibView) {
        FUZZ_CHECK(b.name == r.start);
        return;
    }
    FUZZ_CHECK(r.include ? !(b.name < r.start) : r.start < b.name);
    FUZZ_CHECK(r.end.empty() || b.name < r.end);
}

void Answer(const Pdu& pdu) {
    const MibView& view = View();
    std::vector<VarBind> binds;
    if (pdu.type == PduType::Get) {
        binds = AnswerGet(view, pdu.ranges, IsUpsMibInstance);
        FUZZ_CHECK(binds.size() == pdu.ranges.size());
        for (std::size_t i = 0; i < binds.size(); ++i)
            FUZZ_CHECK(binds[i].name == pdu.ranges[i].start);
    } else if (pdu.type == PduType::GetNext) {
        binds = AnswerGetNext(view, pdu.ranges);
        FUZZ_CHECK(binds.size() == pdu.ranges.size());
        for (std::size_t i = 0; i < binds.size(); ++i) CheckInRange(binds[i], pdu.ranges[i]);
    } else if (pdu.type == PduType::GetBulk) {
        binds = AnswerGetBulk(view, pdu.ranges, pdu.non_repeaters, pdu.max_repetitions);
        FUZZ_CHECK(binds.size() <= kMaxBulkBinds);
        const std::size_t n = std::min<std::size_t>(pdu.non_repeaters, pdu.ranges.size());
        for (std::size_t i = 0; i < n && i < binds.size(); ++i)
            CheckInRange(binds[i], pdu.ranges[i]);
    } else {
        return;
    }
    Pdu r;
    r.type = PduType::Response;
    r.session_id = pdu.session_id;
    r.transaction_id = pdu.transaction_id;
    r.packet_id = pdu.packet_id;
    r.varbinds = std::move(binds);
    CheckReadsBack(r);
}

void Set(const Pdu& pdu) {
    jx3engine::CommandDelays delays{30, 180};
    const jx3engine::CommandDelays before = delays;
    int commands = 0, writes = 0;
    ControlHost host;
    host.commands = (pdu.packet_id & 1) == 0;
    host.submit = [&](const jx3engine::CommandRequest&, jx3engine::CommandDone) {
        jx3engine::CommandSubmitted s;
        s.id = static_cast<uint64_t>(++commands);
        return s;
    };
    host.delays = [&](uint32_t) { return std::optional<jx3engine::CommandDelays>(delays); };
    host.set_delay = [&](uint32_t, const std::string& var, const std::string& value,
                         const std::string&, const std::string&) {
        ++writes;
        const int v = std::stoi(value);
        if (var == "ups.delay.start") {
            FUZZ_CHECK(jx3driver::StartDelayFits(v));
            delays.start = v;
        } else {
            FUZZ_CHECK(jx3driver::ShutdownDelayFits(v));
            delays.shutdown = v;
        }
        return jx3engine::CommandError::None;
    };
    UpsControl control(1, "jx3-1", static_cast<int32_t>(pdu.transaction_id & 0x7fffffffu));
    const int32_t lock = control.spin_lock();
    UpsNow now;
    now.fresh = (pdu.packet_id & 2) == 0;
    now.testing = (pdu.packet_id & 4) != 0;
    now.shutting_down = (pdu.packet_id & 8) != 0;
    const SetAnswer a = control.Test(pdu.varbinds, host, now, "fuzz");
    if (a.error != kNoError) {
        FUZZ_CHECK(a.index >= 1 && a.index <= pdu.varbinds.size());
        FUZZ_CHECK(commands == 0 && writes == 0);
        return;
    }
    FUZZ_CHECK(host.commands || pdu.varbinds.empty());
    FUZZ_CHECK(control.Commit(host).error == kNoError);
    FUZZ_CHECK(commands <= 1);
    const int sent = commands;
    const SetAnswer undo = control.Undo(host);
    FUZZ_CHECK(undo.error == (sent == 1 ? kUndoFailed : kNoError));
    FUZZ_CHECK(delays.shutdown == before.shutdown && delays.start == before.start);
    FUZZ_CHECK(control.spin_lock() == lock);
    control.Cleanup();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    while (at < size) {
        const Decoded d = Decode(data + at, size - at);
        if (d.status == DecodeStatus::NeedMore || d.status == DecodeStatus::Fatal) {
            FUZZ_CHECK(d.status == DecodeStatus::Fatal || d.size == 0 || d.size > size - at);
            break;
        }
        FUZZ_CHECK(d.size >= kHeaderSize && d.size <= size - at);
        at += d.size;
        if (d.status != DecodeStatus::Ok) {
            FUZZ_CHECK(!d.error.empty());
            continue;
        }
        CheckReadsBack(d.pdu);
        Answer(d.pdu);
        if (d.pdu.type == PduType::TestSet) Set(d.pdu);
    }
    return 0;
}
