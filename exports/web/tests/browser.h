// Debian's Chromium, headless, driven over the DevTools protocol on a pipe
// (--remote-debugging-pipe: JSON messages ended by a zero byte on file
// descriptors 3 and 4), so a test reads the page's live DOM as a person's
// browser holds it.
#pragma once

#include <json/value.h>
#include <sys/types.h>

#include <string>

namespace webtest {

// The browser Debian's chromium package installs.
constexpr const char* kChromium = "/usr/bin/chromium";

class Browser {
  public:
    // A fresh profile in `profile_dir` (made if missing); the window size is
    // the page's viewport. Throws std::runtime_error when it cannot start.
    Browser(const std::string& profile_dir, int width, int height);
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    void Navigate(const std::string& url);
    // The value of a JavaScript expression in the page (returned by value);
    // a thrown exception becomes std::runtime_error.
    Json::Value Eval(const std::string& expression);
    // Polls the expression until it is true; whether it was within the time.
    bool WaitFor(const std::string& expression, double timeout_s);
    // The viewport as PNG bytes.
    std::string Screenshot();
    // The browser's standard error so far (for a failure's message).
    std::string Log() const;

  private:
    void Stop();
    Json::Value Call(const std::string& method, const Json::Value& params, bool in_page);

    pid_t pid_ = -1;
    int to_ = -1;    // our end of its descriptor 3
    int from_ = -1;  // our end of its descriptor 4
    std::string buf_;
    int next_id_ = 1;
    std::string session_;
    std::string log_path_;
};

}  // namespace webtest
