// The settings reader of the record holder: data id stamp, device mode, the
// signals of mobile mode with their diagnostic lines, then the host's reader.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <cstdint>
#include <cstring>
#include <iomanip>
#include <locale>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "driver/jx3_50m.h"
#include "driver/tests/driver_fixture.h"
#include "testhost/recording_host.h"

namespace {

using Lines = std::vector<std::string>;
using testhost::CallKind;

// Above INT_MAX, so a data id printed as a signed number shows at once.
constexpr uint32_t kId = 3000000123u;  // 0xB2D05E7B
const char kIdText[] = "3000000123";

std::string Compact(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

Json::Value Parse(const std::string& text) {
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    Json::Value v;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors))
        << text << ": " << errors;
    return v;
}

Lines SplitLines(const std::string& out) {
    Lines lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_TRUE(out.empty() || out.back() == '\n') << "last line not ended: " << out;
    return lines;
}

// What the JSON library itself says when a value has no text.
std::string ConversionError() {
    try {
        Json::Value(Json::arrayValue).asString();
    } catch (const Json::LogicError& e) {
        return e.what();
    }
    return "<no error>";
}

// The recording host, whose reader can also do what a real host's reader
// does with the thresholds: set a level and value for every signal.
class ThresholdReader : public testhost::RecordingHost {
  public:
    bool fill_thresholds = false;

    int InitSetting(ZRNVDevice& dev, const Json::Value& setting) override {
        if (fill_thresholds && setting.isObject() && setting["thresholdSetting"].isObject()) {
            const Json::Value& signals = setting["thresholdSetting"];
            for (const std::string& key : signals.getMemberNames()) {
                dev.threshold_level_map_[key] = 2;
                dev.threshold_value_map_[key] = 12.5f;
            }
        }
        return testhost::RecordingHost::InitSetting(dev, setting);
    }
};

class Settings : public ::testing::Test {
  protected:
    Settings() {
        dev_.data_id_ = kId;
        host_.init_setting_result = 42;
    }

    // Runs InitSetting the way the host does (through its own class) with
    // standard output captured, and returns the lines written. Checks on
    // every call that the document is left as it was, that the JSON library
    // threw only when the test expects it (its message then kept in error_),
    // and that the host's reader got this very document exactly once, or
    // not at all after an error.
    Lines Run(const Json::Value& doc, bool expect_error = false) {
        const Json::Value before = doc;  // deep copy
        const std::size_t reader_calls = host_.Of(CallKind::InitSetting).size();
        ZRNVDevice& as_host_sees_it = dev_;
        threw_ = false;
        error_.clear();
        result_ = -1;
        testing::internal::CaptureStdout();
        try {
            result_ = as_host_sees_it.InitSetting(doc);
        } catch (const Json::LogicError& e) {
            threw_ = true;
            error_ = e.what();
        } catch (...) {
            testing::internal::GetCapturedStdout();
            throw;
        }
        const Lines lines = SplitLines(testing::internal::GetCapturedStdout());

        EXPECT_EQ(threw_, expect_error) << error_;
        EXPECT_EQ(doc, before) << "the document was changed";
        const std::vector<testhost::Call> calls = host_.Of(CallKind::InitSetting);
        if (threw_) {
            EXPECT_EQ(calls.size(), reader_calls) << "host reader called after an error";
        } else {
            EXPECT_EQ(result_, host_.init_setting_result);
            EXPECT_EQ(calls.size(), reader_calls + 1);
            if (calls.size() == reader_calls + 1) {
                EXPECT_EQ(calls.back().document_address, &doc);
                EXPECT_EQ(calls.back().document, Compact(doc));
                EXPECT_EQ(calls.back().device, &dev_);
            }
        }
        return lines;
    }
    Lines Run(const std::string& text, bool expect_error = false) {
        const Json::Value doc = Parse(text);
        return Run(doc, expect_error);
    }

    std::vector<unsigned char> RecordBytes() const {
        std::vector<unsigned char> bytes(sizeof(dev_.data_));
        std::memcpy(bytes.data(), &dev_.data_, bytes.size());
        return bytes;
    }

    static std::string Missing(const char* piece) { return std::string(kIdText) + " " + piece; }

    ThresholdReader host_;
    testhost::ScopedDefaultSink scope_{&host_};
    JX3_50M dev_;
    int result_ = -1;
    bool threw_ = false;
    std::string error_;
};

