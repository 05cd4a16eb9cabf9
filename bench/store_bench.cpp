// jx3-store-bench DB [NOW]: runs the host's retention over a database until
// nothing is due (NOW, seconds since the epoch, stands for the present;
// default: the clock), and says what it did and how long it took: the
// figure bench/store-cost puts beside the sqlite3 shell's.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>

#include "driver/jx3_50m_data.h"
#include "model/jx3_50m_readings.h"
#include "store/store.h"
#include "store/store_retention.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s DB [NOW]\n", argv[0]);
        return 2;
    }
    try {
        const int64_t now = argc == 3 ? std::strtoll(argv[2], nullptr, 10)
                                      : static_cast<int64_t>(std::time(nullptr));
        jx3store::Store store(argv[1]);
        jx3store::Retention retention(
            store, jx3store::RetentionConfig{}, [](const std::vector<unsigned char>& rec) {
                return rec.size() == sizeof(JX3_50M_Data_t)
                           ? jx3model::Decode(rec.data(), nullptr, jx3model::LowLevels{}).status
                           : std::string("-");
            });
        const auto start = std::chrono::steady_clock::now();
        int64_t batches = 0;
        int64_t deleted = 0;
        int64_t kept = 0;
        double longest = 0.0;
        for (;;) {
            const auto t0 = std::chrono::steady_clock::now();
            const jx3store::RetentionBatch b = retention.RunBatch(now);
            const double took =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (b.kind == jx3store::RetentionBatch::Kind::None) break;
            ++batches;
            deleted += b.deleted;
            kept += b.kept;
            if (took > longest) longest = took;
        }
        const double total =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%lld batches, %lld rows deleted, %lld kept, %.3f s, longest batch %.1f ms\n",
                    static_cast<long long>(batches), static_cast<long long>(deleted),
                    static_cast<long long>(kept), total, longest * 1000.0);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
