#include "model/jx3_50m_snapshot.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "model/reading_text.h"

namespace jx3model {

std::vector<std::string_view> SplitFields(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::size_t from = 0;;) {
        const std::size_t sp = text.find(' ', from);
        out.push_back(text.substr(from, sp == std::string_view::npos ? sp : sp - from));
        if (sp == std::string_view::npos) return out;
        from = sp + 1;
    }
}

namespace {

// The answer from the "(" the plug-in starts it at (AnswerStart); what came
// before is not part of it. An answer the plug-in did not take has none.
std::string_view Body(jx3driver::Answer kind, std::string_view answer) {
    const std::size_t start = jx3driver::AnswerStart(kind, answer);
    return start == std::string_view::npos ? std::string_view() : answer.substr(start);
}

// The UPS's "not available": dashes and at most one dot.
bool IsPlaceholder(std::string_view text) {
    std::size_t dashes = 0, dots = 0;
    for (const char c : text) {
        if (c == '-') {
            ++dashes;
        } else if (c == '.') {
            ++dots;
        } else {
            return false;
        }
    }
    // "---" and "--.-" pass; an empty field or a lone dot has no dash and does not, and "-5"
    // already failed on its digit.
    return dashes > 0 && dots <= 1;
}

void Escape(std::string_view text, std::string& out) {
    for (const char c : text) {
        // ';' starts each later key of the annex text and '%' starts an escape, so neither may
        // appear raw. A ';' is written as "%3B".
        if (c == '%' || c == ';' || static_cast<unsigned char>(c) < 0x20 ||
            static_cast<unsigned char>(c) > 0x7E) {
            char esc[4];
            std::snprintf(esc, sizeof esc, "%%%02X", static_cast<unsigned char>(c));
            out += esc;
        } else {
            out += c;
        }
    }
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::optional<std::string> Unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both hex digits must follow the '%', so an escape cut off at the end of the text makes
        // the whole text invalid.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::optional<uint64_t> ParseHex(std::string_view text) {
    // Sixteen hex digits fill the 64 bits; a longer text would push the first ones out.
    if (text.empty() || text.size() > 16) return std::nullopt;
    uint64_t v = 0;
    for (const char c : text) {
        const int d = HexDigit(c);
        if (d < 0) return std::nullopt;
        v = v * 16u + static_cast<unsigned>(d);
    }
    return v;
}

constexpr std::string_view kAbsentKey = "absent=";
constexpr std::string_view kLargeKey = ";large=";
constexpr std::string_view kQ1Key = ";q1=";
constexpr std::string_view kQ6Key = ";q6x=";
// Last and optional: an annex stored before the RT text was kept has none.
constexpr std::string_view kRtKey = ";rt=";

}  // namespace

std::string AnnexText(const Annex& a) {
    char masks[64];
    std::snprintf(masks, sizeof masks, "absent=%llx;large=%llx",
                  static_cast<unsigned long long>(a.absent),
                  static_cast<unsigned long long>(a.too_large));
    std::string out = masks;
    out += kQ1Key;
    Escape(a.q1_status, out);
    out += kQ6Key;
    Escape(a.q6_extra, out);
    if (!a.rt_text.empty()) {
        // Each field escaped, a plain space between them: a field holds no
        // space of its own (the answer is split at every one).
        out += kRtKey;
        for (std::size_t k = 0; k < a.rt_text.size(); ++k) {
            if (k > 0) out += ' ';
            Escape(a.rt_text[k], out);
        }
    }
    return out;
}

std::optional<Annex> ParseAnnex(std::string_view text) {
    if (text.substr(0, kAbsentKey.size()) != kAbsentKey) return std::nullopt;
    const std::size_t large = text.find(kLargeKey);
    const std::size_t q1 = text.find(kQ1Key);
    const std::size_t q6 = text.find(kQ6Key);
    if (large == std::string_view::npos || q1 == std::string_view::npos ||
        q6 == std::string_view::npos || !(large < q1 && q1 < q6))
        return std::nullopt;
    const auto absent = ParseHex(text.substr(kAbsentKey.size(), large - kAbsentKey.size()));
    const auto too_large =
        ParseHex(text.substr(large + kLargeKey.size(), q1 - large - kLargeKey.size()));
    auto status = Unescape(text.substr(q1 + kQ1Key.size(), q6 - q1 - kQ1Key.size()));
    const std::size_t rt = text.find(kRtKey, q6 + kQ6Key.size());
    const std::size_t extra_end = rt == std::string_view::npos ? text.size() : rt;
    auto extra = Unescape(text.substr(q6 + kQ6Key.size(), extra_end - q6 - kQ6Key.size()));
    if (!absent || !too_large || !status || !extra) return std::nullopt;
    std::vector<std::string> rt_text;
    if (rt != std::string_view::npos) {
        for (const std::string_view field : SplitFields(text.substr(rt + kRtKey.size()))) {
            auto one = Unescape(field);
            if (!one) return std::nullopt;
            rt_text.push_back(std::move(*one));
        }
    }
    Annex a;
    a.absent = *absent;
    a.too_large = *too_large;
    a.q1_status = std::move(*status);
    a.q6_extra = std::move(*extra);
    a.rt_text = std::move(rt_text);
    return a;
}

