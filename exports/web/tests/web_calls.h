// What the page's API tests share: a user's password hash for the
// settings, and one request on a connection of its own with what came back.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace web_calls {

// A crypt(3) SHA-512 hash of `password`, as the settings keep one.
std::string HashOf(const std::string& password);

struct Answer {
    int status = 0;  // 0: no answer came
    std::string body;
    Json::Value json;  // the body, when it is JSON
    std::string set_cookie;
};

// `method` `target` to 127.0.0.1:port with the head's `fields` as given
// ("Name: value") and `body` (its length added for a POST).
Answer Send(uint16_t port, const std::string& method, const std::string& target,
            const std::vector<std::string>& fields, const std::string& body = "",
            double wait_s = 20.0);

}  // namespace web_calls
