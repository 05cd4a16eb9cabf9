// The web page's login as a stranger on the site's network meets it, through
// the host: the same gate as the UPS network server's. An unknown user is
// answered no sooner than a real one, guessing from one address is slowed,
// logged without the password and counted in the metrics as server "web".
// Beyond loopback the page speaks only TLS, so every login goes over it.
// Every bound on time is a lower one, or far above what is measured on the
// same machine just before.
#include <crypt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "http/tests/http_client.h"
#include "tests/e2e/e2e_support.h"
#include "tls/tests/test_pki.h"

namespace webtest {
namespace {

using Clock = std::chrono::steady_clock;
using e2e::Process;
using e2e::TempDir;

constexpr double kStart = 30.0;

std::string HashOf(const std::string& password, const char* prefix, unsigned long cost) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(prefix, cost, nullptr, 0, setting, sizeof setting) == nullptr)
        throw std::runtime_error("crypt_gensalt_rn");
    crypt_data data{};
    return crypt_rn(password.c_str(), setting, &data, sizeof data);
}

std::string Base64(const std::string& in) {
    static const char* const k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                           (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += k[(v >> s) & 63];
    }
    const std::size_t rest = in.size() - i;
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out += k[(v >> 18) & 63];
        out += k[(v >> 12) & 63];
        out += rest == 2 ? k[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

struct Page {
    tls_test::Pki pki;
    std::unique_ptr<Process> host;
    uint16_t web = 0;
    uint16_t metrics = 0;
};

uint16_t PortAfter(const Process& p, const std::string& mark) {
    const std::string& err = p.Err();
    return static_cast<uint16_t>(std::stoi(err.substr(err.find(mark) + mark.size())));
}

// The host with the page beyond loopback over TLS, under the test
// authority's certificate (reached here over loopback addresses of the
// test's choosing), and two users: "cheap", SHA-512-crypt
// at its lowest cost, listed first; "monuser", yescrypt, the costliest.
Page Start(const TempDir& dir) {
    e2e::WriteFile(dir / "settings.json",
                   R"({"nutUsers": [{"name": "cheap", "upses": ["jx3-1"], "passwordHash": ")" +
                       HashOf("pw-cheap", "$6$", 1000) +
                       R"("}, {"name": "monuser", "upses": ["jx3-1"], "passwordHash": ")" +
                       HashOf("pw-right", "$y$", 0) + R"("}]})");
    e2e::SpawnOptions o;
    o.stdout_path = "/dev/null";
    Page p;
    p.pki = tls_test::MakePki(dir.path());
    p.host = std::make_unique<Process>(
        e2e::HostArgs({"--http-listen", "0.0.0.0:0", "--http-tls-cert", p.pki.server_cert,
                       "--http-tls-key", p.pki.server_key, "--metrics-listen", "127.0.0.1:0",
                       "--db", dir / "h.db", "--settings", dir / "settings.json", "--interval", "3",
                       "--no-plugin-output"}),
        o);
    const std::string web = "web: serving https://0.0.0.0:";
    const std::string metrics = "serving http://127.0.0.1:";
    if (!p.host->WaitForStderr(web, kStart) || !p.host->WaitForStderr(metrics, kStart))
        throw std::runtime_error("no page: " + p.host->Err());
    p.web = PortAfter(*p.host, web);
    p.metrics = PortAfter(*p.host, metrics);
    return p;
}

struct Answer {
    int status = 0;
    double seconds = 0;
};

// The time is taken from the request on, the handshake before it aside:
// what is measured is the login alone.
Answer Login(const Page& p, const char* from, const std::string& user_pass) {
    tls_test::TlsClient c(p.web, 60, from);
    if (!c.connected())
        throw std::runtime_error("no connection from " + std::string(from) + ": " + c.why());
    if (!c.Handshake(p.pki.ca, "127.0.0.1")) throw std::runtime_error("handshake: " + c.why());
    const auto start = Clock::now();
    if (!c.Send("GET /api/ups HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.web) +
                "\r\nConnection: close\r\nAuthorization: Basic " + Base64(user_pass) + "\r\n\r\n"))
        throw std::runtime_error("send");
    const std::string raw = c.ReadAll();
    if (raw.empty()) throw std::runtime_error("no answer");
    return Answer{http_test::Parse(raw).status,
                  std::chrono::duration<double>(Clock::now() - start).count()};
}