bool FitsField(const jx3driver::FieldRow& f, Sign sign, std::string_view text) {
    const std::string z(text);  // the readers below stop at its terminating 0
    double scaled = 0.0;
    switch (f.conv) {
        case jx3driver::Conv::Int:
            scaled = static_cast<double>(std::strtoll(z.c_str(), nullptr, 10));
            break;
        case jx3driver::Conv::IntX10:
            scaled = static_cast<double>(std::strtoll(z.c_str(), nullptr, 10)) * 10.0;
            break;
        case jx3driver::Conv::X10:
        case jx3driver::Conv::X100:
            scaled = std::trunc(std::strtod(z.c_str(), nullptr) * jx3driver::ScaleOf(f.conv));
            break;
        case jx3driver::Conv::Text:
        case jx3driver::Conv::Char:
            return true;
    }
    if (!std::isfinite(scaled)) return false;
    return sign == Sign::Signed ? scaled >= -32768.0 && scaled <= 32767.0
                                : scaled >= 0.0 && scaled <= 65535.0;
}

Annex AnnexOf(std::string_view rt, std::string_view q1, std::string_view q6,
              std::vector<TooLarge>* too_large) {
    Annex a;
    const std::string_view answers[] = {rt, q1, q6};
    for (std::size_t i = 0; i < jx3driver::kFieldCount; ++i) {
        const jx3driver::FieldRow& f = jx3driver::kFields[i];
        if (!jx3driver::IsNumber(f.conv)) continue;
        std::string_view body = Body(f.answer, answers[static_cast<std::size_t>(f.answer)]);
        if (!body.empty()) body.remove_suffix(1);  // the plug-in's view
        const std::vector<std::string_view> fields = SplitFields(body);
        if (f.index >= fields.size()) continue;
        const std::string_view text = fields[f.index];
        const uint64_t bit = uint64_t{1} << i;
        // An empty field: the unit's one character of it was the byte the
        // plug-in leaves out (BodyFits).
        if (text.empty() || IsPlaceholder(text)) {
            a.absent |= bit;
            continue;
        }
        const ReadingRow* r = ReadingByMember(f.name);
        if (r != nullptr && !FitsField(f, r->sign, text)) {
            a.absent |= bit;
            a.too_large |= bit;
            if (too_large != nullptr) too_large->push_back({i, std::string(text)});
        }
    }
    // The status and extra fields as sent: only a closing ")" is not theirs.
    auto whole = [](jx3driver::Answer kind, std::string_view answer) {
        std::string_view body = Body(kind, answer);
        if (!body.empty() && body.back() == ')') body.remove_suffix(1);
        return SplitFields(body);
    };
    const std::vector<std::string_view> q1_fields = whole(jx3driver::Answer::Q1, q1);
    constexpr std::size_t kStatusIndex =
        jx3driver::kFields[jx3driver::FieldIndex(kStatusMember)].index;
    if (q1_fields.size() > kStatusIndex) a.q1_status = std::string(q1_fields[kStatusIndex]);
    for (const std::string_view field : whole(jx3driver::Answer::RT, rt))
        a.rt_text.emplace_back(field);
    const std::vector<std::string_view> q6_fields = whole(jx3driver::Answer::Q6, q6);
    const std::size_t used = jx3driver::ShapeOf(jx3driver::Answer::Q6).fields;
    for (std::size_t k = used; k < q6_fields.size(); ++k) {
        if (k > used) a.q6_extra += ' ';
        a.q6_extra += q6_fields[k];
    }
    return a;
}

const ReadingValue* Snapshot::Present(std::string_view name) const {
    const ReadingRow* r = ReadingByName(name);
    return r != nullptr ? Present(*r) : nullptr;
}