TEST_F(Settings, EmptyDocumentOnlyStampsTheDataId) {
    // A pattern in the record shows any byte beyond the data id being touched.
    std::memset(&dev_.data_, 0xA5, sizeof(dev_.data_));
    for (const Json::Value& doc : {Json::Value(Json::objectValue), Json::Value()}) {
        SCOPED_TRACE(Compact(doc));
        host_.Clear();
        EXPECT_EQ(Run(doc), Lines{});
        EXPECT_EQ(result_, 42);
        ASSERT_EQ(host_.Of(CallKind::InitSetting).size(), 1u);
        EXPECT_EQ(host_.Of(CallKind::InitSetting)[0].document_address, &doc);
        EXPECT_EQ(host_.Kinds(), std::vector<CallKind>{CallKind::InitSetting});

        std::vector<unsigned char> expected(sizeof(dev_.data_), 0xA5);
        expected[0] = 0x7B;
        expected[1] = 0x5E;
        expected[2] = 0xD0;
        expected[3] = 0xB2;
        EXPECT_EQ(RecordBytes(), expected);
        EXPECT_EQ(dev_.b_mode_, 1);
        EXPECT_TRUE(dev_.alarm_id_map_.empty());
        EXPECT_TRUE(dev_.signal_name_map_.empty());
    }
    // Each call stamps the id the device has now.
    dev_.data_id_ = 0x01020304;
    host_.init_setting_result = -7;
    EXPECT_EQ(Run(std::string("{}")), Lines{});
    EXPECT_EQ(result_, -7);
    const std::vector<unsigned char> bytes = RecordBytes();
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 4),
              (std::vector<unsigned char>{0x04, 0x03, 0x02, 0x01}));
}

struct ModeCase {
    const char* what;
    const char* json;
    Lines lines;
    int32_t b_mode;
};

class SettingsMode : public Settings, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(SettingsMode, ReadsBModeThroughItsText) {
    EXPECT_EQ(Run(std::string(GetParam().json)), GetParam().lines);
    EXPECT_EQ(dev_.b_mode_, GetParam().b_mode);
}

const std::string kModeLine = std::string("InitSetting ") + kIdText + " b_mode_:";

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsMode,
    ::testing::Values(
        ModeCase{"AppSettingArray", R"({"appSetting":[{"b_mode":3}]})", {}, 1},
        ModeCase{"AppSettingString", R"({"appSetting":"{\"b_mode\":3}"})", {}, 1},
        ModeCase{"AppSettingNull", R"({"appSetting":null})", {}, 1},
        ModeCase{"NoBMode", R"({"appSetting":{"mode":3}})", {}, 1},
        ModeCase{"BModeNull", R"({"appSetting":{"b_mode":null}})", {}, 1},
        ModeCase{"BModeNumber3", R"({"appSetting":{"b_mode":3}})", {kModeLine + "3", "here 1"}, 3},
        ModeCase{
            "BModeString3", R"({"appSetting":{"b_mode":"3"}})", {kModeLine + "3", "here 1"}, 3},
        ModeCase{"BModeSpacedSignedText",
                 R"({"appSetting":{"b_mode":"  +3 units"}})",
                 {kModeLine + "3", "here 1"},
                 3},
        ModeCase{"BModeAbc", R"({"appSetting":{"b_mode":"abc"}})", {kModeLine + "0"}, 0},
        ModeCase{"BModeHexText", R"({"appSetting":{"b_mode":"0x3"}})", {kModeLine + "0"}, 0},
        ModeCase{"BModeBoolean", R"({"appSetting":{"b_mode":true}})", {kModeLine + "0"}, 0},
        ModeCase{"BModeNegative", R"({"appSetting":{"b_mode":"-3"}})", {kModeLine + "-3"}, -3},
        ModeCase{"BModeOne", R"({"appSetting":{"b_mode":1}})", {kModeLine + "1"}, 1}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.what); });

