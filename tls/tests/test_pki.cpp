#include "tls/tests/test_pki.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace tls_test {

namespace {

std::string Run(const std::string& command) {
    std::string out;
    std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) throw std::runtime_error("cannot run " + command);
    std::array<char, 512> buf{};
    while (std::fgets(buf.data(), static_cast<int>(buf.size()), p) != nullptr) out += buf.data();
    if (::pclose(p) != 0) throw std::runtime_error(command + ": " + out);
    return out;
}

void Write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

// A key and a certificate signed by `ca` (self-signed when `ca` is empty).
void Issue(const std::string& dir, const std::string& name, const std::string& subject,
           const std::string& ext, const std::string& ca) {
    const std::string base = dir + "/" + name;
    Write(base + ".ext", ext);
    Run("openssl req -new -newkey rsa:2048 -nodes -keyout " + base + ".key -subj '" + subject +
        "' -out " + base + ".csr");
    if (ca.empty()) {
        Run("openssl x509 -req -in " + base + ".csr -signkey " + base + ".key -days 2 -out " +
            base + ".pem -extfile " + base + ".ext");
    } else {
        Run("openssl x509 -req -in " + base + ".csr -CA " + dir + "/" + ca + ".pem -CAkey " + dir +
            "/" + ca + ".key -CAcreateserial -days 2 -out " + base + ".pem -extfile " + base +
            ".ext");
    }
}

void MakeCa(const std::string& dir, const std::string& name, const std::string& cn) {
    const std::string base = dir + "/" + name;
    Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout " + base + ".key -out " + base +
        ".pem -subj '/CN=" + cn +
        "' -addext basicConstraints=critical,CA:TRUE -addext "
        "keyUsage=critical,keyCertSign,cRLSign");
}

const char* const kServerExt =
    "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
    "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n";

}  // namespace

Pki MakePki(const std::string& dir) {
    MakeCa(dir, "ca", "jx3 test authority");
    MakeCa(dir, "stranger-ca", "someone else");
    Issue(dir, "server", "/CN=localhost", kServerExt, "ca");
    Issue(dir, "other", "/CN=localhost renewed", kServerExt, "ca");
    Issue(dir, "stranger", "/CN=localhost", kServerExt, "");
    Issue(dir, "client", "/CN=jx3-host",
          "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=clientAuth\n",
          "ca");
    Pki p;
    p.ca = dir + "/ca.pem";
    p.server_cert = dir + "/server.pem";
    p.server_key = dir + "/server.key";
    p.other_cert = dir + "/other.pem";
    p.other_key = dir + "/other.key";
    p.client_cert = dir + "/client.pem";
    p.client_key = dir + "/client.key";
    p.stranger_ca = dir + "/stranger-ca.pem";
    p.stranger_cert = dir + "/stranger.pem";
    p.stranger_key = dir + "/stranger.key";
    return p;
}

TlsClient::TlsClient(uint16_t port, double timeout_s, const char* from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout_s);
    tv.tv_usec = static_cast<suseconds_t>((timeout_s - static_cast<double>(tv.tv_sec)) * 1e6);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (from != nullptr) {
        sockaddr_in b{};
        b.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from, &b.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
            why_ = std::string("cannot bind to ") + from + ": " + std::strerror(errno);
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        why_ = std::string("cannot connect: ") + std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
    }
}

TlsClient::~TlsClient() {
    if (ssl_ != nullptr) SSL_free(static_cast<SSL*>(ssl_));
    if (ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
    if (fd_ >= 0) ::close(fd_);
}

bool TlsClient::SendPlain(const std::string& bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(bytes.size());
}

std::optional<std::string> TlsClient::PlainLine(const std::string& line) {
    if (!SendPlain(line)) return std::nullopt;
    // Byte by byte: nothing past the line's end may be taken from the
    // socket, the handshake's bytes follow it.
    std::string got;
    char ch = 0;
    while (::recv(fd_, &ch, 1, 0) == 1) {
        if (ch == '\n') return got;
        got += ch;
    }
    return std::nullopt;
}

bool TlsClient::Handshake(const std::string& ca, const std::string& name, const std::string& cert,
                          const std::string& key) {
    if (fd_ < 0) {
        why_ = "not connected";
        return false;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ctx_ = ctx;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr) != 1) {
        why_ = "cannot load " + ca;
        return false;
    }
    if (!cert.empty() && (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
                          SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)) {
        why_ = "cannot load " + cert;
        return false;
    }
    SSL* ssl = SSL_new(ctx);
    ssl_ = ssl;
    SSL_set_fd(ssl, fd_);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    in6_addr ip{};
    if (::inet_pton(AF_INET, name.c_str(), &ip) == 1 ||
        ::inet_pton(AF_INET6, name.c_str(), &ip) == 1) {
        X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
        X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
        SSL_set_tlsext_host_name(ssl, name.c_str());
    }
    if (SSL_connect(ssl) != 1) {
        const long v = SSL_get_verify_result(ssl);
        char text[256] = "";
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        why_ = std::string(text) +
               (v != X509_V_OK ? std::string(" (") + X509_verify_cert_error_string(v) + ")" : "");
        return false;
    }
    return true;
}

std::string TlsClient::PeerSubject() const {
    if (ssl_ == nullptr) return "";
    X509* cert = SSL_get1_peer_certificate(static_cast<SSL*>(ssl_));
    if (cert == nullptr) return "";
    char name[256] = "";
    X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
    X509_free(cert);
    return name;
}

bool TlsClient::Send(const std::string& bytes) {
    if (ssl_ == nullptr) return false;
    return SSL_write(static_cast<SSL*>(ssl_), bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
}

std::string TlsClient::ReadUntil(const std::string& until) {
    std::string got;
    if (ssl_ == nullptr) return got;
    char buf[4096];
    while (got.find(until) == std::string::npos) {
        const int n = SSL_read(static_cast<SSL*>(ssl_), buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

std::string TlsClient::ReadAll() {
    std::string got;
    if (ssl_ == nullptr) return got;
    char buf[4096];
    for (;;) {
        const int n = SSL_read(static_cast<SSL*>(ssl_), buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

}  // namespace tls_test
