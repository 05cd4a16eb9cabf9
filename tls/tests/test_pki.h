// A test's own certificate authority, made with the openssl program, and
// a small blocking TLS client on OpenSSL: what the listeners' TLS tests
// need from the outside, and nothing of the code under test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tls_test {

struct Pki {
    std::string ca;           // the authority's certificate
    std::string server_cert;  // for localhost, 127.0.0.1 and ::1
    std::string server_key;
    std::string client_cert;  // CN jx3-host, for a broker asking for one
    std::string client_key;
    std::string other_cert;  // another pair of the same authority, for a renewal
    std::string other_key;
    std::string stranger_ca;    // an authority that signed none of them
    std::string stranger_cert;  // self-signed, for localhost
    std::string stranger_key;
};

// Makes them all in `dir`; throws std::runtime_error with openssl's output
// when it fails.
Pki MakePki(const std::string& dir);

// A connection to 127.0.0.1:`port`; each call waits at most `timeout_s`.
// From the loopback address `from` ("127.0.3.1") when given: a client of
// its own for a server that tells its clients apart by address.
class TlsClient {
  public:
    explicit TlsClient(uint16_t port, double timeout_s = 10, const char* from = nullptr);
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    // In the clear, before any handshake: sends `line`, returns the line
    // answered (without its '\n'); nullopt when none comes.
    std::optional<std::string> PlainLine(const std::string& line);
    // Sends raw bytes in the clear.
    bool SendPlain(const std::string& bytes);
    // The handshake, verifying the server's certificate against `ca` for
    // `name` (a host name or an address); with `cert`/`key` as the client's
    // own. False, with why(), when it fails.
    bool Handshake(const std::string& ca, const std::string& name, const std::string& cert = "",
                   const std::string& key = "");
    const std::string& why() const { return why_; }
    // The server certificate's subject, once shaken hands.
    std::string PeerSubject() const;
    bool Send(const std::string& bytes);
    // What comes until `until` has been read (everything received so far
    // returned), the peer closes, or the time passes.
    std::string ReadUntil(const std::string& until);
    // Everything until the peer closes or the time passes.
    std::string ReadAll();

  private:
    int fd_ = -1;
    void* ctx_ = nullptr;  // SSL_CTX
    void* ssl_ = nullptr;  // SSL
    std::string why_;
};

}  // namespace tls_test
