// Poll rounds driven by the input: the chunks the line delivers, where they
// are cut and when the host starts a new round all come from the fuzzer.
//
// Input: a sequence of steps. Each step is a control byte, then the chunk:
//   bit 7      call RefreshStatus before the chunk
//   bits 6-5   00: the next (bits 0-4) input bytes
//              01: the next (bits 0-4) * 256 + (next byte) input bytes
//              10: (bits 0-4) * 256 + (next byte) copies of the byte after
//              11: as many copies of the next byte as fill the receive
//                  buffer exactly, plus (bits 0-4) - 16: the edge of the
//                  room test, which random lengths would seldom hit
// A chunk longer than what is left of the input takes the rest.
//
// Every answer the driver completes is judged again here, by rules written
// out apart from the driver's: which bytes make the answer (after the first
// "(" from which the rest is one, up to the byte before the CR, which is
// dropped whatever it is: real units end with the last field's own
// characters, some firmware with ")"),
// whether it has the form of an answer to the command just sent, and what it
// stores. A refused answer must end the round with nothing stored; a taken
// one must store each numeric field as the conversion of a well-formed number
// (or 0 for the UPS's dashes); a published record must hold exactly the
// answers this round took.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/jx3_50m.h"
#include "fuzz/fuzz_support.h"
#include "testhost/recording_host.h"

namespace {

using testhost::Call;
using testhost::CallKind;

constexpr std::size_t kRecordSize = sizeof(JX3_50M_Data_t);

enum class Sent { None, RT, Q1, Q6 };

// Which answer may write which record byte; the round end writes the stamp.
struct ByteOwners {
    std::array<bool, kRecordSize> rt{}, q1{}, q6{}, stamp{};
    ByteOwners() {
        for (const jx3driver::FieldRow& f : jx3driver::kFields) {
            auto& mask = f.answer == jx3driver::Answer::RT   ? rt
                         : f.answer == jx3driver::Answer::Q1 ? q1
                                                             : q6;
            for (std::size_t i = 0; i < f.width; ++i) mask[f.offset + i] = true;
        }
        for (std::size_t i = offsetof(JX3_50M_Data_t, time_stamp); i < kRecordSize; ++i)
            stamp[i] = true;
    }
};
const ByteOwners kOwners;

// The poll command a SendData call sent, by the command table's bytes.
Sent CommandOf(const Call& c) {
    const std::string s(c.bytes.begin(), c.bytes.end());
    const jx3driver::CommandRow* row = jx3driver::PollCommandSent(s);
    if (row == nullptr) FUZZ_FAIL("a command other than RT, Q1 or Q6 was sent");
    switch (row->answer) {
        case jx3driver::Answer::RT:
            return Sent::RT;
        case jx3driver::Answer::Q1:
            return Sent::Q1;
        case jx3driver::Answer::Q6:
            return Sent::Q6;
    }
    FUZZ_FAIL("a poll command of no answer");
    return Sent::None;
}

// A reading as the UPS writes one, or its dashes placeholder.
bool IsPlaceholder(const std::string& f) {
    return f.find('-') != std::string::npos && f.find_first_not_of("-.") == std::string::npos &&
           f.find('.') == f.rfind('.');
}
bool AllDigits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}
bool IsNumber(const std::string& f) {
    const std::string body = !f.empty() && (f[0] == '+' || f[0] == '-') ? f.substr(1) : f;
    const std::size_t dot = body.find('.');
    if (dot == std::string::npos) return AllDigits(body);
    return AllDigits(body.substr(0, dot)) && AllDigits(body.substr(dot + 1));
}
bool IsNumeric(jx3driver::Conv c) {
    return c == jx3driver::Conv::Int || c == jx3driver::Conv::X10 || c == jx3driver::Conv::X100 ||
           c == jx3driver::Conv::IntX10;
}

// Whether field k of an answer to `which` is stored as text (RT's identity).
bool IsTextField(jx3driver::Answer which, std::size_t k) {
    for (const jx3driver::FieldRow& row : jx3driver::kFields)
        if (row.answer == which && row.index == k) return row.conv == jx3driver::Conv::Text;
    return false;
}

