// Reading a listener's certificate and key: what is refused says which file
// and why, and a reload that cannot use its files keeps what is in use.
#include "tls/server_tls.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tls/tests/test_pki.h"

namespace {

namespace fs = std::filesystem;

struct Dir {
    Dir() {
        char tmpl[] = "/tmp/jx3-tls-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~Dir() { fs::remove_all(path); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

class ServerTlsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new Dir;
        pki_ = new tls_test::Pki(tls_test::MakePki(dir_->path));
    }
    static void TearDownTestSuite() {
        delete pki_;
        delete dir_;
    }
    static Dir* dir_;
    static tls_test::Pki* pki_;
};
Dir* ServerTlsTest::dir_ = nullptr;
tls_test::Pki* ServerTlsTest::pki_ = nullptr;

void Copy(const std::string& from, const std::string& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

TEST_F(ServerTlsTest, RefusesWhatCannotServeNamingTheFile) {
    const tls_test::Pki& p = *pki_;
    std::ofstream(*dir_ / "garbage.pem") << "not a certificate\n";
    // An encrypted key: a service has no one to type its passphrase.
    ASSERT_EQ(std::system(("openssl pkey -in " + p.server_key + " -aes256 -passout pass:x -out " +
                           (*dir_ / "locked.key"))
                              .c_str()),
              0);
    const struct {
        std::string cert, key, says;
    } cases[] = {
        {*dir_ / "missing.pem", p.server_key,
         "cannot read the TLS certificate " + (*dir_ / "missing.pem") + ": No such file"},
        {p.server_cert, *dir_ / "missing.key",
         "cannot read the TLS key " + (*dir_ / "missing.key") + ": No such file"},
        {*dir_ / "garbage.pem", p.server_key,
         "cannot use the TLS certificate " + (*dir_ / "garbage.pem")},
        {p.server_cert, *dir_ / "garbage.pem", "cannot use the TLS key " + (*dir_ / "garbage.pem")},
        {p.server_cert, p.other_key, "is not the key of the certificate " + p.server_cert},
        {p.server_cert, *dir_ / "locked.key", "cannot use the TLS key " + (*dir_ / "locked.key")},
    };
    for (const auto& c : cases) {
        try {
            jx3tls::ServerTls tls(c.cert, c.key);
            ADD_FAILURE() << c.cert << " " << c.key << " taken";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    jx3tls::ServerTls good(p.server_cert, p.server_key);
    EXPECT_NE(good.summary().find("CN=localhost"), std::string::npos) << good.summary();
    EXPECT_NE(good.summary().find("valid until"), std::string::npos) << good.summary();
}

TEST_F(ServerTlsTest, AReloadTakesARenewalAndKeepsTheOldWhenTheNewCannotServe) {
    const tls_test::Pki& p = *pki_;
    const std::string cert = *dir_ / "live.pem";
    const std::string key = *dir_ / "live.key";
    Copy(p.server_cert, cert);
    Copy(p.server_key, key);
    jx3tls::ServerTls tls(cert, key);
    const auto first = tls.context();
    EXPECT_EQ(tls.summary().find("renewed"), std::string::npos);

    // Half a renewal: the new certificate beside the old key.
    Copy(p.other_cert, cert);
    EXPECT_THROW(tls.Reload(), std::runtime_error);
    EXPECT_EQ(tls.context(), first);
    EXPECT_EQ(tls.summary().find("renewed"), std::string::npos);

    Copy(p.other_key, key);
    tls.Reload();
    EXPECT_NE(tls.context(), first);
    EXPECT_NE(tls.summary().find("renewed"), std::string::npos) << tls.summary();
}

TEST(TlsPair, BothOrNeither) {
    EXPECT_EQ(jx3tls::PairProblem("", "", "--c", "--k"), "");
    EXPECT_EQ(jx3tls::PairProblem("a", "b", "--c", "--k"), "");
    EXPECT_EQ(jx3tls::PairProblem("a", "", "--c", "--k"), "--c needs --k");
    EXPECT_EQ(jx3tls::PairProblem("", "b", "--c", "--k"), "--k needs --c");
}

}  // namespace
