// A listener's TLS identity: its certificate chain and private key, PEM
// files read at the start and again on a reload. A reload that cannot use
// the files keeps the identity in use, so a renewal gone wrong never takes
// the listener down; connections keep the context they began with.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <stdexcept>
#include <string>

namespace jx3tls {

// What is wrong with one of the two files; `in_key`: the key's (or the
// key is not the certificate's), else the certificate's.
struct TlsFileProblem : std::runtime_error {
    TlsFileProblem(bool key, const std::string& what) : std::runtime_error(what), in_key(key) {}
    bool in_key;
};

class ServerTls {
  public:
    // Reads both files; throws TlsFileProblem naming the file and why.
    ServerTls(std::string cert_file, std::string key_file);

    // What a new connection takes.
    std::shared_ptr<boost::asio::ssl::context> context() const { return context_; }
    // Reads the files again; throws as the constructor, keeping the context
    // in use.
    void Reload();

    const std::string& cert_file() const { return cert_file_; }
    const std::string& key_file() const { return key_file_; }
    // The certificate's subject and end of validity, for the log.
    const std::string& summary() const { return summary_; }

  private:
    std::string cert_file_;
    std::string key_file_;
    std::shared_ptr<boost::asio::ssl::context> context_;
    std::string summary_;
};

// Whether the two files make a certificate and its key, as ServerTls
// reads them (a client's certificate too); throws as ServerTls.
void CheckPair(const std::string& cert_file, const std::string& key_file);

// "--cert-option: ..." or "--key-option: ..." before what `e` says, as the
// file it is about.
std::string ProblemOf(const TlsFileProblem& e, const std::string& cert_option,
                      const std::string& key_option);

// Both given or neither: "" when sound, else what is wrong, naming the
// options as `cert_option` and `key_option`.
std::string PairProblem(const std::string& cert_file, const std::string& key_file,
                        const std::string& cert_option, const std::string& key_option);

}  // namespace jx3tls
