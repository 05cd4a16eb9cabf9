// The subagent's session against a scripted master on a Unix socket: the
// opening and registrations, answers to each kind of request (a malformed
// one and one no subagent takes included), a new session once the master
// drops the connection, and again once it stops answering Pings.
#include "exports/snmp/agentx_session.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace jx3snmp {
namespace {

using Bytes = std::vector<unsigned char>;

// The master's side, blocking, every wait bounded.
class FakeMaster {
  public:
    // Binds and listens at once, so the subagent can connect as soon as this returns; the
    // connection waits in the backlog until Accept is called.
    explicit FakeMaster(const std::string& path) {
        listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // At most one byte less than the array is copied, and the structure was zeroed, so the
        // path stays terminated.
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 4) != 0)
            throw std::runtime_error("bind " + path);
    }
    ~FakeMaster() {
        if (conn_ >= 0) ::close(conn_);
        ::close(listen_);
    }
    // Takes the place of conn_ without closing what was there, so Drop has to come first when a
    // connection is open.
    void Accept() {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, 30000) != 1) throw std::runtime_error("no connection");
        conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    void Drop() {
        ::close(conn_);
        // Marks the connection as gone, so that the destructor does not close the same descriptor
        // number again.
        conn_ = -1;
    }
    void SendBytes(const Bytes& b) {
        // With MSG_NOSIGNAL a subagent that has hung up gives an error here instead of a SIGPIPE
        // that would end the whole test program. A partial send counts as a failure too.
        if (::send(conn_, b.data(), b.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(b.size()))
            throw std::runtime_error("send");
    }
    void Send(const Pdu& p) { SendBytes(Encode(p)); }
    Pdu Next() {
        for (;;) {
            // Decoding comes before waiting, because one recv may bring several packets: with two
            // Registers in one chunk, the second is already in buf_ and a poll for it could time
            // out.
            const Decoded d = Decode(buf_.data(), buf_.size());
            if (d.status == DecodeStatus::Ok) {
                buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(d.size));
                return d.pdu;
            }
            if (d.status != DecodeStatus::NeedMore)
                throw std::runtime_error("bad packet: " + d.error);
            pollfd p{conn_, POLLIN, 0};
            if (::poll(&p, 1, 30000) != 1) throw std::runtime_error("nothing from the subagent");
            unsigned char chunk[4096];
            const ssize_t n = ::recv(conn_, chunk, sizeof chunk, 0);
            // The script compares this very text in its second round to tell a closed connection
            // from a timeout, so the two must be changed together.
            if (n <= 0) throw std::runtime_error("the subagent closed");
            buf_.insert(buf_.end(), chunk, chunk + n);
        }
    }

  private:
    int listen_ = -1;
    int conn_ = -1;
    Bytes buf_;
};

// Copies the transaction and packet ids of the request, by which an answer is matched to it. The
// session id is passed in since an Open has none yet to copy. The fixed uptime of 5000 is what
// MasterUptime is checked against at the end.
Pdu Reply(const Pdu& to, uint32_t session, uint16_t error = kNoError) {
    Pdu r;
    r.type = PduType::Response;
    r.session_id = session;
    r.transaction_id = to.transaction_id;
    r.packet_id = to.packet_id;
    r.sys_uptime = 5000;
    r.error = error;
    return r;
}