const ReadingValue* Snapshot::Present(const ReadingRow& row) const {
    // `row` must be an element of kReadings, because ReadingIndex finds its place by pointer
    // difference; a copy of a row would give a wrong index.
    const ReadingValue& v = readings[ReadingIndex(row)];
    return v.present ? &v : nullptr;
}

namespace {
// The Q1 status bits when the annex has all of them, each '0' or '1'.
std::optional<std::array<bool, kQ1StatusBits>> StatusBits(const Annex* annex) {
    // All or nothing: a short status or one character other than '0' and '1' yields no bits, and
    // Decode falls back to the record. Characters after the last known bit are ignored.
    if (annex == nullptr || annex->q1_status.size() < kQ1StatusBits) return std::nullopt;
    std::array<bool, kQ1StatusBits> bits{};
    for (std::size_t i = 0; i < kQ1StatusBits; ++i) {
        const char c = annex->q1_status[i];
        if (c != '0' && c != '1') return std::nullopt;
        bits[i] = c == '1';
    }
    return bits;
}

void AddWord(std::string& out, const char* word) {
    if (!out.empty()) out += ' ';
    out += word;
}
}  // namespace

namespace {
// The status, alarm and beeper of a snapshot whose readings are in (at
// least battery.charge and battery.runtime).
void Words(const unsigned char* record, const Annex* annex, const LowLevels& low, Snapshot& s) {
    const auto bits = StatusBits(annex);
    auto bit = [&](StatusBit b) { return bits && (*bits)[static_cast<std::size_t>(b)]; };
    s.source = bits ? (bit(StatusBit::UtilityFail) ? PowerSource::Battery : PowerSource::Line)
                    : PowerSourceOf(record);
    if (s.source == PowerSource::Line) AddWord(s.status, "OL");
    if (s.source == PowerSource::Battery) AddWord(s.status, "OB");
    // Low battery is the UPS's word, or, on battery, a charge or runtime it
    // gave at or below the setting; a reading it did not give raises nothing.
    const ReadingValue* charge = s.Present("battery.charge");
    const ReadingValue* runtime = s.Present("battery.runtime");
    const bool on_battery = s.source == PowerSource::Battery;
    if (bit(StatusBit::BatteryLow) ||
        (on_battery && charge != nullptr && charge->value <= low.charge) ||
        (on_battery && low.runtime > 0 && runtime != nullptr && runtime->value <= low.runtime))
        AddWord(s.status, "LB");
    if (bit(StatusBit::BypassActive)) AddWord(s.status, "BYPASS");
    if (bit(StatusBit::SelfTest)) AddWord(s.status, "CAL");
    if (bit(StatusBit::UpsFailed)) {
        AddWord(s.status, "ALARM");
        s.alarm = "UPS failed";
    }
    if (bits) s.beeper = bit(StatusBit::BeeperOn) ? "enabled" : "disabled";
}

void ReadingInto(ReadingValue& v, const ReadingRow& r, std::size_t k, const unsigned char* record,
                 const Annex* annex) {
    v.row = &r;
    v.present = annex == nullptr || !annex->Absent(kReadingFieldIndex[k]);
    if (v.present) v.value = ValueOf(r, record);
}
}  // namespace

Snapshot Decode(const unsigned char* record, const Annex* annex, const LowLevels& low) {
    Snapshot s;
    for (std::size_t k = 0; k < kReadingCount; ++k) {
        const ReadingRow& r = kReadings[k];
        ReadingValue& v = s.readings[k];
        ReadingInto(v, r, k, record, annex);
        if (!v.present) continue;
        v.text = TextOf(r, record);
        if (IsLineVoltage(r)) {
            if (SideOf(r) == "input") ++s.input_phases;
            if (SideOf(r) == "output") ++s.output_phases;
        }
    }
    Words(record, annex, low, s);
    return s;
}

Snapshot DecodeWords(const unsigned char* record, const Annex* annex, const LowLevels& low) {
    // Looked up once: a history decodes this for every row.
    static const ReadingRow* const kWordRows[] = {ReadingByName("battery.charge"),
                                                  ReadingByName("battery.runtime")};
    Snapshot s;
    for (const ReadingRow* r : kWordRows) {
        if (r == nullptr) continue;
        const std::size_t k = ReadingIndex(*r);
        ReadingInto(s.readings[k], *r, k, record, annex);
    }
    Words(record, annex, low, s);
    return s;
}

}  // namespace jx3model
