// The server's listen addresses and its settings keys, apart from the
// options and the start: tests and tools use these without the host.
#include <optional>
#include <stdexcept>

#include "common/listen_address.h"
#include "exports/nut/nut_options.h"
#include "exports/nut/settings.h"

namespace jx3nut {

using tcp = boost::asio::ip::tcp;

tcp::endpoint ParseListen(const std::string& text) {
    std::string why;
    const std::optional<tcp::endpoint> at =
        jx3common::ParseListen(text, jx3common::ListenForm{kDefaultPort}, &why);
    if (!at) throw std::invalid_argument(why);
    return *at;
}

void ApplyNutSettings(const Json::Value& settings, const std::vector<std::string>& ups_names,
                      NutOptions& o) {
    o.endpoints.clear();
    for (const std::string& l : o.listen) {
        try {
            o.endpoints.push_back(ParseListen(l));
        } catch (const std::invalid_argument& e) {
            throw SettingsError("--nut-listen " + l + ": " + e.what());
        }
    }
    o.users = ReadUsers(settings, ups_names);
    const std::string pair =
        jx3tls::PairProblem(o.tls_cert, o.tls_key, "--nut-tls-cert", "--nut-tls-key");
    if (!pair.empty()) throw SettingsError(pair);
    o.tls.reset();
    if (o.tls_cert.empty() || o.endpoints.empty()) return;
    try {
        o.tls = std::make_shared<jx3tls::ServerTls>(o.tls_cert, o.tls_key);
    } catch (const jx3tls::TlsFileProblem& e) {
        throw SettingsError(jx3tls::ProblemOf(e, "--nut-tls-cert", "--nut-tls-key"));
    }
}

}  // namespace jx3nut