// The fields of the answer starting after the "(" at `open` if the driver
// must take it as one to `which`. Its last byte is no part of the text.
bool JudgeFrom(const std::string& collected, std::size_t open, jx3driver::Answer which,
               std::vector<std::string>& fields) {
    if (open + 2 > collected.size()) return false;
    const std::string text = collected.substr(open + 1, collected.size() - open - 2);
    const char last_byte = collected.back();
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            return false;
    fields.clear();
    std::size_t from = 0;
    for (std::size_t sp; (sp = text.find(' ', from)) != std::string::npos; from = sp + 1)
        fields.push_back(text.substr(from, sp - from));
    fields.push_back(text.substr(from));
    const std::size_t n = fields.size();
    // Each answer in the form of its own command: RT 10 fields or more, its
    // identity fields not all numbers; Q1 8 to 16 (17 or more is Q6's); Q6
    // 17 or more.
    if (which == jx3driver::Answer::RT && n < 10) return false;
    if (which == jx3driver::Answer::Q1 && (n < 8 || n > 16)) return false;
    if (which == jx3driver::Answer::Q6 && n < 17) return false;
    // A "(" only inside identity text, the left-out last byte being the
    // last field's.
    for (std::size_t k = 0; k < n; ++k) {
        const bool paren =
            fields[k].find('(') != std::string::npos || (k + 1 == n && last_byte == '(');
        if (paren && !IsTextField(which, k)) return false;
    }
    if (which == jx3driver::Answer::RT) {
        bool any_text = false;
        for (std::size_t k = 0; k < 4; ++k)
            any_text = any_text || !(IsNumber(fields[k]) || IsPlaceholder(fields[k]));
        if (!any_text) return false;
    }
    for (const jx3driver::FieldRow& row : jx3driver::kFields) {
        if (row.answer != which || !IsNumeric(row.conv)) continue;
        const std::string& f = fields[row.index];
        // A last field whose one character was the left-out byte.
        const bool cut = f.empty() && row.index + 1u == n && last_byte != ')';
        if (!IsNumber(f) && !IsPlaceholder(f) && !cut) return false;
    }
    return true;
}

// The fields of `collected` (the bytes before the CR) if it is an answer to
// `which` the driver must take, from the first "(" that gives one; false if
// it must refuse it.
bool Judge(const std::string& collected, jx3driver::Answer which,
           std::vector<std::string>& fields) {
    for (std::size_t open = collected.find('('); open != std::string::npos;
         open = collected.find('(', open + 1))
        if (JudgeFrom(collected, open, which, fields)) return true;
    return false;
}

void CheckRecordAtRest(const JX3_50M& dev) {
    const auto* rec = reinterpret_cast<const unsigned char*>(&dev.data_);
    for (const jx3driver::ByteRange& r : jx3driver::kReserved)
        for (std::size_t i = 0; i < r.width; ++i) FUZZ_CHECK(rec[r.offset + i] == 0);
    // Nothing here sets a data id, so nothing may have written one.
    FUZZ_CHECK(dev.data_.data_id == 0);
    FUZZ_CHECK(dev.recv_len_ >= 0 && dev.recv_len_ <= ZRNSPDevice::kRecvBufSize);
}

struct Harness {
    testhost::RecordingHost host;
    testhost::ScopedDefaultSink scope{&host};
    JX3_50M dev;
    Sent last_sent = Sent::None;  // the last command of the current round
    int32_t step = kNoStep;       // the answer the driver must wait for
    // The record as this round's taken answers make it, and which were taken.
    std::array<unsigned char, kRecordSize> model{};
    std::array<bool, jx3driver::kPollCommandCount> taken{};
    std::vector<std::string> fields;

    void Refresh() {
        FUZZ_CHECK(dev.RefreshStatus());
        FUZZ_CHECK(dev.cur_cmd_ == JX3_50M::STEP_RT);
        FUZZ_CHECK(dev.recv_len_ == 0);
        std::size_t sends = 0;
        for (const Call& c : host.calls) {
            FUZZ_CHECK(c.kind != CallKind::SendSP && c.kind != CallKind::SaveDeviceHistory);
            if (c.kind == CallKind::SendData) {
                FUZZ_CHECK(CommandOf(c) == Sent::RT);
                ++sends;
            }
        }
        FUZZ_CHECK(sends == 1);
        last_sent = Sent::RT;
        step = JX3_50M::STEP_RT;
        taken = {};
        host.Clear();
        CheckRecordAtRest(dev);
    }

