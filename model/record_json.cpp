#include "model/record_json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/time_text.h"
#include "driver/jx3_50m_data.h"

namespace jx3model {

std::string RecordLine(int data_type, uint32_t data_id, const unsigned char* record,
                       const RecordLineInfo& info) {
    std::string out;
    AppendRecordLine(out, data_type, data_id, record, info);
    return out;
}

namespace {

// A line is built in a buffer on the stack and handed to its string in
// one append, or a few when a piece does not fit: a history of many rows
// is mostly this, and an append per piece was most of its time.
class LineBuffer {
  public:
    static constexpr std::size_t kSize = 4096;

    explicit LineBuffer(std::string& out) : out_(out) {}
    ~LineBuffer() { Flush(); }
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    // Where the next `n` chars (at most kSize) go; Done takes the end.
    char* Room(std::size_t n) {
        if (static_cast<std::size_t>(buf_ + kSize - at_) < n) Flush();
        return at_;
    }
    void Done(char* end) { at_ = end; }
    void Put(std::string_view text) {
        if (text.size() > kSize) {
            Flush();
            out_.append(text);
            return;
        }
        char* at = Room(text.size());
        std::memcpy(at, text.data(), text.size());
        at_ = at + text.size();
    }
    // A JSON string literal of `text`.
    void PutJsonText(std::string_view text) {
        if (2 + 6 * text.size() > kSize) {
            jx3common::AppendJsonText(Flush(), text);
            return;
        }
        Done(jx3common::WriteJsonText(Room(2 + 6 * text.size()), text));
    }
    // What is gathered, to the string: before something is appended to it
    // directly.
    std::string& Flush() {
        out_.append(buf_, static_cast<std::size_t>(at_ - buf_));
        at_ = buf_;
        return out_;
    }

  private:
    std::string& out_;
    char buf_[kSize];
    char* at_ = buf_;
};

// What a line writes for each reading and each field, worked out once
// from the tables: its `"name":` and where its value is.
struct Item {
    std::string key;
    uint8_t offset = 0;
    uint8_t width = 0;
    uint8_t point = 0;
    bool is_signed = false;
    bool bytes = false;  // a text or character field
    Fraction fraction = Fraction::Fixed;
    std::size_t field = 0;  // kFields index, for the annex's absent fields
};

std::string Key(const char* name, bool first) {
    return std::string(first ? "\"" : ",\"") + name + "\":";
}

std::vector<Item> ReadingItems() {
    std::vector<Item> out;
    for (std::size_t k = 0; k < jx3model::kReadingCount; ++k) {
        const ReadingRow& r = jx3model::kReadings[k];
        const jx3driver::FieldRow& f = jx3model::FieldOf(r);
        Item item;
        item.key = Key(r.name, k == 0);
        item.offset = f.offset;
        item.point = static_cast<uint8_t>(jx3model::PointOf(f.conv));
        item.is_signed = r.sign == Sign::Signed;
        // An int x10 reading has no decimals of its own; only a value that
        // wrapped at 16 bits shows the fraction it has.
        item.fraction = f.conv == jx3driver::Conv::IntX10 ? Fraction::Trimmed : Fraction::Fixed;
        item.field = jx3model::kReadingFieldIndex[k];
        out.push_back(std::move(item));
    }
    return out;
}

std::vector<Item> FieldItems() {
    std::vector<Item> out;
    for (std::size_t k = 0; k < jx3driver::kFieldCount; ++k) {
        const jx3driver::FieldRow& f = jx3driver::kFields[k];
        Item item;
        item.key = Key(f.name, k == 0);
        item.offset = f.offset;
        item.width = f.width;
        item.bytes = !jx3driver::IsNumber(f.conv);
        item.point = static_cast<uint8_t>(jx3model::PointOf(f.conv));
        item.fraction = Fraction::Trimmed;
        item.field = k;
        out.push_back(std::move(item));
    }
    return out;
}

// The number a field holds, as its reading's sign reads it.
int32_t NumberAt(const Item& item, const unsigned char* record) {
    const unsigned char* at = record + item.offset;
    const int32_t raw = at[0] | (at[1] << 8);
    return item.is_signed && raw >= 0x8000 ? raw - 0x10000 : raw;
}

// The annex's JSON of the last annex written, kept while the next rows
// have the same (a history's rows mostly do).
struct KeptAnnex {
    bool set = false;
    uint64_t absent = 0;
    uint64_t too_large = 0;
    std::string q1_status;
    std::string q6_extra;
    std::string json;

