// A listener's TLS identity: its certificate chain and private key, PEM
// files read at the start and again on a reload. A reload that cannot use
// the files keeps the identity in use, so a renewal gone wrong never takes
// the listener down; connections keep the context they began with.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

namespace jx3tls {

class ServerTls {
  public:
    // Reads both files; throws std::runtime_error naming the file and why.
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

// Both given or neither: "" when sound, else what is wrong, naming the
// options as `cert_option` and `key_option`.
std::string PairProblem(const std::string& cert_file, const std::string& key_file,
                        const std::string& cert_option, const std::string& key_option);

}  // namespace jx3tls
