#include "exports/web/tests/web_calls.h"

#include <crypt.h>

#include <stdexcept>

#include "http/tests/http_client.h"
#include "tests/e2e/e2e_support.h"

namespace web_calls {

std::string HashOf(const std::string& password) {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$6$", 1000, nullptr, 0, setting, sizeof setting) == nullptr)
        throw std::runtime_error("crypt_gensalt_rn");
    crypt_data data{};
    return crypt_rn(password.c_str(), setting, &data, sizeof data);
}

Answer Send(uint16_t port, const std::string& method, const std::string& target,
            const std::vector<std::string>& fields, const std::string& body, double wait_s) {
    http_test::Conn c(port);
    std::string req = method + " " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n";
    for (const std::string& f : fields) req += f + "\r\n";
    if (method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    Answer a;
    if (!c.Send(req + "\r\n" + body)) return a;
    const auto raw = c.ReadResponse(wait_s);
    if (!raw) return a;
    const http_test::Response r = http_test::Parse(*raw);
    a.status = r.status;
    a.body = r.body;
    a.set_cookie = http_test::Header(r, "Set-Cookie");
    if (http_test::Header(r, "Content-Type") == "application/json") a.json = e2e::ParseJson(r.body);
    return a;
}

}  // namespace web_calls