TEST(AgentxSession, OpensRegistersAnswersAndComesBack) {
    // An array and not a pointer to a literal, because mkdtemp writes the real name over the X's.
    char templ[] = "/tmp/jx3-agentx-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    const std::string path = std::string(templ) + "/master";
    FakeMaster master(path);

    MibView view;
    view.Add({1, 3, 6, 1, 2, 1, 33, 1, 1, 5, 0}, Value::Text("jx3-1"));
    view.Finish();
    boost::asio::io_context io;
    std::atomic<int> ready{0};
    SessionConfig c;
    c.socket_path = path;
    c.subtree = {1, 3, 6, 1, 2, 1, 33};
    // The order matters to the script, which expects the default context to be registered first
    // and "b" second.
    c.contexts = {std::nullopt, std::string("b")};
    c.description = "test";
    // Short waits, so that three connections and a missed Ping fit well within the test's time
    // limit.
    c.first_retry = std::chrono::milliseconds(20);
    c.max_retry = std::chrono::milliseconds(100);
    c.ping_every = std::chrono::milliseconds(100);
    // A null view is how the configuration says that a context is not served. The pointer
    // otherwise leads to the local view, which is declared before the session and so outlives it.
    c.view = [&](const Context& ctx) -> const MibView* {
        return ctx && *ctx == "x" ? nullptr : &view;
    };
    c.is_instance = [](const Oid&) { return true; };
    c.on_ready = [&] { ++ready; };
    AgentxSession session(io, c);

    std::string failure;
    // The next answer of the subagent, Pings answered on the way.
    FakeMaster* m = &master;
    uint32_t session_now = 0;
    // With a Ping due every 100 ms one can arrive ahead of the expected answer. It is answered
    // with the session id of the current round, hence the capture of session_now by reference.
    auto answer = [m, &session_now] {
        for (;;) {
            const Pdu p = m->Next();
            if (p.type != PduType::Ping) return p;
            m->Send(Reply(p, session_now));
        }
    };
    // The master blocks, so it has a thread of its own while the main thread runs io. An exception
    // leaving that thread would end the program; it is caught at the bottom and its text kept in
    // failure.
    std::thread script([&] {
        try {
            // Rounds 1, 2 and 3 use session ids 41, 42 and 43. The first ends in a dropped
            // connection, the second in an unanswered Ping, and the third stays open for the
            // checks after the join.
            for (uint32_t round = 1; round <= 3; ++round) {
                master.Accept();
                const Pdu open = master.Next();
                if (open.type != PduType::Open || open.descr != "test")
                    throw std::runtime_error("no Open");
                session_now = 40 + round;
                master.Send(Reply(open, 40 + round));
                // "" stands for the default context, which a Register carries as no context at
                // all. Refusing that one as a duplicate must not keep the subagent from
                // registering "b" or from becoming ready.
                for (const char* want : {"", "b"}) {
                    const Pdu reg = master.Next();
                    if (reg.type != PduType::Register || reg.session_id != 40 + round ||
                        reg.subtree != c.subtree || reg.context.value_or("") != want)
                        throw std::runtime_error("no Register for context \"" + std::string(want) +
                                                 "\"");
                    // The master has the default context from another subagent already.
                    master.Send(
                        Reply(reg, 40 + round, *want == 0 ? kDuplicateRegistration : kNoError));
                }
                if (round == 3) break;
                if (round == 2) {
                    // Pings: the first answered, the second not; the subagent
                    // then gives this master up and connects again.
                    Pdu ping = master.Next();
                    if (ping.type != PduType::Ping || ping.session_id != 42)
                        throw std::runtime_error("no Ping");
                    master.Send(Reply(ping, 42));
                    // This Ping is left without a reply, which is what should make the subagent
                    // give up.
                    ping = master.Next();
                    if (ping.type != PduType::Ping) throw std::runtime_error("no second Ping");
                    // Packets sent before the subagent hangs up are read and ignored. A timeout or
                    // a bad packet is thrown on, so that a subagent that stays connected fails the
                    // test.
                    for (;;) {
                        Pdu more;
                        try {
                            more = master.Next();
                        } catch (const std::runtime_error& e) {
                            if (std::string(e.what()) == "the subagent closed") break;
                            throw;
                        }
                    }
                    master.Drop();
                    continue;
                }

                Pdu next;
                next.type = PduType::GetNext;
                next.session_id = 41;
                next.packet_id = 100;
                // Starts at the registered subtree itself, not included and without an end, so the
                // one name in the view is the next.
                next.ranges = {{{1, 3, 6, 1, 2, 1, 33}, false, {}}};
                master.Send(next);
                Pdu r = answer();
                if (r.packet_id != 100 || r.varbinds.size() != 1 ||
                    !(r.varbinds[0].value == Value::Text("jx3-1")))
                    throw std::runtime_error("GetNext answered wrong");

                Pdu bad = next;
                bad.packet_id = 101;
                Bytes b = Encode(bad);
                // With no context the payload begins with the start OID, whose third byte is
                // include. The length is unchanged, so the packet is still framed correctly and
                // the connection can go on after the error.
                b[kHeaderSize + 2] = 7;  // include neither 0 nor 1
                master.SendBytes(b);
                r = answer();
                if (r.packet_id != 101 || r.error != kParseError)
                    throw std::runtime_error("no parseError");

                Pdu set;
                set.type = PduType::TestSet;
                set.session_id = 41;
                set.packet_id = 102;
                set.varbinds = {{{1, 3, 6, 1, 2, 1, 33, 1, 1, 5, 0}, Value::Text("x")}};
                master.Send(set);
                r = answer();
                // The index counts varbinds from 1, so it points at the first and only one.
                if (r.packet_id != 102 || r.error != kNotWritable || r.index != 1)
                    throw std::runtime_error("TestSet not refused");

                Pdu other;
                // A type the decoder reports as unsupported. It must still be answered under its
                // own packet id, and the connection stays in use for the Get that follows.
                other.type = PduType::IndexAllocate;
                other.packet_id = 103;
                master.Send(other);
                r = answer();
                if (r.packet_id != 103 || r.error != kProcessingError)
                    throw std::runtime_error("IndexAllocate not refused");

                // A copy of the GetNext, so session id and range remain those of a good request
                // and the context is what causes the refusal.
                Pdu get = next;
                get.type = PduType::Get;
                get.packet_id = 104;
                get.context = "x";  // a context the subagent does not serve
                master.Send(get);
                r = answer();
                if (r.packet_id != 104 || r.error != kGenErr)
                    throw std::runtime_error("Get in x answered");
                master.Drop();  // the master restarts
            }
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    session.Start();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Short slices of io let the loop look at ready, failure and the deadline in between. A failed
    // script ends the wait early instead of using up the full minute.
    while (ready < 3 && failure.empty() && std::chrono::steady_clock::now() < end)
        io.run_for(std::chrono::milliseconds(20));
    // Joined before failure is compared, so that the script has finished writing it.
    script.join();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(ready, 3);
    // Nothing runs io after the loop, so this is the state the third round left behind; the
    // master's connection is still open, as its destructor has yet to run.
    EXPECT_TRUE(session.ready());
    // The master's sysUpTime, carried on from its last answer.
    EXPECT_GE(session.MasterUptime(), 5000u);
    // An empty list of varbinds is enough: the result is what is checked, true while the session
    // is up and false after Stop.
    EXPECT_TRUE(session.Notify(std::nullopt, {}));
    session.Stop();
    EXPECT_FALSE(session.ready());
    EXPECT_FALSE(session.Notify(std::nullopt, {}));
    ::unlink(path.c_str());
    ::rmdir(templ);
}

// The master's set in its steps: the handler hears TestSet with its
// context and varbinds and answers with its error and index; CommitSet and
// UndoSet reach it only for the set being tested, CleanupSet is answered
// by nothing, and a connection lost mid-set cleans it up.
TEST(AgentxSession, SetsReachTheHandlerStepByStep) {
    char templ[] = "/tmp/jx3-agentx-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    const std::string path = std::string(templ) + "/master";
    FakeMaster master(path);

    struct Recorder : SetHandler {
        std::vector<std::string> calls;
        std::pair<uint16_t, uint16_t> TestSet(const Context& c,
                                              const std::vector<VarBind>& binds) override {
            calls.push_back("test " + c.value_or("-") + " " + std::to_string(binds.size()));
            // A second varbind is refused, as a handler that checks each.
            return binds.size() > 1 ? std::pair<uint16_t, uint16_t>{kWrongValue, 2}
                                    : std::pair<uint16_t, uint16_t>{kNoError, 0};
        }
        std::pair<uint16_t, uint16_t> CommitSet() override {
            calls.push_back("commit");
            return {kNoError, 0};
        }
        std::pair<uint16_t, uint16_t> UndoSet() override {
            calls.push_back("undo");
            return {kUndoFailed, 0};
        }
        void CleanupSet() override { calls.push_back("cleanup"); }
    } handler;

    MibView view;
    view.Finish();
    boost::asio::io_context io;
    SessionConfig c;
    c.socket_path = path;
    c.subtree = {1, 3, 6, 1, 2, 1, 33};
    c.contexts = {std::nullopt};
    c.description = "test";
    c.first_retry = std::chrono::milliseconds(20);
    c.max_retry = std::chrono::milliseconds(100);
    c.ping_every = std::chrono::seconds(30);
    c.view = [&](const Context&) { return &view; };
    c.is_instance = [](const Oid&) { return true; };
    c.sets = &handler;
    std::atomic<int> ready{0};
    c.on_ready = [&] { ++ready; };
    AgentxSession session(io, c);

    const VarBind bind{{1, 3, 6, 1, 2, 1, 33, 1, 8, 5, 0}, Value::Integer(2)};
    auto set_pdu = [](PduType type, uint32_t transaction, uint32_t packet) {
        Pdu p;
        p.type = type;
        p.session_id = 7;
        p.transaction_id = transaction;
        p.packet_id = packet;
        return p;
    };
    std::string failure;
    // Each request and the error and index it must be answered with.
    struct Step {
        Pdu pdu;
        uint16_t error;
        uint16_t index;
    };
    std::vector<Step> steps;
    Pdu test = set_pdu(PduType::TestSet, 1, 10);
    test.context = "jx3-2";
    test.varbinds = {bind};
    steps.push_back({test, kNoError, 0});
    steps.push_back({set_pdu(PduType::CommitSet, 2, 11), kCommitFailed, 0});  // not this set's
    steps.push_back({set_pdu(PduType::CommitSet, 1, 12), kNoError, 0});
    steps.push_back({set_pdu(PduType::UndoSet, 1, 13), kUndoFailed, 0});
    steps.push_back({set_pdu(PduType::CleanupSet, 1, 14), 0, 0});             // no answer
    steps.push_back({set_pdu(PduType::CommitSet, 1, 15), kCommitFailed, 0});  // cleaned up
    Pdu two = set_pdu(PduType::TestSet, 3, 16);
    two.varbinds = {bind, bind};
    steps.push_back({two, kWrongValue, 2});
    Pdu last = set_pdu(PduType::TestSet, 4, 17);
    last.varbinds = {bind};
    steps.push_back({last, kNoError, 0});
    std::thread script([&] {
        try {
            master.Accept();
            const Pdu open = master.Next();
            master.Send(Reply(open, 7));
            const Pdu reg = master.Next();
            master.Send(Reply(reg, 7));
            for (const Step& s : steps) {
                master.Send(s.pdu);
                if (s.pdu.type == PduType::CleanupSet) continue;
                const Pdu r = master.Next();
                if (r.type != PduType::Response || r.packet_id != s.pdu.packet_id ||
                    r.transaction_id != s.pdu.transaction_id || r.error != s.error ||
                    r.index != s.index)
                    throw std::runtime_error("packet " + std::to_string(s.pdu.packet_id) +
                                             " answered " + std::to_string(r.packet_id) +
                                             " error " + std::to_string(r.error) + " index " +
                                             std::to_string(r.index));
            }
            master.Drop();  // mid-set: the set is cleaned up
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    session.Start();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (failure.empty() && std::chrono::steady_clock::now() < end &&
           (handler.calls.size() < 8 || ready < 1))
        io.run_for(std::chrono::milliseconds(20));
    script.join();
    session.Stop();
    EXPECT_EQ(failure, "");
    EXPECT_EQ(handler.calls,
              (std::vector<std::string>{"test jx3-2 1", "commit", "undo", "cleanup", "test - 2",
                                        "cleanup", "test - 1", "cleanup"}));
    ::unlink(path.c_str());
    ::rmdir(templ);
}

}  // namespace
}  // namespace jx3snmp