TEST_F(Settings, NotInMobileModeNoSignalIsRead) {
    const std::string doc =
        R"({"thresholdSetting":{"s":{"SignalName":"S","NMAlarmID":"n","ID":"i",)"
        R"("SignalNumber":"x"}},"other":[1,2]})";
    EXPECT_EQ(Run(doc), Lines{});
    EXPECT_EQ(Run(R"({"appSetting":{"b_mode":"1"},)" + doc.substr(1)), Lines{kModeLine + "1"});
    EXPECT_TRUE(dev_.alarm_id_map_.empty());
    EXPECT_TRUE(dev_.signal_name_map_.empty());
    EXPECT_TRUE(dev_.threshold_level_map_.empty());
    EXPECT_TRUE(dev_.threshold_value_map_.empty());
    // The host's reader still gets the whole document (checked in Run).
    EXPECT_EQ(host_.Of(CallKind::InitSetting).size(), 2u);
}

// Mobile mode from an earlier call; these documents give no b_mode.
struct WalkCase {
    const char* what;
    const char* json;
    Lines lines;
};

class SettingsNothingStored : public Settings, public ::testing::WithParamInterface<WalkCase> {};

TEST_P(SettingsNothingStored, WritesOnlyTheHereLines) {
    dev_.b_mode_ = 3;
    EXPECT_EQ(Run(std::string(GetParam().json)), GetParam().lines);
    EXPECT_TRUE(dev_.alarm_id_map_.empty());
    EXPECT_TRUE(dev_.signal_name_map_.empty());
    EXPECT_TRUE(dev_.threshold_level_map_.empty());
    EXPECT_TRUE(dev_.threshold_value_map_.empty());
    EXPECT_EQ(dev_.b_mode_, 3);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsNothingStored,
    ::testing::Values(
        WalkCase{"NoThresholdSetting", "{}", {"here 1"}},
        WalkCase{"NullThresholdSetting", R"({"thresholdSetting":null})", {"here 1"}},
        WalkCase{"EmptyThresholdSetting", R"({"thresholdSetting":{}})", {"here 1", "here 2"}},
        WalkCase{"ThresholdSettingArray",
                 R"({"thresholdSetting":[{"NMAlarmID":"n","ID":"i","SignalNumber":"x"}]})",
                 {"here 1", "here 2"}},
        WalkCase{"ThresholdSettingString", R"({"thresholdSetting":"abc"})", {"here 1", "here 2"}},
        WalkCase{"ThresholdSettingNumber", R"({"thresholdSetting":7})", {"here 1", "here 2"}},
        WalkCase{"MemberNumber", R"({"thresholdSetting":{"v":5}})", {"here 1", "here 2", "here v"}},
        WalkCase{"MemberString",
                 R"({"thresholdSetting":{"v":"NMAlarmID"}})",
                 {"here 1", "here 2", "here v"}},
        WalkCase{"MemberArray",
                 R"({"thresholdSetting":{"v":[{"ID":"1"}]}})",
                 {"here 1", "here 2", "here v"}},
        WalkCase{
            "MemberNull", R"({"thresholdSetting":{"v":null}})", {"here 1", "here 2", "here v"}},
        // A document that is not an object holds no keys, and still reaches
        // the host's reader (checked in Run).
        WalkCase{"DocumentArray", R"([{"thresholdSetting":{"v":{"ID":"1"}}}])", {"here 1"}},
        WalkCase{"DocumentString", R"("thresholdSetting")", {"here 1"}},
        WalkCase{"DocumentNumber", "7", {"here 1"}},
        WalkCase{"DocumentBoolean", "true", {"here 1"}}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.what); });

// The host shares std::cout with the plug-in and may leave it in any format
// state; the diagnostic lines come out the same whatever it is.
struct StreamState {
    const char* what;
    void (*set)(std::ostream&);
};

// Groups digits by three with "'" and writes "," for the decimal point.
struct GroupingPunct : std::numpunct<char> {
    char do_thousands_sep() const override { return '\''; }
    char do_decimal_point() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
};

class SettingsStreamState : public Settings, public ::testing::WithParamInterface<StreamState> {
  protected:
    void SetUp() override {
        saved_.copyfmt(std::cout);
        saved_locale_ = std::cout.getloc();
        GetParam().set(std::cout);
    }
    void TearDown() override {
        std::cout.copyfmt(saved_);
        std::cout.imbue(saved_locale_);
    }

    std::ios saved_{nullptr};
    std::locale saved_locale_;
};

