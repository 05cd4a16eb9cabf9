// The server's settings keys, its listen addresses and the password check.
#include "exports/nut/settings.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <string>
#include <vector>

#include "driver/jx3_50m_commands.h"
#include "exports/nut/nut_options.h"
#include "exports/nut/tests/nut_test_support.h"

namespace jx3nut {
namespace {

// Checks how settings JSON becomes a list of users, how names and listen addresses are judged, and
// how a password is matched against its crypt hash. The user tests put their text through Parse,
// which throws on malformed JSON so that a slip in a test's own text is not taken for a refusal,
// and hand the value to ReadUsers with the UPS names the host polls. Where the wording of a
// refusal matters, ErrorOf turns the exception into text to search. Hashes are made while the
// tests run, and no test leaves state for another, so their order is free.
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
    // Other exception types pass through and fail the test, so an unexpected kind of error cannot
    // count as a refusal.
    try {
        f();
    } catch (const SettingsError& e) {
        return e.what();
    }
    // Bad input that was wrongly accepted ends here: searching "" for a non-empty key finds
    // nothing, so the caller's check fails.
    return "";
}

TEST(Settings, UsersAreReadWithTheirHashes) {
    const std::string yes = nuttest::HashOf("pw", "$y$", 0);
    const std::string sha = nuttest::HashOf("pw");
    Json::Value s(Json::objectValue);
    // The raw literal is closed and reopened around each hash. Crypt hashes hold no quotes or
    // backslashes, so they need no JSON escaping.
    s["nutUsers"] = Parse(R"([{"name": "monuser", "passwordHash": ")" + yes +
                          R"(", "upses": ["jx3-1"]},
        {"name": "admin", "passwordHash": ")" +
                          sha + R"(", "upses": ["jx3-1", "rack"], "primary": true}])");
    const std::vector<User> users = ReadUsers(s, {"jx3-1", "rack"});
    // Must stop the test on a mismatch, since the lines below index both users.
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].name, "monuser");
    // The first entry has no "primary" key, so this pins the default.
    EXPECT_FALSE(users[0].primary);
    EXPECT_TRUE(users[1].primary);
    EXPECT_TRUE(users[1].Allows("rack"));
    EXPECT_FALSE(users[0].Allows("rack"));
    // Leaving out nutUsers altogether means no users, not an error.
    EXPECT_TRUE(ReadUsers(Json::Value(Json::objectValue), {"jx3-1"}).empty());
}

TEST(Settings, BadUsersAreRefusedNamingTheKey) {
    const std::string good = nuttest::HashOf("pw");
    struct Case {
        std::string users;
        std::string key;  // what the message must name
    };
    const Case cases[] = {
        {R"({"name": "m"})", "nutUsers is not an array"},
        {R"([1])", "nutUsers[0] is not an object"},
        {R"([{"name": "m", "password": "secret", "upses": ["jx3-1"]}])",
         "nutUsers[0].password is unknown"},
        {R"([{"name": "m", "passwordHash": "secret", "upses": ["jx3-1"]}])",
         "nutUsers[0].passwordHash"},
        // Legacy methods: DES and MD5-crypt.
        {R"([{"name": "m", "passwordHash": "abJnggxhB/yWI", "upses": ["jx3-1"]}])",
         "nutUsers[0].passwordHash"},
        {R"([{"name": "m", "passwordHash": "$1$abcdefgh$0123456789012345678901", "upses": ["jx3-1"]}])",
         "nutUsers[0].passwordHash"},
        {R"([{"name": "m", "passwordHash": "$6$saltsalt", "upses": ["jx3-1"]}])",
         "nutUsers[0].passwordHash is not a whole hash"},
        {R"([{"name": "m x", "passwordHash": ")" + good + R"(", "upses": ["jx3-1"]}])",
         "nutUsers[0].name"},
        {R"([{"passwordHash": ")" + good + R"(", "upses": ["jx3-1"]}])", "nutUsers[0].name"},
        {R"([{"name": "m", "passwordHash": ")" + good + R"(", "upses": []}])", "nutUsers[0].upses"},
        {R"([{"name": "m", "passwordHash": ")" + good + R"(", "upses": ["jx3-2"]}])",
         "nutUsers[0].upses names a UPS this host does not poll: jx3-2"},
        {R"([{"name": "m", "passwordHash": ")" + good + R"(", "upses": ["jx3-1"], "primary": 1}])",
         "nutUsers[0].primary"},
        {R"([{"name": "m", "passwordHash": ")" + good +
             R"(", "upses": ["jx3-1"], "instcmds": "all"}])",
         "nutUsers[0].instcmds is not a list"},
        {R"([{"name": "m", "passwordHash": ")" + good +
             R"(", "upses": ["jx3-1"], "instcmds": ["load.off"]}])",
         "nutUsers[0].instcmds names no command (\"all\" or a command such as "
         "\"test.battery.start.quick\"): load.off"},
        {R"([{"name": "m", "passwordHash": ")" + good +
             R"(", "upses": ["jx3-1"], "actions": ["fsd"]}])",
         "nutUsers[0].actions takes only \"set\""},
        {R"([{"name": "m", "passwordHash": ")" + good + R"(", "upses": ["jx3-1"]},
             {"name": "m", "passwordHash": ")" +
             good + R"(", "upses": ["jx3-1"]}])",
         "nutUsers[1].name repeats"},
    };
    for (const Case& c : cases) {
        Json::Value s(Json::objectValue);
        s["nutUsers"] = Parse(c.users);
        const std::string e = ErrorOf([&] { ReadUsers(s, {"jx3-1"}); });
        EXPECT_NE(e.find(c.key), std::string::npos) << c.users << " gave: " << e;
        // A refused password never shows up in the message.
        EXPECT_EQ(e.find("secret"), std::string::npos) << e;
    }
}

