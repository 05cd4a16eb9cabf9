// The one grammar of the host's numbers: what each form of text gives, and
// the checks CLI11 runs with it.
#include "common/numbers.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace jx3common {
namespace {

TEST(Numbers, PlainWholeTakesOnlyPlainDecimalDigits) {
    struct Case {
        const char* text;
        std::optional<uint64_t> value;
    };
    // The rows around UINT64_MAX differ in the last digit, so a sum that wraps round would show.
    // Leading zeros are refused even where the value is small, so each number has a single
    // spelling.
    const Case cases[] = {
        {"0", 0},
        {"5", 5},
        {"4294967296", 4294967296ULL},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},   // one past 64 bits
        {"99999999999999999999", std::nullopt},   // 20 digits, past 64 bits
        {"100000000000000000000", std::nullopt},  // 21 digits
        {"00000000000000000001", std::nullopt},
        {"010", std::nullopt},  // not octal 8, not 10
        {"00", std::nullopt},
        {"0x10", std::nullopt},
        {"1e2", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {"-0", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5\n", std::nullopt},
        {"5.", std::nullopt},
        {"5.0", std::nullopt},
        {".5", std::nullopt},
        {"", std::nullopt},
        {"nan", std::nullopt},
        {"inf", std::nullopt},
        {"1_000", std::nullopt},
    };
    // Compares optional with optional: a refusal matches nullopt, and a refused text cannot pass
    // as the value 0.
    for (const Case& c : cases) EXPECT_EQ(PlainWhole(c.text), c.value) << "\"" << c.text << "\"";
    // The length is given because a string built from the bare literal would end at the zero byte
    // and pass as "5". The literal is in two pieces because "\01" in one piece would be a single
    // octal escape.
    EXPECT_EQ(PlainWhole(std::string("5\0"
                                     "1",
                                     3)),
              std::nullopt)
        << "an inner zero byte";
}

TEST(Numbers, PlainDecimalTakesAFractionOfAtLeastOneDigit) {
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    // The whole part follows the same rules as a whole number, so "05" and "00.5" are refused
    // while "0.25" is taken. Zeros at the end of the fraction are harmless: "12.500" is 12.5.
    const Case cases[] = {
        {"5", 5.0},
        {"0", 0.0},
        {"0.25", 0.25},
        {"0.01", 0.01},
        {"86400", 86400.0},
        {"12.500", 12.5},
        {"5.", std::nullopt},
        {".5", std::nullopt},
        {"05", std::nullopt},
        {"00.5", std::nullopt},
        {"1e2", std::nullopt},
        {"1.5e2", std::nullopt},
        {"0x10", std::nullopt},
        {"-1", std::nullopt},
        {"-0.5", std::nullopt},
        {"+1", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1,5", std::nullopt},
        {"nan", std::nullopt},
        {"inf", std::nullopt},
        {"infinity", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"100000000000000000000.5", std::nullopt},  // its whole part past 64 bits
    };
    for (const Case& c : cases) {
        // Quoted so that the empty text and the ones with spaces can be told apart in a failure.
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        const std::optional<double> v = PlainDecimal(c.text);
        // Ends the test on a mismatch; past it, a set `v` means `c.value` is set too and can be
        // dereferenced.
        ASSERT_EQ(v.has_value(), c.value.has_value());
        if (v) {
            EXPECT_DOUBLE_EQ(*v, *c.value);
        }
    }
}

// The validator as CLI11 runs it: "" when taken, else the message.
std::string Verdict(CLI::Validator v, std::string text) {
    // A CLI11 validator may rewrite the string it is handed; `text` is a copy, so the caller's
    // string is not affected.
    return v(text);
}

TEST(Numbers, ChecksHoldTheBoundsAndNameThemInTheMessage) {
    // Both bounds are inside the range: 1 and 1000 pass, 0 and 1001 do not.
    const CLI::Validator whole = WholeNumber(1, 1000);
    EXPECT_EQ(Verdict(whole, "1"), "");
    EXPECT_EQ(Verdict(whole, "1000"), "");
    EXPECT_EQ(Verdict(whole, "0"), "\"0\" is not a whole number from 1 to 1000");
    EXPECT_EQ(Verdict(whole, "1001"), "\"1001\" is not a whole number from 1 to 1000");
    EXPECT_EQ(Verdict(whole, "010"), "\"010\" is not a whole number from 1 to 1000");
    // With the widest range the bounds can refuse nothing, so the next value up has to be caught
    // while its digits are read.
    EXPECT_EQ(Verdict(WholeNumber(0, UINT64_MAX), "18446744073709551615"), "");
    EXPECT_NE(Verdict(WholeNumber(0, UINT64_MAX), "18446744073709551616"), "");

    const CLI::Validator secs = Seconds();
    EXPECT_EQ(Verdict(secs, "0.01"), "");
    EXPECT_EQ(Verdict(secs, "86400"), "");
    EXPECT_EQ(Verdict(secs, "0.009"), "\"0.009\" is not a number of seconds from 0.01 to 86400");
    EXPECT_EQ(Verdict(secs, "86400.5"),
              "\"86400.5\" is not a number of seconds from 0.01 to 86400");
    // 100 would lie within the bounds; the exponent form is what gets it refused, with the same
    // message as a value out of range.
    EXPECT_EQ(Verdict(secs, "1e2"), "\"1e2\" is not a number of seconds from 0.01 to 86400");
    // The phrase passed in becomes the middle of the message. Zero itself is excluded, however it
    // is written.
    const CLI::Validator positive = PositiveDecimal("a number of seconds");
    EXPECT_EQ(Verdict(positive, "0.001"), "");
    EXPECT_EQ(Verdict(positive, "1000000"), "");
    EXPECT_EQ(Verdict(positive, "0"), "\"0\" is not a number of seconds above 0");
    EXPECT_EQ(Verdict(positive, "0.0"), "\"0.0\" is not a number of seconds above 0");
    EXPECT_EQ(Verdict(positive, "1e2"), "\"1e2\" is not a number of seconds above 0");
    EXPECT_EQ(positive.get_description(), "POSITIVE");
    EXPECT_EQ(Verdict(DecimalIn(0.1, 100000.0), "0.1"), "");
    // The bounds are printed in short form, "100000" and not "100000.0".
    EXPECT_EQ(Verdict(DecimalIn(0.1, 100000.0), "0"), "\"0\" is not a number from 0.1 to 100000");
}

// Through CLI11's own conversion: a text the check takes reaches the
// variable as the number it reads as in decimal.
TEST(Numbers, AnOptionWithTheCheckGetsTheDecimalValue) {
    // `value` is read only when `taken` is true; the refused rows carry a filler 0.
    struct Case {
        const char* text;
        bool taken;
        int value;
    };
    // "0x10" and "1e2" would be 16 and 100, inside 0 to 1000, so their refusal comes from the
    // form; "1001" is refused by the range.
    const Case cases[] = {{"10", true, 10},  {"010", false, 0}, {"0x10", false, 0},
                          {"1e2", false, 0}, {"-1", false, 0},  {"1001", false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A new App and variable for each row, so nothing parsed earlier can carry over.
        CLI::App app;
        int n = 0;
        app.add_option("--n", n)->check(WholeNumber(0, 1000));
        const char* argv[] = {"prog", "--n", c.text};
        if (c.taken) {
            EXPECT_NO_THROW(app.parse(3, argv));
            EXPECT_EQ(n, c.value);
        } else {
            // The exact type matters: ValidationError shows that the check turned the text down,
            // where a failed conversion to int would throw CLI11's ConversionError.
            EXPECT_THROW(app.parse(3, argv), CLI::ValidationError);
        }
    }
}

}  // namespace
}  // namespace jx3common
