// Device naming: the UPS names of the settings and the configuration file.
#include "engine/naming.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "auth/users.h"

namespace jx3engine {
namespace {

Json::Value Parse(const std::string& text) {
    Json::CharReaderBuilder b;
    Json::Value v;
    std::string errs;
    std::istringstream in(text);
    if (!Json::parseFromStream(b, in, &v, &errs)) throw std::runtime_error(errs);
    return v;
}

// The message of the SettingsError that `f` throws, "" when it throws none.
template <typename F>
std::string ErrorOf(F&& f) {
    try {
        f();
    } catch (const jx3auth::SettingsError& e) {
        return e.what();
    }
    return "";
}

TEST(Naming, DataIdsAndDefaultNames) {
    EXPECT_EQ(DataIdOf({}, 5, 0), 5u);
    EXPECT_EQ(DataIdOf({}, 5, 2), 7u);
    EXPECT_EQ(DataIdOf({40, 7}, 1, 1), 7u);
    EXPECT_EQ(DataIdOf({40}, 1, 1), 2u);
    EXPECT_EQ(UpsNameOr("", 12), "jx3-12");
    EXPECT_EQ(UpsNameOr("rack-a", 12), "rack-a");
}

TEST(Naming, UpsNamesByDataId) {
    Json::Value s(Json::objectValue);
    s["upsNames"] = Parse(R"({"22": "rack-b"})");
    const std::vector<uint32_t> ids = {21, 22, 23};
    EXPECT_EQ(ReadUpsNames(s, ids), (std::vector<std::string>{"", "rack-b", ""}));
    EXPECT_EQ(ReadUpsNames(Json::Value(Json::objectValue), {1, 2}),
              (std::vector<std::string>{"", ""}));
    // Data ids as a configuration file gives them, and a name it gives,
    // which the settings do not override.
    s["upsNames"] = Parse(R"({"7": "seven", "40": "forty"})");
    EXPECT_EQ(ReadUpsNames(s, {40, 7}, {"from-file", ""}),
              (std::vector<std::string>{"from-file", "seven"}));
    EXPECT_NE(ErrorOf([&] {
                  ReadUpsNames(s, {40, 7}, {"seven", ""});
              }).find("name seven"),
              std::string::npos);

    const std::pair<const char*, const char*> bad[] = {
        {R"(["a"])", "upsNames is not an object"},
        {R"({"x1": "a"})", "upsNames.x1 is not a data id"},
        {R"({"-1": "a"})", "upsNames.-1 is not a data id"},
        {R"({"24": "a"})", "upsNames.24 names no polled device"},
        {R"({"21": "a b"})", "upsNames.21 is not a UPS name"},
        {R"({"21": "a\"b"})", "upsNames.21 is not a UPS name"},
        // No client could address "rack@a" (it reads "UPS@HOST").
        {R"({"21": "rack@a"})", "upsNames.21 is not a UPS name"},
        {R"({"21": ""})", "upsNames.21 is not a UPS name"},
        {R"({"21": 5})", "upsNames.21 is not a UPS name"},
        {R"({"21": "jx3-22"})", "two devices the UPS name jx3-22"},
        {R"({"21": "same", "23": "same"})", "two devices the UPS name same"},
    };
    for (const auto& [names, message] : bad) {
        Json::Value t(Json::objectValue);
        t["upsNames"] = Parse(names);
        const std::string e = ErrorOf([&] { ReadUpsNames(t, {21, 22, 23}); });
        EXPECT_NE(e.find(message), std::string::npos) << names << " gave: " << e;
    }
    // A port's name from the configuration file is checked the same way.
    EXPECT_NE(ErrorOf([] {
                  ReadUpsNames(Json::Value(Json::objectValue), {1}, {"rack@a"});
              }).find("rack@a"),
              std::string::npos);
}

}  // namespace
}  // namespace jx3engine
