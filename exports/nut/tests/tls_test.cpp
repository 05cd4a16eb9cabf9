// STARTTLS on the UPS network server: a client of the test's own on
// OpenSSL for what it must and must not do, and Debian's upsmon (on NSS)
// with FORCESSL and CERTVERIFY trusting only the test's authority.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "exports/nut/tests/nut_e2e.h"
#include "exports/nut/tests/nut_test_support.h"
#include "tests/e2e/e2e_support.h"
#include "tls/tests/test_pki.h"

namespace nuttest {
namespace {

using e2e::Process;
using e2e::TempDir;

Host StartTlsHost(const TempDir& dir, const std::string& cert, const std::string& key,
                  std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--interval", kServedInterval, "--db", dir / "h.db"};
    if (!cert.empty()) args.insert(args.end(), {"--nut-tls-cert", cert, "--nut-tls-key", key});
    args.insert(args.end(), more.begin(), more.end());
    return StartHost(dir, args);
}

TEST(Starttls, TheSessionGoesOnOverTlsAndNothingSentAheadIsTaken) {
    TempDir dir;
    const tls_test::Pki pki = tls_test::MakePki(dir.path());
    const std::string cert = dir / "live.pem";
    const std::string key = dir / "live.key";
    std::filesystem::copy_file(pki.server_cert, cert);
    std::filesystem::copy_file(pki.server_key, key);
    Host host = StartTlsHost(dir, cert, key);
    ASSERT_TRUE(host.WaitRecords(2)) << host.process->Err();

    {
        tls_test::TlsClient c(host.port);
        ASSERT_TRUE(c.connected());
        EXPECT_EQ(c.PlainLine("STARTTLS\n").value_or("(none)"), "OK STARTTLS");
        // As upsmon checks it: the address it was given, in the
        // certificate's names.
        ASSERT_TRUE(c.Handshake(pki.ca, "127.0.0.1")) << c.why();
        ASSERT_TRUE(c.Send("LIST UPS\n"));
        const std::string list = c.ReadUntil("END LIST UPS\n");
        EXPECT_NE(list.find("UPS jx3-1 \""), std::string::npos) << list;
        ASSERT_TRUE(c.Send("STARTTLS\n"));
        EXPECT_EQ(c.ReadUntil("\n"), "ERR ALREADY-SSL-MODE\n");
        ASSERT_TRUE(c.Send("GET VAR jx3-1 ups.status\n"));
        EXPECT_EQ(c.ReadUntil("\n"), "VAR jx3-1 ups.status \"OL\"\n");
    }
    // A request put in behind STARTTLS before the handshake (by someone on
    // the path) would be answered as if sent over TLS: the connection is
    // closed instead.
    {
        Client c(host.port);
        ASSERT_TRUE(c.Send("STARTTLS\nLIST UPS\n"));
        EXPECT_EQ(c.Line(), "OK STARTTLS");
        EXPECT_TRUE(c.WaitClosed());
    }
    // A handshake with nothing in it, or garbage: closed, the server goes on.
    {
        Client c(host.port);
        ASSERT_TRUE(c.Send("STARTTLS\n"));
        EXPECT_EQ(c.Line(), "OK STARTTLS");
        ASSERT_TRUE(c.Send("LIST UPS\n"));
        EXPECT_TRUE(c.WaitClosed());
    }
    {
        Client c(host.port);
        ASSERT_TRUE(c.Send("STARTTLS\n"));
        EXPECT_EQ(c.Line(), "OK STARTTLS");
        EXPECT_TRUE(c.WaitClosed()) << "a silent client after STARTTLS holds its place";
    }
    // Plain clients are served as before.
    Client plain(host.port);
    EXPECT_EQ(Ask(plain, "GET VAR jx3-1 ups.status"),
              std::vector<std::string>{"VAR jx3-1 ups.status \"OL\""});
    tls_test::TlsClient stranger(host.port);
    EXPECT_EQ(stranger.PlainLine("STARTTLS\n").value_or("(none)"), "OK STARTTLS");
    EXPECT_FALSE(stranger.Handshake(pki.stranger_ca, "127.0.0.1"));

    // A renewal in place, taken on SIGHUP by the STARTTLS that follow.
    std::filesystem::copy_file(pki.other_cert, cert,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(pki.other_key, key,
                               std::filesystem::copy_options::overwrite_existing);
    host.process->Kill(SIGHUP);
    ASSERT_TRUE(host.process->WaitForStderr(
        "UPS network server: TLS certificate read again: /CN=localhost renewed", kLong))
        << host.process->Err();
    tls_test::TlsClient renewed(host.port);
    EXPECT_EQ(renewed.PlainLine("STARTTLS\n").value_or("(none)"), "OK STARTTLS");
    ASSERT_TRUE(renewed.Handshake(pki.ca, "127.0.0.1")) << renewed.why();
    EXPECT_EQ(renewed.PeerSubject(), "/CN=localhost renewed");
}

// upsmon.conf for a secondary of jx3-1 that insists on TLS and on a
// certificate its NSS database's authority signed.
void WriteUpsmonConf(const TempDir& dir, const Host& host, const std::string& nssdb) {
    std::string conf = "MONITOR " + host.at("jx3-1") +
                       " 1 monuser mon-pass secondary\n"
                       "MINSUPPLIES 1\nPOLLFREQ 1\nPOLLFREQALERT 1\nDEADTIME 3\nFINALDELAY 0\n"
                       "SHUTDOWNCMD \"/bin/true\"\nPOWERDOWNFLAG " +
                       dir / "killpower" + "\nCERTPATH " + nssdb + "\nCERTVERIFY 1\nFORCESSL 1\n";
    e2e::WriteFile(dir / "upsmon.conf", conf);
    ::chmod((dir / "upsmon.conf").c_str(), 0640);
}

// upsmon forks its monitoring child, which a SIGTERM to the parent alone
// can leave running (an upsmon on NSS waiting to connect again was seen
// to): the child is told first.
struct Upsmon {
    explicit Upsmon(const std::vector<std::string>& argv) : p(argv) {}
    ~Upsmon() {
        const std::string children =
            "/proc/" + std::to_string(p.pid()) + "/task/" + std::to_string(p.pid()) + "/children";
        if (e2e::Exists(children)) {
            std::istringstream in(e2e::ReadFile(children));
            for (pid_t child = 0; in >> child;) ::kill(child, SIGTERM);
        }
        p.Kill(SIGTERM);
        try {
            p.Wait(kLong);
        } catch (const std::exception&) {
        }
    }
    Process p;
};

TEST(Starttls, UpsmonWithForceSslLogsInOnlyToAServerItsAuthoritySigned) {
    if (!MountNamespaceProblem().empty())
        GTEST_SKIP() << "three upsmons side by side: " << MountNamespaceProblem();
    TempDir dir;
    const tls_test::Pki pki = tls_test::MakePki(dir.path());
    const std::string nssdb = dir / "nssdb";
    std::filesystem::create_directories(nssdb);
    ASSERT_EQ(std::system(("certutil -d sql:" + nssdb + " -N --empty-password && certutil -d sql:" +
                           nssdb + " -A -t C,, -n jx3-test -i " + pki.ca)
                              .c_str()),
              0);
    e2e::WriteFile(dir / "settings.json", R"({"nutUsers": [{"name": "monuser", "passwordHash": ")" +
                                              HashOf("mon-pass") + R"(", "upses": ["jx3-1"]}]})");
    const std::vector<std::string> users = {"--settings", dir / "settings.json"};

    // Three servers: one with the authority's certificate, one with a
    // stranger's, one with none. Each upsmon in a folder of its own.
    struct Case {
        const char* name;
        std::string cert, key;
        bool logs_in;
    } cases[] = {{"signed", pki.server_cert, pki.server_key, true},
                 {"stranger", pki.stranger_cert, pki.stranger_key, false},
                 {"plain", "", "", false}};
    std::vector<std::unique_ptr<TempDir>> dirs;
    std::vector<Host> hosts;
    std::vector<std::unique_ptr<Upsmon>> monitors;
    for (const Case& c : cases) {
        dirs.push_back(std::make_unique<TempDir>());
        hosts.push_back(StartTlsHost(*dirs.back(), c.cert, c.key, users));
        ASSERT_TRUE(hosts.back().WaitRecords(1)) << hosts.back().process->Err();
        WriteUpsmonConf(*dirs.back(), hosts.back(), nssdb);
        monitors.push_back(std::make_unique<Upsmon>(UpsmonArgv(dirs.back()->path())));
    }
    Client signed_probe(hosts[0].port);
    ASSERT_TRUE(WaitUntil([&] {
        return Ask(signed_probe, "GET NUMLOGINS jx3-1") ==
               std::vector<std::string>{"NUMLOGINS jx3-1 1"};
    })) << monitors[0]->p.Err()
        << hosts[0].process->Err();
    // The others are refused by upsmon itself: the stranger's certificate
    // at the handshake (the server sees the alert), the plain server at
    // its answer to STARTTLS.
    EXPECT_TRUE(hosts[1].process->WaitForStderr("TLS handshake with 127.0.0.1 failed", kLong))
        << hosts[1].process->Err() << monitors[1]->p.Err();
    EXPECT_TRUE(monitors[2]->p.WaitForStderr("connect failed", kLong)) << monitors[2]->p.Err();
    for (std::size_t i = 1; i < hosts.size(); ++i) {
        Client probe(hosts[i].port);
        EXPECT_EQ(Ask(probe, "GET NUMLOGINS jx3-1"), std::vector<std::string>{"NUMLOGINS jx3-1 0"})
            << cases[i].name << ": " << monitors[i]->p.Err();
    }
}

}  // namespace
}  // namespace nuttest