// "all" is every command but the shutdowns, which a user sends only when
// it lists them by name.
TEST(Settings, UsersCommandsAndActions) {
    Json::Value s(Json::objectValue);
    s["nutUsers"] = Parse(R"([{"name": "ops", "passwordHash": ")" + nuttest::HashOf("pw") +
                          R"(", "upses": ["jx3-1"], "instcmds": ["all", "shutdown.return"],
        "actions": ["set"]}, {"name": "tester", "passwordHash": ")" +
                          nuttest::HashOf("pw") +
                          R"(", "upses": ["jx3-1"], "instcmds": ["test.battery.start.quick"]}])");
    const std::vector<User> users = ReadUsers(s, {"jx3-1"});
    ASSERT_EQ(users.size(), 2u);
    const User& ops = users[0];
    const User& tester = users[1];
    for (const jx3driver::UpsCommandRow& row : jx3driver::kUpsCommands) {
        const std::string name(row.name);
        EXPECT_EQ(ops.MayCommand(name), !row.shutdown || name == "shutdown.return") << name;
        EXPECT_EQ(tester.MayCommand(name), name == "test.battery.start.quick") << name;
    }
    EXPECT_FALSE(ops.MayCommand("load.off"));
    EXPECT_TRUE(ops.may_set);
    EXPECT_FALSE(tester.may_set);
}

TEST(Settings, NamesTheClientsCanAddress) {
    for (const char* good : {"jx3-1", "rack_a.2", "A-z.0_9", "x"})
        EXPECT_TRUE(IsUpsName(good)) << good;
    // The explicit length 3 keeps the NUL inside the string; without it the name would end up as
    // "a", which is valid. The 65 characters are one more than the longest name accepted below.
    for (const std::string& bad :
         {std::string("rack@a"), std::string("a b"), std::string("a:b"), std::string("a/b"),
          std::string("a\"b"), std::string("a\0b", 3), std::string(""), std::string(65, 'x')})
        EXPECT_FALSE(IsUpsName(bad)) << bad;
    EXPECT_TRUE(IsUpsName(std::string(64, 'x')));
    // A user name may hold @ (a mail address): the clients send it as a word.
    EXPECT_TRUE(IsUserName("mon@site"));
    EXPECT_FALSE(IsUserName("mon site"));
}

TEST(Password, TheStandInIsTheCostliestHash) {
    // SHA-512-crypt at its lowest cost is some hundred times cheaper than
    // yescrypt at its default: whatever the order, yescrypt is taken.
    const std::string cheap = nuttest::HashOf("a");
    const std::string costly = nuttest::HashOf("b", "$y$", 0);
    // Trying both orders catches code that simply takes the first or the last user.
    for (const bool costly_first : {false, true}) {
        std::vector<User> users(2);
        users[costly_first ? 0 : 1].password_hash = costly;
        users[costly_first ? 1 : 0].password_hash = cheap;
        const StandIn s = SlowestHash(users);
        EXPECT_EQ(s.hash, costly);
        EXPECT_GT(s.cost, std::chrono::nanoseconds(0));
    }
    // With no users there is no hash to pick, and the result is empty rather than an error.
    EXPECT_TRUE(SlowestHash({}).hash.empty());
}

TEST(Settings, ListenAddresses) {
    using boost::asio::ip::make_address;
    struct Case {
        const char* text;
        const char* address;  // null: refused
        unsigned short port;
    };
    // A missing port gives 3493, while an explicit 0 is kept. A bare "::1" is read whole, not
    // split at its last colon into ":" and port 1. Host names are refused, and 65536 is one past
    // what 16 bits hold, so it must not wrap to 0.
    const Case cases[] = {
        {"127.0.0.1:3500", "127.0.0.1", 3500},
        {"127.0.0.1", "127.0.0.1", 3493},
        {"[::1]:3501", "::1", 3501},
        {"[::1]", "::1", 3493},
        {"::1", "::1", 3493},
        {"0.0.0.0:0", "0.0.0.0", 0},
        {"localhost:3493", nullptr, 0},
        {"127.0.0.1:", nullptr, 0},
        {"127.0.0.1:65536", nullptr, 0},
        {"127.0.0.1:x", nullptr, 0},
        {"[::1", nullptr, 0},
        {"[::1]3493", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const Case& c : cases) {
        if (c.address == nullptr) {
            EXPECT_THROW(ParseListen(c.text), std::invalid_argument) << c.text;
            continue;
        }
        const auto e = ParseListen(c.text);
        // Compares parsed addresses rather than text, so the spelling of an address does not
        // matter.
        EXPECT_EQ(e.address(), make_address(c.address)) << c.text;
        EXPECT_EQ(e.port(), c.port) << c.text;
    }
}

TEST(Password, MatchesOnlyTheWholePassword) {
    const std::string hash = nuttest::HashOf("secret");
    EXPECT_TRUE(CheckPassword(hash, "secret"));
    // The last entry is "secret", a NUL and "x", 8 bytes in all. A check that handed it on as a C
    // string would see just "secret" and accept it.
    for (const std::string& wrong :
         {std::string("Secret"), std::string("secre"), std::string("secret "), std::string(""),
          std::string("secret\0x", 8)})
        EXPECT_FALSE(CheckPassword(hash, wrong)) << wrong;
    // A stored value that is no hash gives a plain refusal, not an exception.
    EXPECT_FALSE(CheckPassword("not a hash", "secret"));
    const std::string yes = nuttest::HashOf("secret", "$y$", 0);
    EXPECT_TRUE(CheckPassword(yes, "secret"));
    EXPECT_FALSE(CheckPassword(yes, "secreT"));
}

}  // namespace
}  // namespace jx3nut
