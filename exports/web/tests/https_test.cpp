// The page over HTTPS: headless Chromium trusting only the test's own
// authority loads it; a TLS client checks what a browser cannot show (the
// certificate served after a renewal, a stranger's authority refused, plain
// HTTP to the TLS port answered with nothing); and beyond loopback the page
// is served only over TLS.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "exports/web/tests/browser.h"
#include "http/tests/http_client.h"
#include "tests/e2e/e2e_support.h"
#include "tls/tests/test_pki.h"

namespace webtest {
namespace {

using e2e::Process;
using e2e::TempDir;

constexpr double kStart = 60.0;

// SHA-512-crypt of "pw" (cost 1000, salt "salt") for viewer.
const char* const kUsers =
    R"({"nutUsers": [{"name": "viewer", "upses": ["jx3-1"], "passwordHash":
       "$6$rounds=1000$salt$)"
    R"(d7eV9s8slZkQfSpeUNlCmopaL.Tpt4XY61764aINp2KRzpE5Z1iZ0R2WyFPpdxHBQpj2PwPDM2H3NdKLRu/Ax/"}]})";

struct Https {
    std::unique_ptr<Process> process;
    uint16_t port = 0;
};

Https StartHttps(const TempDir& dir, const std::string& listen, const std::string& cert,
                 const std::string& key, std::vector<std::string> more = {},
                 const std::string& db = "h.db") {
    std::vector<std::string> args = {
        "--http-listen", listen,   "--http-tls-cert", cert, "--http-tls-key",    key,
        "--db",          dir / db, "--interval",      "3",  "--no-plugin-output"};
    args.insert(args.end(), more.begin(), more.end());
    e2e::SpawnOptions o;
    o.stdout_path = "/dev/null";
    Https h;
    h.process = std::make_unique<Process>(e2e::HostArgs(args), o);
    const std::string host = listen.substr(0, listen.rfind(':'));
    const std::string marker = "web: serving https://" + host + ":";
    if (!h.process->WaitForStderr(marker, kStart)) {
        ADD_FAILURE() << h.process->Err();
        return h;
    }
    const std::string& err = h.process->Err();
    h.port = static_cast<uint16_t>(std::stoi(err.substr(err.find(marker) + marker.size())));
    return h;
}

// One request over TLS, verified against `ca` as localhost; the raw answer.
std::string TlsGet(uint16_t port, const std::string& ca, const std::string& target,
                   const std::string& more_headers = "") {
    tls_test::TlsClient c(port);
    if (!c.Handshake(ca, "localhost")) return "handshake failed: " + c.why();
    c.Send("GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
           more_headers + "\r\n");
    return c.ReadUntil("\r\n\r\n{");
}

TEST(Https, ChromiumTrustingTheTestAuthorityLoadsThePage) {
    ASSERT_EQ(::access(kChromium, X_OK), 0) << kChromium << " missing (scripts/deps.sh)";
    TempDir dir;
    const tls_test::Pki pki = tls_test::MakePki(dir.path());
    // Chromium on Linux trusts what the NSS database in its HOME holds:
    // there, the test's authority alone.
    const std::string home = dir / "home";
    std::filesystem::create_directories(home + "/.pki/nssdb");
    ASSERT_EQ(
        std::system(("certutil -d sql:" + home + "/.pki/nssdb -N --empty-password && " +
                     "certutil -d sql:" + home + "/.pki/nssdb -A -t C,, -n jx3-test -i " + pki.ca)
                        .c_str()),
        0);
    ::setenv("HOME", home.c_str(), 1);

    Https host = StartHttps(dir, "127.0.0.1:0", pki.server_cert, pki.server_key);
    ASSERT_NE(host.port, 0);
    Browser browser(dir / "profile", 1024, 700);
    browser.Navigate("https://localhost:" + std::to_string(host.port) + "/");
    EXPECT_TRUE(browser.WaitFor(
        "location.protocol === 'https:' && document.querySelectorAll('[data-ups]').length > 0 && "
        "document.querySelector('[data-ups]').dataset.state === 'on line'",
        kStart))
        << browser.Log() << host.process->Err();

    // The same browser refuses a server its authority did not sign.
    Https stranger =
        StartHttps(dir, "127.0.0.1:0", pki.stranger_cert, pki.stranger_key, {}, "s.db");
    ASSERT_NE(stranger.port, 0);
    try {
        browser.Navigate("https://localhost:" + std::to_string(stranger.port) + "/");
        ADD_FAILURE() << "a page served under a certificate no trusted authority signed loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("ERR_CERT_AUTHORITY_INVALID"), std::string::npos)
            << e.what();
    }
}

