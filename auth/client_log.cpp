#include "auth/client_log.h"

#include <cstdio>

#include "common/log.h"

namespace jx3auth {

namespace {

// Kinds held at once: one per client address for failed logins, so a
// stranger with many addresses could otherwise grow the table. Past it,
// events share one kind.
constexpr std::size_t kMaxKinds = 256;

std::string SecondsText(ClientLog::Clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

}  // namespace

ClientLog::ClientLog(Clock::duration period, Sink sink) : period_(period), sink_(std::move(sink)) {
    if (!sink_) sink_ = [](const std::string& line) { JX3_LOG_NOTICE(line); };
}

void ClientLog::Note(const std::string& key, const std::string& line, const std::string& summary,
                     Clock::time_point now) {
    auto it = kinds_.find(key);
    if (it == kinds_.end() && kinds_.size() >= kMaxKinds) {
        it = kinds_.find("");
        if (it == kinds_.end()) {
            // One line says that the rest are summed up together.
            sink_(line + " (and more kinds of client events: counted together from now)");
            kinds_[""] = Kind{now, 0, "client events of other kinds or addresses"};
            return;
        }
    }
    if (it == kinds_.end()) {
        sink_(line);
        kinds_[key] = Kind{now, 0, summary};
        return;
    }
    ++it->second.held;
}

void ClientLog::Summarise(Kind& k, Clock::time_point now) {
    sink_(k.summary + ": " + std::to_string(k.held) + " more in the last " +
          SecondsText(now - k.since));
    k.held = 0;
}

std::optional<ClientLog::Clock::time_point> ClientLog::Flush(Clock::time_point now) {
    std::optional<Clock::time_point> next;
    for (auto it = kinds_.begin(); it != kinds_.end();) {
        Kind& k = it->second;
        if (now - k.since >= period_) {
            if (k.held == 0) {
                it = kinds_.erase(it);  // a quiet period: the next event is written at once
                continue;
            }
            Summarise(k, now);
            k.since = now;
        }
        const Clock::time_point due = k.since + period_;
        if (!next || due < *next) next = due;
        ++it;
    }
    return next;
}

void ClientLog::FlushAll(Clock::time_point now) {
    for (auto& [key, k] : kinds_)
        if (k.held > 0) Summarise(k, now);
    kinds_.clear();
}

std::string Printable(std::string_view text, std::size_t max) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == max) {
            out += "...";
            break;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace jx3auth