    bool Same(const Annex& a) const {
        return set && a.absent == absent && a.too_large == too_large && a.q1_status == q1_status &&
               a.q6_extra == q6_extra;
    }
};
thread_local KeptAnnex t_annex;

}  // namespace

void AppendRecordLine(std::string& out, int data_type, uint32_t data_id,
                      const unsigned char* record, const RecordLineInfo& info) {
    static const std::vector<Item> kReadingItems = ReadingItems();
    static const std::vector<Item> kFieldItems = FieldItems();
    LineBuffer line(out);
    {
        char* at = line.Room(64);
        auto put = [&at](std::string_view text) {
            std::memcpy(at, text.data(), text.size());
            at += text.size();
        };
        put("{\"data_type\":");
        at = std::to_chars(at, at + 11, data_type).ptr;
        put(",\"data_id\":");
        at = std::to_chars(at, at + 10, data_id).ptr;
        put(",\"time\":\"");
        line.Done(at);
    }
    AppendStampTime(line.Flush(), record + offsetof(JX3_50M_Data_t, time_stamp));
    line.Put(info.restored ? "\",\"restored\":true" : "\",\"restored\":false");
    const Snapshot snap = jx3model::DecodeWords(record, info.annex, info.low);
    line.Put(",\"status\":");
    line.PutJsonText(snap.status);
    line.Put(",\"alarm\":");
    line.PutJsonText(snap.alarm);
    line.Put(",\"beeper\":");
    line.PutJsonText(snap.beeper);
    line.Put(",\"readings\":{");
    // Each reading's text as Decode gives it, from the record itself.
    for (const Item& item : kReadingItems) {
        char* at = line.Room(item.key.size() + kSmallDecimalRoom);
        std::memcpy(at, item.key.data(), item.key.size());
        at += item.key.size();
        if (info.annex != nullptr && info.annex->Absent(item.field)) {
            std::memcpy(at, "null", 4);
            at += 4;
        } else {
            at = WriteSmallDecimal(at, NumberAt(item, record), item.point, item.fraction);
        }
        line.Done(at);
    }
    line.Put("},\"fields\":{");
    for (const Item& item : kFieldItems) {
        char* at =
            line.Room(item.key.size() +
                      std::max<std::size_t>(kSmallDecimalRoom, 2 + 6 * std::size_t{item.width}));
        std::memcpy(at, item.key.data(), item.key.size());
        at += item.key.size();
        if (item.bytes)
            at = jx3common::WriteJsonBytes(at, record + item.offset, item.width);
        else
            at = WriteSmallDecimal(at, NumberAt(item, record), item.point, item.fraction);
        line.Done(at);
    }
    line.Put("},\"annex\":");
    if (info.annex == nullptr) {
        line.Put("null");
    } else {
        if (!t_annex.Same(*info.annex)) {
            t_annex.json = AnnexJson(info.annex);
            t_annex.absent = info.annex->absent;
            t_annex.too_large = info.annex->too_large;
            t_annex.q1_status = info.annex->q1_status;
            t_annex.q6_extra = info.annex->q6_extra;
            t_annex.set = true;
        }
        line.Put(t_annex.json);
    }
    {
        // Two hex digits a byte, looked up by the whole byte.
        static const auto kHex = [] {
            std::array<char, 512> out{};
            const char digits[] = "0123456789abcdef";
            for (std::size_t b = 0; b < 256; ++b) {
                out[2 * b] = digits[b >> 4];
                out[2 * b + 1] = digits[b & 0x0F];
            }
            return out;
        }();
        char* at = line.Room(2 * sizeof(JX3_50M_Data_t) + 16);
        std::memcpy(at, ",\"record\":\"", 11);
        at += 11;
        for (std::size_t i = 0; i < sizeof(JX3_50M_Data_t); ++i) {
            std::memcpy(at, &kHex[2 * std::size_t{record[i]}], 2);
            at += 2;
        }
        std::memcpy(at, "\"}", 2);
        line.Done(at + 2);
    }
}

std::string AnnexJson(const Annex* annex) {
    if (annex == nullptr) return "null";
    auto names = [](uint64_t mask) {
        std::string out = "[";
        for (std::size_t i = 0; i < jx3driver::kFieldCount; ++i) {
            if (((mask >> i) & 1u) == 0) continue;
            if (out.size() > 1) out += ',';
            jx3common::AppendJsonText(out, jx3model::ShownName(jx3driver::kFields[i].name));
        }
        return out + "]";
    };
    return "{\"q1_status\":" + jx3common::JsonText(annex->q1_status) +
           ",\"q6_extra\":" + jx3common::JsonText(annex->q6_extra) +
           ",\"absent\":" + names(annex->absent) + ",\"too_large\":" + names(annex->too_large) +
           "}";
}

std::string AlarmSummary(const AlarmRow& a) {
    return a.signal + " (" + std::string(jx3model::ShownName(a.field)) + ") " + PlainText(a.value) +
           " " + a.direction + " " + PlainText(a.threshold) + ", level " + std::to_string(a.level) +
           ", since " + a.at;
}

std::string AlarmText(const std::string& signal, const std::string& field,
                      std::optional<double> value, bool below, double threshold) {
    const ReadingRow* r = jx3model::ReadingByName(field);
    if (r == nullptr) r = jx3model::ReadingByMember(field);
    const std::string name = r != nullptr ? r->name : field;
    const std::string unit = r != nullptr && r->unit[0] != '\0' ? std::string(" ") + r->unit : "";
    std::string out = signal + ": " + name;
    if (value) out += " " + PlainText(*value) + unit;
    return out + (below ? " below " : " above ") + PlainText(threshold) + unit;
}

std::string AlarmLine(const AlarmRow& a, float value, float threshold) {
    return "{\"alarm\":{\"data_id\":" + std::to_string(a.data_id) +
           ",\"signal\":" + jx3common::JsonText(a.signal) +
           ",\"field\":" + jx3common::JsonText(a.field) + ",\"state\":\"" +
           (a.raised ? "raised" : "cleared") + "\",\"value\":" + JsonFloat(value) +
           ",\"threshold\":" + JsonFloat(threshold) +
           ",\"direction\":" + jx3common::JsonText(a.direction) +
           ",\"level\":" + std::to_string(a.level) +
           ",\"time\":" + jx3common::JsonText(jx3common::Rfc3339OfLocalText(a.at)) + "}}";
}

}  // namespace jx3model