TEST_P(SettingsStreamState, DiagnosticLinesAreDecimalWithAGeneralValue) {
    dev_.threshold_level_map_["s"] = -12;
    dev_.threshold_value_map_["s"] = 12.5f;
    dev_.threshold_level_map_["t"] = 1234;
    dev_.threshold_value_map_["t"] = 1234567.0f;
    EXPECT_EQ(
        Run(std::string(R"({"appSetting":{"b_mode":3},"thresholdSetting":{)"
                        R"("s":{"ID":"i"},"t":{"NMAlarmID":"n","ID":"j","SignalNumber":"x"}}})")),
        (Lines{kModeLine + "3", "here 1", "here 2", "here s", Missing("NMAlarmID is missing"),
               Missing("SignalNumber is missing"), "mobile:s:;i;; level:-12 value:12.5", "here t",
               "mobile:t:n;j;x; level:1234 value:1.23457e+06"}));

    jx3test::StdoutCapture out;
    dev_.rule_values_.resize(1234);
    EXPECT_TRUE(dev_.RefreshStatus());
    EXPECT_TRUE(jx3test::Feed(dev_, jx3test::kRtAnswer));
    EXPECT_TRUE(jx3test::Feed(dev_, jx3test::kQ1Answer));
    EXPECT_FALSE(jx3test::Feed(dev_, jx3test::kQ6Answer));
    EXPECT_EQ(out.Take(), "rvSize is 1234\n");
}

INSTANTIATE_TEST_SUITE_P(
    States, SettingsStreamState,
    ::testing::Values(
        StreamState{"Hex", [](std::ostream& os) { os << std::hex << std::showbase; }},
        StreamState{"Fixed", [](std::ostream& os) { os << std::fixed << std::setprecision(2); }},
        StreamState{
            "ScientificSignedUpper",
            [](std::ostream& os) { os << std::scientific << std::showpos << std::uppercase; }},
        StreamState{
            "WidthAndFill",
            [](std::ostream& os) { os << std::setw(40) << std::setfill('*') << std::left; }},
        StreamState{
            "GroupingLocale",
            [](std::ostream& os) { os.imbue(std::locale(os.getloc(), new GroupingPunct)); }}),
    [](const ::testing::TestParamInfo<StreamState>& info) { return std::string(info.param.what); });

TEST_F(Settings, SignalWithoutAnyKeyHasThreeEmptyPieces) {
    // A key whose value is null counts as not given.
    for (const char* json :
         {R"({"appSetting":{"b_mode":3},"thresholdSetting":{"s":{}}})",
          R"({"appSetting":{"b_mode":3},"thresholdSetting":{"s":{"SignalName":null,)"
          R"("NMAlarmID":null,"ID":null,"SignalNumber":null}}})"}) {
        SCOPED_TRACE(json);
        EXPECT_EQ(Run(std::string(json)),
                  (Lines{kModeLine + "3", "here 1", "here 2", "here s",
                         Missing("NMAlarmID is missing"), Missing("ID is missing"),
                         Missing("SignalNumber is missing"), "mobile:s:;;; level:0 value:0"}));
        EXPECT_EQ(dev_.alarm_id_map_, (std::map<std::string, std::string>{{"s", ";;;"}}));
        EXPECT_TRUE(dev_.signal_name_map_.empty());
    }
}

TEST_F(Settings, PiecesAndNameAreTheLibrarysTextOfAnyScalar) {
    dev_.b_mode_ = 3;
    EXPECT_EQ(Run(std::string(R"({"thresholdSetting":{"s":{"NMAlarmID":1001,"ID":true,)"
                              R"("SignalNumber":-2,"SignalName":5}}})")),
              (Lines{"here 1", "here 2", "here s", "mobile:s:1001;true;-2; level:0 value:0"}));
    EXPECT_EQ(dev_.alarm_id_map_.at("s"), "1001;true;-2;");
    EXPECT_EQ(dev_.signal_name_map_.at("s"), "5");

    // Only the given pieces are reported missing, each in its place.
    EXPECT_EQ(Run(std::string(R"({"thresholdSetting":{"s":{"ID":"7"}}})")),
              (Lines{"here 1", "here 2", "here s", Missing("NMAlarmID is missing"),
                     Missing("SignalNumber is missing"), "mobile:s:;7;; level:0 value:0"}));
    EXPECT_EQ(dev_.alarm_id_map_.at("s"), ";7;;");
    EXPECT_EQ(dev_.signal_name_map_.at("s"), "5");  // not given this time: kept
}

