// The listeners' address grammar in both its forms: with a default port
// (the UPS network server) and with the port required (the HTTP listeners).
#include "common/listen_address.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <string>

namespace jx3common {
namespace {

// A row with an address leaves `why` empty, and it is not read; a row with a null address has a
// filler port of 0, and its reason is what gets compared.
struct Case {
    const char* text;
    const char* address;  // null: refused
    unsigned short port;
    const char* why;  // part of the reason, for a refusal
};

void Expect(const ListenForm& form, const Case& c) {
    SCOPED_TRACE(c.text);
    std::string why;
    const auto at = ParseListen(c.text, form, &why);
    if (c.address == nullptr) {
        // A failed ASSERT leaves Expect but not the test, so the caller's loop still tries its
        // remaining rows; the trace above tells which text failed.
        ASSERT_FALSE(at) << at->address().to_string() << " " << at->port();
        // Searched as a part, so a row can hold just the words that matter. It must not be empty
        // there, since an empty string is found in every message.
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        return;
    }
    // Has to stop on a refusal, as the lines below dereference `at`.
    ASSERT_TRUE(at) << why;
    EXPECT_EQ(at->address(), boost::asio::ip::make_address(c.address));
    EXPECT_EQ(at->port(), c.port);
}

// The end that the port refusals share, whatever text the message quotes before it.
const char* const kPort = "is not a number from 0 to 65535";

TEST(ListenAddress, WithADefaultPortTheAddressIsNumericAndComesFirst) {
    const ListenForm form{3493};
    const Case cases[] = {
        {"127.0.0.1:3500", "127.0.0.1", 3500, ""},
        {"127.0.0.1", "127.0.0.1", 3493, ""},
        {"0.0.0.0:0", "0.0.0.0", 0, ""},
        {"[::1]:3501", "::1", 3501, ""},
        {"[::1]", "::1", 3493, ""},
        {"::1", "::1", 3493, ""},
        {"fe80::1:80", "fe80::1:80", 3493, ""},  // without brackets it is all address
        {"127.0.0.1:65535", "127.0.0.1", 65535, ""},
        {"127.0.0.1:65536", nullptr, 0, kPort},
        {"127.0.0.1:", nullptr, 0, kPort},
        {"127.0.0.1:x", nullptr, 0, kPort},
        {"127.0.0.1:080", nullptr, 0, kPort},
        {"127.0.0.1:+80", nullptr, 0, kPort},
        {"127.0.0.1:1e3", nullptr, 0, kPort},
        {"127.0.0.1:99999999999999999999999", nullptr, 0, kPort},
        {"[::1]:", nullptr, 0, kPort},
        {"[::1", nullptr, 0, "no closing ]"},
        {"[::1]3493", nullptr, 0, "not ADDR:PORT"},
        {"[127.0.0.1]:3493", nullptr, 0, "not an IPv6 address"},
        {"localhost:3493", nullptr, 0, "not a numeric IPv4 or IPv6 address"},
        {"localhost", nullptr, 0, "not a numeric"},
        {"3493", nullptr, 0, "not a numeric"},
        {":3493", nullptr, 0, "not a numeric"},
        {"1.2.3.4.5", nullptr, 0, "not a numeric"},
        {"", nullptr, 0, "not a numeric"},
    };
    for (const Case& c : cases) Expect(form, c);
}

TEST(ListenAddress, WithoutADefaultPortThePortIsRequiredAndAloneMeansLoopback) {
    const ListenForm form{};
    const Case cases[] = {
        {"9464", "127.0.0.1", 9464, ""},
        {"0", "127.0.0.1", 0, ""},
        {":9464", "127.0.0.1", 9464, ""},
        {"localhost:9464", "127.0.0.1", 9464, ""},
        {"127.0.0.1:9464", "127.0.0.1", 9464, ""},
        {"0.0.0.0:0", "0.0.0.0", 0, ""},
        {"[::1]:9464", "::1", 9464, ""},
        {"[::]:0", "::", 0, ""},
        {"nonsense", nullptr, 0, kPort},
        {"127.0.0.1", nullptr, 0, kPort},
        {"127.0.0.1:", nullptr, 0, kPort},
        {"127.0.0.1:65536", nullptr, 0, kPort},
        {"127.0.0.1:-1", nullptr, 0, kPort},
        {"127.0.0.1:09464", nullptr, 0, kPort},
        {"[::1]", nullptr, 0, kPort},
        {"", nullptr, 0, kPort},
        {"1.2.3.4.5:80", nullptr, 0, "not an IPv4 address"},
        {"::1:80", nullptr, 0, "not an IPv4 address (write IPv6 addresses in brackets)"},
        {"example.org:80", nullptr, 0, "not an IPv4 address"},
        {"[zz]:80", nullptr, 0, "\"[zz]\" is not an IPv6 address"},
        {"[::1:80", nullptr, 0, "no closing ]"},
    };
    for (const Case& c : cases) Expect(form, c);
}

TEST(ListenAddress, TheReasonNamesTheText) {
    std::string why;
    EXPECT_FALSE(ParseListen("127.0.0.1:65536", ListenForm{}, &why));
    // Compared whole, unlike the table rows, so the quoting of the text is pinned too.
    EXPECT_EQ(why, "the port of \"127.0.0.1:65536\" is not a number from 0 to 65535");
    EXPECT_FALSE(ParseListen("bogus", ListenForm{3493}, nullptr));  // no reason asked for
}

}  // namespace
}  // namespace jx3common
