// A device that holds one fixed-size binary record and closes every poll
// round by stamping, publishing, checking and storing it.
//
// Knows nothing of any particular record: Record must be trivially copyable,
// begin with a 32-bit `data_id` and carry a `time_stamp` of the host's stamp
// type. The driver fills the rest and calls RoundDone() when a round is in.
#pragma once

#include <json/value.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <locale>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>

#include "framework/host_services.h"
#include "framework/zrn_vdevice.h"

template <typename Record, typename Base, int DataTypeId>
class UniDataDevice : public Base {
    static_assert(std::is_trivially_copyable<Record>::value, "the record is copied as bytes");
    static_assert(std::is_base_of<ZRNVDevice, Base>::value, "Base is a host device class");
    static_assert(sizeof(Record::data_id) == 4, "the record begins with a 32-bit data id");
    static_assert(sizeof(Record::time_stamp) == sizeof(ttime_t), "the record carries a stamp");

  public:
    static constexpr int kDataTypeId = DataTypeId;

    UniDataDevice() : Base(), b_mode_(1) { std::memset(&data_, 0, sizeof(Record)); }
    ~UniDataDevice() override {}

    using Base::LoadFromCache;

    // Takes a cached copy of exactly one record and closes a round with it.
    int LoadFromCache(const unsigned char* src, int len) override {
        if (len != static_cast<int>(sizeof(Record))) return 0;
        std::memcpy(&data_, src, sizeof(Record));
        this->data_ready_ = true;
        this->RoundDone();
        return 1;
    }

    void RoundDone() override {
        this->data_ready_ = true;
        this->last_update_ = boost::posix_time::second_clock::local_time();
        data_.time_stamp = get_ttime(this->last_update_);
        // Bound to the host's own publisher: a driver's SendSP does not take part.
        this->ZRNVDevice::SendSP(DataTypeId, RecordBytes(), sizeof(Record), false);
        this->Reset();
        this->round_status_ = 1;
        this->report_due_ = false;
        this->RunCheckThreshold();
        for (const std::string& key : this->ao_signal_names_) {
            const auto it = this->ao_signal_values_.find(key);
            if (it == this->ao_signal_values_.end()) continue;
            if (this->CheckAOReport(key, it->second)) this->report_due_ = true;
            this->CheckThreshold(key, std::string(), it->second, 1);
        }
        {
            // Formatted here, not by std::cout: the stream is the host's, in
            // whatever format state it left it (hex, a width, a locale).
            static const char kHead[] = "rvSize is ";
            char line[sizeof kHead + 24];
            std::memcpy(line, kHead, sizeof kHead - 1);
            char* const end = std::to_chars(line + sizeof kHead - 1, line + sizeof line,
                                            this->rule_values_.size())
                                  .ptr;
            WriteLine(line, static_cast<std::size_t>(end - line));
        }
        const bool batch_due = this->DoBatchCheckThreshold(this->rule_values_);
        this->report_due_ = this->report_due_ || batch_due;
        this->SaveDeviceHistory(RecordBytes(), sizeof(Record));
        this->rule_values_.clear();
    }

    int InitSetting(const Json::Value& setting) override;

    virtual void RunCheckThreshold() {}

    Record data_;
    int32_t b_mode_;
    std::map<std::string, std::string> alarm_id_map_;
    std::map<std::string, std::string> signal_name_map_;

  protected:
    // A diagnostic line, written as the bytes given: unformatted output
    // ignores the shared stream's width, flags and locale.
    static void WriteLine(const char* text, std::size_t len) {
        std::cout.write(text, static_cast<std::streamsize>(len));
        std::cout.put('\n');
        std::cout.flush();
    }
    static void WriteLine(const std::string& text) { WriteLine(text.data(), text.size()); }
    // A value in general notation with six significant digits (12.5, 0,
    // 1.23457e+06), whatever the process's or the stream's locale.
    static std::string GeneralText(float value) {
        std::ostringstream os;
        os.imbue(std::locale::classic());
        os << value;
        return os.str();
    }

  private:
    const unsigned char* RecordBytes() const {
        return reinterpret_cast<const unsigned char*>(&data_);
    }
    static bool Given(const Json::Value& v) { return !(v == Json::Value::nullSingleton()); }
};

#include "unidata/uni_data_device_settings.h"