TEST_F(Settings, ThresholdMapsShowStoredValuesAndGainMissingKeys) {
    dev_.b_mode_ = 3;
    const struct {
        const char* key;
        int level;
        float value;
        const char* shown;
    } present[] = {
        {"p1", 2, 12.5f, "level:2 value:12.5"},
        {"p2", 0, 0.0f, "level:0 value:0"},
        {"p3", -1, 0.25f, "level:-1 value:0.25"},
        {"p4", 100, 100.0f, "level:100 value:100"},
        {"p5", 7, 1234567.0f, "level:7 value:1.23457e+06"},
        {"p6", 0, -0.5f, "level:0 value:-0.5"},
    };
    Json::Value doc(Json::objectValue);
    Json::Value signal(Json::objectValue);
    signal["NMAlarmID"] = "n";
    signal["ID"] = "i";
    signal["SignalNumber"] = "x";
    Lines expected{"here 1", "here 2"};
    doc["thresholdSetting"]["m"] = signal;  // missing from both maps; sorts after p*
    for (const auto& p : present) {
        dev_.threshold_level_map_[p.key] = p.level;
        dev_.threshold_value_map_[p.key] = p.value;
        doc["thresholdSetting"][p.key] = signal;
    }
    expected.push_back("here m");
    expected.push_back("mobile:m:n;i;x; level:0 value:0");
    for (const auto& p : present) {
        expected.push_back(std::string("here ") + p.key);
        expected.push_back(std::string("mobile:") + p.key + ":n;i;x; " + p.shown);
    }
    // Held for a signal that is not in this document: untouched.
    dev_.threshold_level_map_["zz"] = 9;
    dev_.threshold_value_map_["zz"] = 9.5f;

    EXPECT_EQ(Run(doc), expected);

    std::map<std::string, int> levels{{"m", 0}, {"zz", 9}};
    std::map<std::string, float> values{{"m", 0.0f}, {"zz", 9.5f}};
    for (const auto& p : present) {
        levels[p.key] = p.level;
        values[p.key] = p.value;
    }
    EXPECT_EQ(dev_.threshold_level_map_, levels);
    EXPECT_EQ(dev_.threshold_value_map_, values);
}

TEST_F(Settings, MembersAreWalkedInAscendingByteOrder) {
    dev_.b_mode_ = 3;
    EXPECT_EQ(Run(std::string(R"({"thresholdSetting":{"b":1,"B":1,"a":1,"_":1,"10":1,"9":1,)"
                              R"("é":1,"A b":1,"1":1}})")),
              (Lines{"here 1", "here 2", "here 1", "here 10", "here 9", "here A b", "here B",
                     "here _", "here a", "here b", "here é"}));
}

TEST_F(Settings, LaterCallKeepsModeAndOtherSignals) {
    EXPECT_EQ(
        Run(std::string(R"({"appSetting":{"b_mode":3},"thresholdSetting":{)"
                        R"("a":{"SignalName":"Alpha","NMAlarmID":"N-a","ID":"1",)"
                        R"("SignalNumber":"01"},)"
                        R"("b":{"SignalName":"Beta","NMAlarmID":"N-b","ID":"2",)"
                        R"("SignalNumber":"02"}}})")),
        (Lines{kModeLine + "3", "here 1", "here 2", "here a", "mobile:a:N-a;1;01; level:0 value:0",
               "here b", "mobile:b:N-b;2;02; level:0 value:0"}));

    // The host may give the device another id between the calls.
    dev_.data_id_ = 17;
    EXPECT_EQ(Run(std::string(R"({"thresholdSetting":{"b":{"NMAlarmID":"N-b","ID":"9"}}})")),
              (Lines{"here 1", "here 2", "here b", "17 SignalNumber is missing",
                     "mobile:b:N-b;9;; level:0 value:0"}));

    EXPECT_EQ(dev_.b_mode_, 3);
    EXPECT_EQ(dev_.alarm_id_map_,
              (std::map<std::string, std::string>{{"a", "N-a;1;01;"}, {"b", "N-b;9;;"}}));
    EXPECT_EQ(dev_.signal_name_map_,
              (std::map<std::string, std::string>{{"a", "Alpha"}, {"b", "Beta"}}));
    const std::vector<unsigned char> bytes = RecordBytes();
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 4),
              (std::vector<unsigned char>{17, 0, 0, 0}));
}