    // What the chunk must do by the rules above: the step after it, and the
    // answer it completes if it is taken (`which`).
    struct Verdict {
        bool overflow = false, completes = false, judged = false, take = false;
        jx3driver::Answer which = jx3driver::Answer::RT;
    };
    Verdict Expect(const unsigned char* buf, std::size_t len) {
        Verdict v;
        const int32_t held = dev.recv_len_;
        if (static_cast<std::size_t>(held) + len > ZRNSPDevice::kRecvBufSize) {
            v.overflow = true;
            return v;
        }
        const void* cr = std::memchr(buf, '\r', len);
        if (cr == nullptr) return v;
        v.completes = true;
        if (step != JX3_50M::STEP_RT && step != JX3_50M::STEP_Q1 && step != JX3_50M::STEP_Q6)
            return v;
        v.judged = true;
        v.which = jx3driver::kCommands[step - JX3_50M::STEP_RT].answer;
        std::string collected(reinterpret_cast<const char*>(dev.recv_buf_),
                              static_cast<std::size_t>(held));
        collected.append(reinterpret_cast<const char*>(buf),
                         static_cast<const unsigned char*>(cr) - buf);
        v.take = Judge(collected, v.which, fields);
        return v;
    }

    void Feed(const uint8_t* data, std::size_t len) {
        // An exact-size copy: a read past the chunk is an ASan report.
        std::vector<unsigned char> chunk(data, data + len);
        unsigned char empty = 0;
        unsigned char* buf = len ? chunk.data() : &empty;
        const bool has_cr = std::memchr(buf, '\r', len) != nullptr;

        const int32_t held_before = dev.recv_len_;
        const int32_t step_before = dev.cur_cmd_;
        FUZZ_CHECK(step_before == step);
        JX3_50M_Data_t before;
        std::memcpy(&before, &dev.data_, kRecordSize);
        const Verdict v = Expect(buf, len);

        const bool going_on = dev.process(buf, static_cast<unsigned int>(len));
        FUZZ_CHECK(len == 0 || std::memcmp(buf, data, len) == 0);  // the chunk is only read

        std::size_t sends = 0, publishes = 0, resets = 0, stores = 0;
        std::vector<unsigned char> published;
        Sent sent = Sent::None;
        for (const Call& c : host.calls) {
            switch (c.kind) {
                case CallKind::SendData:
                    sent = CommandOf(c);
                    ++sends;
                    break;
                case CallKind::SendSP:
                    ++publishes;
                    published = c.bytes;
                    FUZZ_CHECK(c.data_type == 5035 && c.length == kRecordSize && !c.flag);
                    FUZZ_CHECK(c.address == reinterpret_cast<const unsigned char*>(&dev.data_));
                    for (const jx3driver::ByteRange& r : jx3driver::kReserved)
                        for (std::size_t i = 0; i < r.width; ++i)
                            FUZZ_CHECK(c.bytes[r.offset + i] == 0);
                    break;
                case CallKind::SaveDeviceHistory:
                    ++stores;
                    FUZZ_CHECK(c.length == kRecordSize);
                    break;
                case CallKind::Reset:
                    ++resets;
                    break;
                case CallKind::RefreshStatus:
                case CallKind::InitSetting:
                    FUZZ_FAIL("process started a round or read settings");
                    break;
                default:
                    break;
            }
        }
        host.Clear();

        FUZZ_CHECK(sends <= 1 && publishes <= 1 && stores == publishes);
        // Each command follows the one before it within the round.
        if (sent == Sent::Q1) FUZZ_CHECK(last_sent == Sent::RT && step_before == JX3_50M::STEP_RT);
        if (sent == Sent::Q6) FUZZ_CHECK(last_sent == Sent::Q1 && step_before == JX3_50M::STEP_Q1);
        FUZZ_CHECK(sent != Sent::RT);
        // A record is published only on an answer to Q6 of this round.
        if (publishes) {
            FUZZ_CHECK(has_cr && last_sent == Sent::Q6 && step_before == JX3_50M::STEP_Q6);
            FUZZ_CHECK(sends == 0 && !going_on && dev.data_ready_);
        }
        if (going_on) {
            FUZZ_CHECK(resets == 0);
            // Bytes without a carriage return are held; a complete answer is consumed.
            const int32_t held = has_cr ? 0 : held_before + static_cast<int32_t>(len);
            FUZZ_CHECK(dev.recv_len_ == held);
        } else {
            FUZZ_CHECK(resets >= 1 && dev.recv_len_ == 0);
        }
        if (sends) last_sent = sent;

        // The verdict of the rules above, call for call.
        const auto* now = reinterpret_cast<const unsigned char*>(&dev.data_);
        const auto* was = reinterpret_cast<const unsigned char*>(&before);
        if (v.overflow || (v.judged && !v.take)) {
            // Refused: the round is over with nothing stored.
            FUZZ_CHECK(!going_on && resets == 1 && sends == 0 && publishes == 0);
            FUZZ_CHECK(std::memcmp(now, was, kRecordSize) == 0);
            step = kNoStep;
        } else if (!v.completes || !v.judged) {
            // Held, or an answer in no step: dropped without a trace.
            FUZZ_CHECK(going_on && resets == 0 && sends == 0 && publishes == 0);
            FUZZ_CHECK(std::memcmp(now, was, kRecordSize) == 0);
        } else {
            // Taken: each row holds the conversion of its well-formed field.
            for (const jx3driver::FieldRow& row : jx3driver::kFields) {
                if (row.answer != v.which) continue;
                const std::string& f = fields[row.index];
                unsigned char expected[kRecordSize] = {};
                jx3driver::StoreField(row, f.c_str(), f.size(), expected);
                FUZZ_CHECK(std::memcmp(now + row.offset, expected + row.offset, row.width) == 0);
                if (IsNumeric(row.conv) && IsPlaceholder(f))
                    FUZZ_CHECK(now[row.offset] == 0 && now[row.offset + 1] == 0);
                std::memcpy(model.data() + row.offset, expected + row.offset, row.width);
            }
            taken[static_cast<std::size_t>(v.which)] = true;
            if (v.which == jx3driver::Answer::Q6) {
                // Published from this round's three answers, then no step.
                FUZZ_CHECK(publishes == 1 && !going_on && taken[0] && taken[1]);
                for (std::size_t i = 0; i < offsetof(JX3_50M_Data_t, time_stamp); ++i)
                    if (kOwners.rt[i] || kOwners.q1[i] || kOwners.q6[i])
                        FUZZ_CHECK(published[i] == model[i]);
                step = kNoStep;
            } else {
                FUZZ_CHECK(going_on && publishes == 0 && sends == 1);
                step = v.which == jx3driver::Answer::RT ? JX3_50M::STEP_Q1 : JX3_50M::STEP_Q6;
            }
        }
        FUZZ_CHECK(dev.cur_cmd_ == step);

        // Only the answer just parsed, and the stamp of a round end, change the record.
        for (std::size_t i = 0; i < kRecordSize; ++i) {
            if (now[i] == was[i]) continue;
            const bool allowed = (sent == Sent::Q1 && kOwners.rt[i]) ||
                                 (sent == Sent::Q6 && kOwners.q1[i]) ||
                                 (publishes && (kOwners.q6[i] || kOwners.stamp[i]));
            FUZZ_CHECK(allowed);
        }
        CheckRecordAtRest(dev);
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SilenceStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Harness h;
    CheckRecordAtRest(h.dev);
    FUZZ_CHECK(h.dev.cur_cmd_ == kNoStep);
    std::size_t pos = 0;
    std::vector<uint8_t> fill;
    auto next = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
    while (pos < size) {
        const uint8_t ctrl = data[pos++];
        const std::size_t low = ctrl & 0x1Fu;
        if (ctrl & 0x80u) h.Refresh();
        switch ((ctrl >> 5) & 3u) {
            case 0:
            case 1: {
                std::size_t len = (ctrl & 0x20u) ? (low << 8) | next() : low;
                if (len > size - pos) len = size - pos;
                h.Feed(data + pos, len);
                pos += len;
                break;
            }
            case 2: {
                const std::size_t len = (low << 8) | next();
                fill.assign(len, next());
                h.Feed(fill.data(), len);
                break;
            }
            case 3: {
                const long room = ZRNSPDevice::kRecvBufSize - long{h.dev.recv_len_};
                const long len = room + static_cast<long>(low) - 16;
                fill.assign(len > 0 ? static_cast<std::size_t>(len) : 0u, next());
                h.Feed(fill.data(), fill.size());
                break;
            }
        }
    }
    return 0;
}