TEST(Https, OnlyTlsIsSpokenAndARenewalIsTakenOnSighup) {
    TempDir dir;
    const tls_test::Pki pki = tls_test::MakePki(dir.path());
    const std::string cert = dir / "live.pem";
    const std::string key = dir / "live.key";
    std::filesystem::copy_file(pki.server_cert, cert);
    std::filesystem::copy_file(pki.server_key, key);
    Https host = StartHttps(dir, "127.0.0.1:0", cert, key);
    ASSERT_NE(host.port, 0);

    const std::string ok = TlsGet(host.port, pki.ca, "/api/ups");
    EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u) << ok;
    {
        tls_test::TlsClient c(host.port);
        EXPECT_FALSE(c.Handshake(pki.stranger_ca, "localhost"))
            << "verified against an authority that signed nothing of it";
    }
    // Plain HTTP to the TLS port: no page, no header, in the clear.
    {
        http_test::Conn plain(host.port);
        ASSERT_TRUE(plain.Send("GET /api/ups HTTP/1.1\r\nHost: localhost\r\n\r\n"));
        EXPECT_TRUE(plain.ClosedWithin(5));
        EXPECT_EQ(plain.pending_.find("HTTP/1."), std::string::npos) << plain.pending_;
    }
    // A client that connects and never shakes hands is closed like one that
    // never sends its request.
    {
        http_test::Conn silent(host.port);
        EXPECT_TRUE(silent.ClosedWithin(10));
    }

    // Half a renewal first (the new certificate beside the old key): the
    // reload says so and the certificate in use stays.
    std::filesystem::copy_file(pki.other_cert, cert,
                               std::filesystem::copy_options::overwrite_existing);
    host.process->Kill(SIGHUP);
    ASSERT_TRUE(host.process->WaitForStderr("the certificate in use is kept", kStart))
        << host.process->Err();
    {
        tls_test::TlsClient c(host.port);
        ASSERT_TRUE(c.Handshake(pki.ca, "localhost")) << c.why();
        EXPECT_EQ(c.PeerSubject(), "/CN=localhost");
    }
    std::filesystem::copy_file(pki.other_key, key,
                               std::filesystem::copy_options::overwrite_existing);
    host.process->Kill(SIGHUP);
    ASSERT_TRUE(
        host.process->WaitForStderr("TLS certificate read again: /CN=localhost renewed", kStart))
        << host.process->Err();
    tls_test::TlsClient c(host.port);
    ASSERT_TRUE(c.Handshake(pki.ca, "localhost")) << c.why();
    EXPECT_EQ(c.PeerSubject(), "/CN=localhost renewed");
    const std::string after = TlsGet(host.port, pki.ca, "/api/ups");
    EXPECT_EQ(after.rfind("HTTP/1.1 200", 0), 0u) << after;
}

// Beyond loopback a password is asked for, so the page is served over TLS
// or not at all: the start refuses plain HTTP there with a user, before
// any request could carry a password.
TEST(Https, BeyondLoopbackThePasswordGoesOnlyOverTls) {
    TempDir dir;
    const tls_test::Pki pki = tls_test::MakePki(dir.path());
    e2e::WriteFile(dir / "settings.json", kUsers);
    {
        Process plain(
            e2e::HostArgs({"--http-listen", "0.0.0.0:0", "--settings", dir / "settings.json",
                           "--db", dir / "plain.db", "--rounds", "1"}));
        EXPECT_EQ(plain.Wait(kStart), 2) << plain.Err();
        EXPECT_NE(plain.Err().find("beyond loopback without TLS"), std::string::npos)
            << plain.Err();
        EXPECT_FALSE(e2e::Exists(dir / "plain.db"));
    }
    Https host = StartHttps(dir, "0.0.0.0:0", pki.server_cert, pki.server_key,
                            {"--settings", dir / "settings.json"});
    ASSERT_NE(host.port, 0);
    EXPECT_EQ(host.process->Err().find("in the clear"), std::string::npos) << host.process->Err();
    const std::string refused = TlsGet(host.port, pki.ca, "/api/ups");
    EXPECT_EQ(refused.rfind("HTTP/1.1 401", 0), 0u) << refused;
    // viewer:pw
    const std::string allowed =
        TlsGet(host.port, pki.ca, "/api/ups", "Authorization: Basic dmlld2VyOnB3\r\n");
    EXPECT_EQ(allowed.rfind("HTTP/1.1 200", 0), 0u) << allowed;
}

}  // namespace
}  // namespace webtest
