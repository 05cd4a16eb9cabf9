// The exports' reads of the database as the host makes them: on its own
// threads and connections, with the database's failures under the API's
// error, in the order the outbox must replay.
#include "engine/store_access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "driver/jx3_50m_data.h"
#include "store/store.h"
#include "tests/e2e/e2e_support.h"

namespace jx3engine {
namespace {

constexpr auto kWait = std::chrono::seconds(20);

std::vector<unsigned char> Record(unsigned char fill) {
    return std::vector<unsigned char>(sizeof(JX3_50M_Data_t), fill);
}

// Rows of two UPSes, interleaved as the host writes them; returns their
// seqs per UPS.
std::map<uint32_t, std::vector<int64_t>> WriteRows(jx3store::Store& store, int first, int count) {
    std::map<uint32_t, std::vector<int64_t>> seqs;
    for (int i = first; i < first + count; ++i)
        for (const uint32_t id : {7u, 9u}) {
            const std::vector<unsigned char> rec = Record(static_cast<unsigned char>(i));
            seqs[id].push_back(store.SaveHistory(id, "2027-01-03 10:00:00", 1800000000 + i,
                                                 rec.data(), rec.size()));
        }
    return seqs;
}

// What one read job saw: its rows' seqs, or the error it was given.
struct Seen {
    std::vector<int64_t> seqs;
    std::string error;
    bool api_error = false;
};

Seen ReadAll(HistoryReader& reader, HistoryRange range) {
    std::promise<Seen> done;
    reader.Read([&done, range](HistoryView& view) {
        Seen seen;
        try {
            view.Records(range, [&](const StoredRecord& r) { seen.seqs.push_back(r.seq); });
        } catch (const StoreReadError& e) {
            seen.api_error = true;
            seen.error = e.what();
        } catch (const std::exception& e) {
            seen.error = e.what();
        }
        done.set_value(seen);
    });
    auto f = done.get_future();
    EXPECT_EQ(f.wait_for(kWait), std::future_status::ready);
    return f.get();
}

TEST(StoreAccess, HistoryReadsFailUnderTheApiErrorAndTheReaderGoesOn) {
    e2e::TempDir dir;
    StoreAccess access(dir / "h.db");
    HistoryReader& reader = access.history();

    // Asked before the database is there (the page listens before the host
    // opens it): an error the export can catch, naming the file.
    const Seen missing = ReadAll(reader, {});
    EXPECT_TRUE(missing.api_error) << missing.error;
    EXPECT_NE(missing.error.find("h.db"), std::string::npos) << missing.error;

    // A job that lets a fault out costs only itself: both reader threads
    // still answer after more such jobs than there are threads.
    for (int i = 0; i < 4; ++i)
        reader.Read([](HistoryView&) -> void { throw std::runtime_error("a job's own fault"); });

    // Once the host has made the database, the same reader finds it.
    std::map<uint32_t, std::vector<int64_t>> seqs;
    {
        jx3store::Store store(dir / "h.db");
        seqs = WriteRows(store, 0, 3);
    }
    HistoryRange of9;
    of9.data_id = 9;
    const Seen rows = ReadAll(reader, of9);
    EXPECT_TRUE(rows.error.empty()) << rows.error;
    EXPECT_EQ(rows.seqs, seqs[9]);

    // Not a database at all: the API's error again, not the store's.
    e2e::ExecSql(dir / "other.db", "CREATE TABLE t(x);");
    StoreAccess other(dir / "other.db");
    const Seen bad = ReadAll(other.history(), {});
    EXPECT_TRUE(bad.api_error) << bad.error;
}

TEST(StoreAccess, OutboxReplaysEachUpsOldestFirstFromItsMark) {
    e2e::TempDir dir;
    jx3store::Store store(dir / "h.db");
    const auto before = WriteRows(store, 0, 2);
    std::map<uint32_t, std::vector<int64_t>> after;
    {
        StoreAccess access(dir / "h.db");
        OutboxAccess& outbox = access.outbox();
        // History from before the export was set up is not sent.
        EXPECT_EQ(outbox.Mark(7), before.at(7).back());
        EXPECT_EQ(outbox.Mark(9), before.at(9).back());
        after = WriteRows(store, 2, 5);

        // Only the UPS's own rows, oldest first, a window at a time.
        std::vector<int64_t> replayed;
        int64_t from = outbox.Mark(7);
        for (;;) {
            const std::deque<OutboxRecord> window = outbox.After(7, from, 2);
            ASSERT_LE(window.size(), 2u);
            if (window.empty()) break;
            for (const OutboxRecord& r : window) {
                replayed.push_back(r.seq);
                EXPECT_EQ(r.record, Record(static_cast<unsigned char>(1 + replayed.size())));
            }
            from = window.back().seq;
        }
        EXPECT_EQ(replayed, after.at(7));

        // Marks posted one after the other: the last is what is kept.
        outbox.PostMarks({{7, after.at(7)[1]}, {9, after.at(9)[0]}});
        outbox.PostMarks({{7, after.at(7)[3]}, {9, after.at(9)[2]}});
        outbox.FlushMarks();
        // Posting again after a flush writes again.
        outbox.PostMarks({{7, after.at(7)[4]}, {9, after.at(9)[2]}});
        outbox.FlushMarks();
    }
    // A later start goes on from the marks written.
    StoreAccess again(dir / "h.db");
    EXPECT_EQ(again.outbox().Mark(7), after.at(7)[4]);
    EXPECT_EQ(again.outbox().Mark(9), after.at(9)[2]);
    const std::deque<OutboxRecord> rest = again.outbox().After(9, after.at(9)[2], 10);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].seq, after.at(9)[3]);
    EXPECT_EQ(rest[1].seq, after.at(9)[4]);
}

TEST(StoreAccess, AnOutboxWithoutTheHostsDatabaseIsRefusedUnderTheApiError) {
    e2e::TempDir dir;
    struct Case {
        const char* name;
        const char* sql;  // nullptr: no file
    };
    for (const Case& c : {Case{"none.db", nullptr}, Case{"foreign.db", "CREATE TABLE t(x);"}}) {
        if (c.sql != nullptr) e2e::ExecSql(dir / c.name, c.sql);
        StoreAccess access(dir / c.name);
        try {
            access.outbox().Mark(1);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const StoreReadError& e) {
            EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace jx3engine