std::optional<double> Metric(uint16_t port, const std::string& sample) {
    const auto r = http_test::Get(port, "/metrics", 10);
    if (!r) return std::nullopt;
    const std::size_t at = r->body.find("\n" + sample + " ");
    if (at == std::string::npos) return std::nullopt;
    return std::stod(r->body.substr(at + sample.size() + 2));
}

const std::string kFailures = "jx3host_login_failures_total{server=\"web\"}";

TEST(WebStrangers, EveryLoginTakesAsLongAsTheCostliestHash) {
    TempDir dir;
    const Page p = Start(dir);
    // The fastest of three, each from an address of its own (no address
    // gathers failures).
    auto fastest = [&](int first, const std::string& user_pass, int status) {
        double best = 1e9;
        for (int i = 0; i < 3; ++i) {
            const std::string from = "127.0.2." + std::to_string(first + i);
            const Answer a = Login(p, from.c_str(), user_pass);
            EXPECT_EQ(a.status, status) << user_pass;
            best = std::min(best, a.seconds);
        }
        return best;
    };
    const double costly = fastest(1, "monuser:pw-right", 200);
    const struct {
        const char* what;
        int address;
        const char* user_pass;
        int status;
    } cases[] = {
        {"unknown user", 11, "nobody:pw-right", 401},
        {"costly user, wrong password", 21, "monuser:pw-wrong", 401},
        {"cheap user, wrong password", 31, "cheap:pw-wrong", 401},
        {"cheap user, right password", 41, "cheap:pw-cheap", 200},
    };
    for (const auto& c : cases) {
        const double t = fastest(c.address, c.user_pass, c.status);
        EXPECT_GE(t, 0.3 * costly) << c.what << ": " << t * 1e3 << " ms against " << costly * 1e3
                                   << " ms for the costly right login";
    }
    EXPECT_EQ(Metric(p.metrics, kFailures), 9.0);
}

TEST(WebStrangers, GuessingFromOneAddressIsSlowedLoggedAndCounted) {
    TempDir dir;
    const Page p = Start(dir);
    // One request after another, each answered before the next: the first
    // three failures are free, then 1, 2 s pass before a check.
    std::vector<double> took;
    for (int i = 0; i < 5; ++i) {
        const Answer a = Login(p, "127.0.3.1", "monuser:guess-" + std::to_string(i));
        EXPECT_EQ(a.status, 401);
        took.push_back(a.seconds);
    }
    EXPECT_GE(took[3], 0.8) << "the fourth guess was not held back";
    EXPECT_GE(took[4], 1.6);
    // Neither another address nor another user of the same address is
    // held back by those failures.
    EXPECT_EQ(Login(p, "127.0.3.2", "monuser:pw-right").status, 200);
    const Answer other = Login(p, "127.0.3.1", "cheap:pw-cheap");
    EXPECT_EQ(other.status, 200);
    EXPECT_LT(other.seconds, 0.7);

    EXPECT_EQ(Metric(p.metrics, kFailures), 5.0);
    ASSERT_TRUE(p.host->WaitForStderr("failed login", kStart));
    const std::string& err = p.host->Err();
    const std::vector<std::string> lines = e2e::LinesWith(err, "failed login");
    ASSERT_FALSE(lines.empty()) << err;
    EXPECT_NE(lines[0].find("notice: web: failed login as \"monuser\" from 127.0.3.1"),
              std::string::npos)
        << lines[0];
    EXPECT_LE(lines.size(), 2u) << "one line, then a count: " << err;
    EXPECT_EQ(err.find("guess-"), std::string::npos) << "a password in the log";
    EXPECT_EQ(err.find("pw-"), std::string::npos) << "a password in the log";
}

}  // namespace
}  // namespace webtest