TEST_F(Settings, TemplateReadsItsKeysBeforeTheHostReader) {
    host_.fill_thresholds = true;
    const std::string doc =
        R"({"appSetting":{"b_mode":3},"thresholdSetting":{"s":{"NMAlarmID":"n","ID":"i",)"
        R"("SignalNumber":"x"}}})";
    // The first line shows the maps as they were before the host read them.
    EXPECT_EQ(Run(doc), (Lines{kModeLine + "3", "here 1", "here 2", "here s",
                               "mobile:s:n;i;x; level:0 value:0"}));
    EXPECT_EQ(Run(doc), (Lines{kModeLine + "3", "here 1", "here 2", "here s",
                               "mobile:s:n;i;x; level:2 value:12.5"}));
}

TEST_F(Settings, ArraySignalNameReachesCallerAndKeepsWhatWasStored) {
    EXPECT_EQ(
        Run(std::string(
            R"({"appSetting":{"b_mode":3},"thresholdSetting":{)"
            R"("a":{"SignalName":"A1","NMAlarmID":"n","ID":"1","SignalNumber":"x"},)"
            R"("c":{"SignalName":"C1","NMAlarmID":"n","ID":"3","SignalNumber":"x"}}})")),
        (Lines{kModeLine + "3", "here 1", "here 2", "here a", "mobile:a:n;1;x; level:0 value:0",
               "here c", "mobile:c:n;3;x; level:0 value:0"}));

    const Lines lines = Run(
        std::string(R"({"thresholdSetting":{)"
                    R"("a":{"SignalName":"A2","NMAlarmID":"n","ID":"10","SignalNumber":"x"},)"
                    R"("b":{"SignalName":["B"],"NMAlarmID":"n","ID":"2","SignalNumber":"x"},)"
                    R"("c":{"SignalName":"C2","NMAlarmID":"n","ID":"30","SignalNumber":"x"}}})"),
        true);
    EXPECT_EQ(error_, ConversionError());
    EXPECT_EQ(lines,
              (Lines{"here 1", "here 2", "here a", "mobile:a:n;10;x; level:0 value:0", "here b"}));
    // a was done before b; b got its name entry before the conversion
    // failed; c was never reached and keeps the first call's entries.
    EXPECT_EQ(dev_.signal_name_map_,
              (std::map<std::string, std::string>{{"a", "A2"}, {"b", ""}, {"c", "C1"}}));
    EXPECT_EQ(dev_.alarm_id_map_,
              (std::map<std::string, std::string>{{"a", "n;10;x;"}, {"c", "n;3;x;"}}));
    EXPECT_EQ(dev_.threshold_level_map_, (std::map<std::string, int>{{"a", 0}, {"c", 0}}));
    EXPECT_EQ(host_.Of(CallKind::InitSetting).size(), 1u);
}

TEST_F(Settings, UnconvertibleValuesReachTheCaller) {
    const struct {
        const char* json;
        Lines lines;
        int32_t b_mode;  // afterwards
    } cases[] = {
        {R"({"appSetting":{"b_mode":[3]}})", {}, 1},
        {R"({"appSetting":{"b_mode":{"v":3}}})", {}, 1},
        {R"({"appSetting":{"b_mode":3},"thresholdSetting":{"s":{"NMAlarmID":{"v":1}}}})",
         {kModeLine + "3", "here 1", "here 2", "here s"},
         3},
        {R"({"appSetting":{"b_mode":3},"thresholdSetting":{"s":{"NMAlarmID":"n",)"
         R"("SignalNumber":[1]}}})",
         {kModeLine + "3", "here 1", "here 2", "here s", Missing("ID is missing")},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        dev_.b_mode_ = 1;
        EXPECT_EQ(Run(std::string(c.json), true), c.lines);
        EXPECT_EQ(error_, ConversionError());
        EXPECT_EQ(dev_.b_mode_, c.b_mode);
        EXPECT_TRUE(dev_.alarm_id_map_.empty());
        EXPECT_TRUE(dev_.threshold_level_map_.empty());
    }
    EXPECT_TRUE(host_.Of(CallKind::InitSetting).empty());
}

}  // namespace
