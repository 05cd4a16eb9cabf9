#include "tls/server_tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace jx3tls {

namespace ssl = boost::asio::ssl;

namespace {

// OpenSSL's reason for the last failure, its queue emptied.
std::string OpenSslReason() {
    std::string reason;
    while (const unsigned long e = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        reason = text;  // the last is the most specific
    }
    return reason.empty() ? "not a usable PEM file" : reason;
}

// A file the service cannot read says so in the words of the system
// (a key readable only by root or the ssl-cert group, say), not in
// OpenSSL's.
void Readable(const std::string& what, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        throw TlsFileProblem(what == "key", "cannot read the TLS " + what + " " + path + ": " +
                                                std::strerror(errno));
    std::fclose(f);
}

std::string Summary(SSL_CTX* ctx) {
    X509* cert = SSL_CTX_get0_certificate(ctx);
    if (cert == nullptr) return "";
    std::string out;
    char name[256];
    X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
    out = name;
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return out;
    if (ASN1_TIME_print(bio, X509_get0_notAfter(cert)) == 1) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        if (n > 0) out += ", valid until " + std::string(data, static_cast<std::size_t>(n));
    }
    BIO_free(bio);
    return out;
}

std::shared_ptr<ssl::context> Load(const std::string& cert_file, const std::string& key_file,
                                   std::string* summary) {
    Readable("certificate", cert_file);
    Readable("key", key_file);
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    // TLS 1.2 and later: what every client in use speaks, and nothing
    // with known breaks.
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    // On the handle: OpenSSL's options are 64 bits, Asio's type is a long,
    // 32 bits on armhf.
    SSL_CTX_set_options(ctx->native_handle(), SSL_OP_ALL | SSL_OP_SINGLE_DH_USE |
                                                  SSL_OP_NO_RENEGOTIATION |
                                                  SSL_OP_CIPHER_SERVER_PREFERENCE);
    // No prompt on a terminal for a key's passphrase: a service has none,
    // so an encrypted key is refused.
    SSL_CTX_set_default_passwd_cb(ctx->native_handle(), [](char*, int, int, void*) { return 0; });
    ERR_clear_error();
    if (SSL_CTX_use_certificate_chain_file(ctx->native_handle(), cert_file.c_str()) != 1)
        throw TlsFileProblem(
            false, "cannot use the TLS certificate " + cert_file + ": " + OpenSslReason());
    if (SSL_CTX_use_PrivateKey_file(ctx->native_handle(), key_file.c_str(), SSL_FILETYPE_PEM) !=
        1) {
        // Half a renewal (a new certificate beside the old key) is the
        // usual cause: said in words.
        if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
            ERR_clear_error();
            throw TlsFileProblem(true, "the TLS key " + key_file +
                                           " is not the key of the certificate " + cert_file);
        }
        throw TlsFileProblem(true, "cannot use the TLS key " + key_file + ": " + OpenSslReason());
    }
    if (SSL_CTX_check_private_key(ctx->native_handle()) != 1)
        throw TlsFileProblem(
            true, "the TLS key " + key_file + " is not the key of the certificate " + cert_file);
    *summary = Summary(ctx->native_handle());
    return ctx;
}

}  // namespace

ServerTls::ServerTls(std::string cert_file, std::string key_file)
    : cert_file_(std::move(cert_file)), key_file_(std::move(key_file)) {
    context_ = Load(cert_file_, key_file_, &summary_);
}

void ServerTls::Reload() {
    std::string summary;
    auto fresh = Load(cert_file_, key_file_, &summary);
    context_ = std::move(fresh);
    summary_ = std::move(summary);
}

void CheckPair(const std::string& cert_file, const std::string& key_file) {
    std::string summary;
    Load(cert_file, key_file, &summary);
}

std::string ProblemOf(const TlsFileProblem& e, const std::string& cert_option,
                      const std::string& key_option) {
    return (e.in_key ? key_option : cert_option) + ": " + e.what();
}

std::string PairProblem(const std::string& cert_file, const std::string& key_file,
                        const std::string& cert_option, const std::string& key_option) {
    if (cert_file.empty() == key_file.empty()) return "";
    return cert_file.empty() ? key_option + " needs " + cert_option
                             : cert_option + " needs " + key_option;
}

}  // namespace jx3tls
