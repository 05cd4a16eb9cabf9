// The page's files (web/assets/), compiled into the program: the page works
// with no network beyond the host and nothing to install beside it.
#pragma once

#include <string_view>

namespace jx3web {

struct Asset {
    const char* path;  // "/index.html", "/assets/app.js", ...
    const char* type;  // Content-Type
    std::string_view body;
};

// The asset served at `path`, or nullptr.
const Asset* FindAsset(std::string_view path);

}  // namespace jx3web
