#include "exports/snmp/agentx_session.h"

#include <boost/asio/write.hpp>

#include "common/log.h"

namespace jx3snmp {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

// While the master stays away, one line per this much time, not one per try.
constexpr std::chrono::seconds kQuietLog{60};
// The Open PDU's timeout: a host loop busy with a long database commit
// still answers within it.
constexpr uint8_t kSessionTimeout = 5;
// The most one read takes, not the largest packet: a longer one is put together in in_ over
// several reads.
constexpr std::size_t kReadChunk = 64 * 1024;

std::string ErrorName(uint16_t e) {
    switch (e) {
        case kOpenFailed:
            return "openFailed";
        case kNotOpen:
            return "notOpen";
        case kUnsupportedContext:
            return "unsupportedContext";
        case kDuplicateRegistration:
            return "duplicateRegistration";
        case kRequestDenied:
            return "requestDenied";
        case kParseError:
            return "parseError";
        case kProcessingError:
            return "processingError";
        default:
            return "error " + std::to_string(e);
    }
}

std::string ContextName(const Context& c) {
    return c ? "context \"" + *c + "\"" : std::string("the default context");
}

}  // namespace

// The delay is taken from config_ because the parameter has been moved from by then, so config_
// has to be initialised before delay_.
AgentxSession::AgentxSession(asio::io_context& io, SessionConfig config)
    : config_(std::move(config)),
      socket_(io),
      retry_(io),
      ping_(io),
      delay_(config_.first_retry),
      chunk_(kReadChunk) {}

AgentxSession::~AgentxSession() {
    boost::system::error_code ignored;
    socket_.close(ignored);
}

// Idle also covers the wait between two tries. A call then connects at once, and the new
// generation makes the pending retry handler stale. After Stop this does nothing.
void AgentxSession::Start() {
    if (state_ != State::Idle) return;
    Connect();
}

void AgentxSession::Stop() {
    if (state_ == State::Stopped) return;
    // With no write in flight the queue is empty too, so the Close cannot land in the middle of
    // another packet. Non-blocking mode keeps write_some from holding up the caller.
    if ((state_ == State::Ready || state_ == State::Registering) && !writing_) {
        // Best effort, and only between packets: a Close that does not fit
        // the kernel's buffer is simply not sent.
        Pdu close;
        close.type = PduType::Close;
        close.session_id = session_id_;
        close.packet_id = NextPacketId();
        close.reason = kReasonShutdown;
        const std::vector<unsigned char> bytes = Encode(close);
        boost::system::error_code ignored;
        socket_.non_blocking(true, ignored);
        socket_.write_some(asio::buffer(bytes), ignored);
    }
    // Set before Disconnect so that handlers still to come see Stopped and return. The retry timer
    // is cancelled here because Disconnect leaves it alone.
    state_ = State::Stopped;
    retry_.cancel();
    Disconnect();
}

// Carries the last uptime the master reported forward by the time since then, in hundredths of a
// second: 1234 ms add 123. The 32-bit sum wraps around. It is 0 until a first Response has come,
// and a lost connection does not reset it.
uint32_t AgentxSession::MasterUptime() const {
    if (!have_uptime_) return 0;
    const auto since =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - master_uptime_at_);
    return master_uptime_ + static_cast<uint32_t>(static_cast<uint64_t>(since.count()) / 10);
}

void AgentxSession::Connect() {
    state_ = State::Connecting;
    const uint64_t gen = ++generation_;
    socket_.async_connect(local::endpoint(config_.socket_path),
                          [this, gen](const boost::system::error_code& ec) {
                              if (gen != generation_ || state_ == State::Stopped) return;
                              OnConnected(ec);
                          });
}

void AgentxSession::OnConnected(const boost::system::error_code& ec) {
    if (ec) {
        Lost("cannot connect: " + ec.message());
        return;
    }
    // HandleResponse accepts the answer to the Open only in this state and with the id kept in
    // open_id_, so both are set before anything is sent.
    state_ = State::Opening;
    Pdu open;
    open.type = PduType::Open;
    open.packet_id = open_id_ = NextPacketId();
    open.timeout = kSessionTimeout;
    open.descr = config_.description;
    Send(open);
    Read();
}

// Reads share chunk_, so only one may be pending. The next is started by OnRead once it has copied
// the bytes out.
void AgentxSession::Read() {
    const uint64_t gen = generation_;
    socket_.async_read_some(asio::buffer(chunk_),
                            [this, gen](const boost::system::error_code& ec, std::size_t n) {
                                if (gen != generation_ || state_ == State::Stopped) return;
                                OnRead(ec, n);
                            });
}

void AgentxSession::OnRead(const boost::system::error_code& ec, std::size_t n) {
    if (ec) {
        Lost(ec == asio::error::eof ? std::string("the master closed the connection")
                                    : "read failed: " + ec.message());
        return;
    }
    in_.insert(in_.end(), chunk_.begin(), chunk_.begin() + static_cast<std::ptrdiff_t>(n));
    std::size_t used = 0;
    const uint64_t gen = generation_;
    // One read may hold several packets or a part of one. With 50 bytes holding a packet of 28 and
    // the start of another, used becomes 28 and 22 bytes stay in in_ for the next read.
    while (gen == generation_) {
        Decoded d = Decode(in_.data() + used, in_.size() - used);
        if (d.status == DecodeStatus::NeedMore) break;
        if (d.status == DecodeStatus::Fatal) {
            Lost("the master sent what is not AgentX (" + d.error + ")");
            return;
        }
        used += d.size;
        if (d.status == DecodeStatus::Ok) {
            Handle(d.pdu);
        } else if (d.pdu.type != PduType::Response) {
            // A request we cannot read still gets its answer, so the
            // master does not wait out its timeout on it.
            JX3_LOG_WARN("snmp: a request from the master is not taken: " << d.error);
            Answer(d.pdu, {}, d.status == DecodeStatus::Malformed ? kParseError : kProcessingError);
        }
    }
    // Handling a packet can end in Lost or Stop, which clear in_. Erasing used bytes from it would
    // then run past its end, and a read must not be started on the closed socket.
    if (gen != generation_) return;
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(used));
    Read();
}

void AgentxSession::Handle(const Pdu& pdu) {
    switch (pdu.type) {
        case PduType::Response:
            HandleResponse(pdu);
            return;
        case PduType::Get:
        case PduType::GetNext:
        case PduType::GetBulk: {
            const MibView* view = config_.view ? config_.view(pdu.context) : nullptr;
            if (view == nullptr) {
                Answer(pdu, {}, kGenErr, 1);
                return;
            }
            if (pdu.type == PduType::Get)
                Answer(pdu, AnswerGet(*view, pdu.ranges, config_.is_instance));
            else if (pdu.type == PduType::GetNext)
                Answer(pdu, AnswerGetNext(*view, pdu.ranges));
            else
                Answer(pdu,
                       AnswerGetBulk(*view, pdu.ranges, pdu.non_repeaters, pdu.max_repetitions));
            return;
        }
        case PduType::TestSet:
        case PduType::CommitSet:
        case PduType::UndoSet:
        case PduType::CleanupSet:
            HandleSet(pdu);
            return;
        case PduType::Ping:
            Answer(pdu, {});
            return;
        case PduType::Close:
            Lost("the master closed the session (reason " + std::to_string(pdu.reason) + ")");
            return;
        default:
            Answer(pdu, {}, kProcessingError);
            return;
    }
}

void AgentxSession::HandleSet(const Pdu& pdu) {
    const bool current = set_transaction_ && *set_transaction_ == pdu.transaction_id;
    switch (pdu.type) {
        case PduType::TestSet: {
            // A new set while one was not cleaned up: the master gave that
            // one up.
            EndSet();
            if (config_.sets == nullptr) {
                Answer(pdu, {}, kNotWritable, pdu.varbinds.empty() ? 0 : 1);
                return;
            }
            const auto [error, index] = config_.sets->TestSet(pdu.context, pdu.varbinds);
            set_transaction_ = pdu.transaction_id;
            Answer(pdu, {}, error, index);
            return;
        }
        case PduType::CommitSet: {
            if (!current || config_.sets == nullptr) {
                Answer(pdu, {}, kCommitFailed, 0);
                return;
            }
            const auto [error, index] = config_.sets->CommitSet();
            Answer(pdu, {}, error, index);
            return;
        }
        case PduType::UndoSet: {
            if (!current || config_.sets == nullptr) {
                Answer(pdu, {}, kUndoFailed, 0);
                return;
            }
            const auto [error, index] = config_.sets->UndoSet();
            Answer(pdu, {}, error, index);
            return;
        }
        case PduType::CleanupSet:
            // No answer is expected.
            if (current) EndSet();
            return;
        default:
            return;
    }
}

void AgentxSession::EndSet() {
    if (!set_transaction_) return;
    set_transaction_.reset();
    if (config_.sets != nullptr) config_.sets->CleanupSet();
}

void AgentxSession::HandleResponse(const Pdu& pdu) {
    // Responses refresh the uptime whatever they answer, which is why this comes before the packet
    // is matched to a Ping, the Open or a registration.
    master_uptime_ = pdu.sys_uptime;
    master_uptime_at_ = Clock::now();
    have_uptime_ = true;
    if (ping_id_ != 0 && pdu.packet_id == ping_id_) {
        ping_id_ = 0;
        return;
    }
    if (state_ == State::Opening && pdu.packet_id == open_id_) {
        if (pdu.error != kNoError) {
            Lost("the master refused the session: " + ErrorName(pdu.error));
            return;
        }
        session_id_ = pdu.session_id;
        state_ = State::Registering;
        registering_.clear();
        // Each registration is noted under its packet id, since the answers are matched by id. The
        // session becomes Ready when the last of them has been answered.
        for (const Context& c : config_.contexts) {
            Pdu reg;
            reg.type = PduType::Register;
            reg.session_id = session_id_;
            reg.packet_id = NextPacketId();
            reg.context = c;
            reg.timeout = 0;
            reg.subtree = config_.subtree;
            registering_[reg.packet_id] = c;
            Send(reg);
        }
        return;
    }
    const auto it = registering_.find(pdu.packet_id);
    // Answers to notifications come through here, as their ids are not kept; only an error among
    // them is logged.
    if (it == registering_.end()) {
        if (pdu.error != kNoError)
            JX3_LOG_WARN("snmp: the master answered packet " << pdu.packet_id << " with "
                                                             << ErrorName(pdu.error));
        return;
    }
    // A refused context is logged and then counted as answered, so it does not keep the others
    // from reaching Ready.
    if (pdu.error != kNoError)
        JX3_LOG_WARN("snmp: the master refused the registration of "
                     << OidText(config_.subtree) << " in " << ContextName(it->second) << ": "
                     << ErrorName(pdu.error));
    registering_.erase(it);
    if (state_ == State::Registering && registering_.empty()) {
        state_ = State::Ready;
        if (attempts_ > 0)
            JX3_LOG("snmp: registered with the master at " << config_.socket_path << " after "
                                                           << attempts_ << " failed attempt"
                                                           << (attempts_ == 1 ? "" : "s"));
        else
            JX3_LOG("snmp: registered with the master at " << config_.socket_path);
        attempts_ = 0;
        last_error_.clear();
        delay_ = config_.first_retry;
        SchedulePing();
        // Called last, when state_ is already Ready, so that a Notify made from inside it is
        // accepted.
        if (config_.on_ready) config_.on_ready();
    }
}

// The three ids are copied from the request, because the master finds the request an answer
// belongs to by them.
void AgentxSession::Answer(const Pdu& request, std::vector<VarBind> binds, uint16_t error,
                           uint16_t index) {
    Pdu r;
    r.type = PduType::Response;
    r.session_id = request.session_id;
    r.transaction_id = request.transaction_id;
    r.packet_id = request.packet_id;
    r.error = error;
    r.index = index;
    r.varbinds = std::move(binds);
    Send(r);
}

// True means the packet was queued, not that the master has it. The state is tested again after
// Send, which may have dropped the connection over a full queue.
bool AgentxSession::Notify(const Context& context, std::vector<VarBind> binds) {
    if (state_ != State::Ready) return false;
    Pdu n;
    n.type = PduType::Notify;
    n.session_id = session_id_;
    n.packet_id = NextPacketId();
    n.context = context;
    n.varbinds = std::move(binds);
    Send(n);
    return state_ == State::Ready;
}

// Queues a packet and starts writing if nothing is under way. queued_ includes the packet being
// written, so a master that stops reading brings it to the limit. Lost may run inside this call,
// so callers that go on must look at the state again.
void AgentxSession::Send(const Pdu& pdu) {
    std::vector<unsigned char> bytes = Encode(pdu);
    if (queued_ + bytes.size() > kMaxQueued) {
        Lost("the master does not read what is sent to it");
        return;
    }
    queued_ += bytes.size();
    out_.push_back(std::move(bytes));
    Write();
}

void AgentxSession::Write() {
    if (writing_ || out_.empty()) return;
    writing_ = true;
    const uint64_t gen = generation_;
    // The buffer only refers to the bytes, so the packet stays at the front of out_ until its
    // handler has run. The handler tests the generation before it pops, as Disconnect has by then
    // emptied the queue and reset writing_.
    asio::async_write(socket_, asio::buffer(out_.front()),
                      [this, gen](const boost::system::error_code& ec, std::size_t) {
                          if (gen != generation_ || state_ == State::Stopped) return;
                          writing_ = false;
                          queued_ -= out_.front().size();
                          out_.pop_front();
                          if (ec) {
                              Lost("write failed: " + ec.message());
                              return;
                          }
                          Write();
                      });
}

void AgentxSession::SchedulePing() {
    ping_.expires_after(config_.ping_every);
    const uint64_t gen = generation_;
    ping_.async_wait([this, gen](const boost::system::error_code& ec) {
        if (ec || gen != generation_ || state_ != State::Ready) return;
        // The interval doubles as the time allowed for an answer: with one of 30 s, a Ping sent at
        // 30 s has to be answered by 60 s.
        if (ping_id_ != 0) {
            Lost("the master did not answer a Ping");
            return;
        }
        Pdu ping;
        ping.type = PduType::Ping;
        ping.session_id = session_id_;
        ping.packet_id = ping_id_ = NextPacketId();
        Send(ping);
        if (state_ == State::Ready) SchedulePing();
    });
}

void AgentxSession::Disconnect() {
    ++generation_;
    EndSet();
    ping_.cancel();
    ping_id_ = 0;
    boost::system::error_code ignored;
    socket_.close(ignored);
    in_.clear();
    out_.clear();
    queued_ = 0;
    writing_ = false;
    registering_.clear();
    session_id_ = 0;
}

void AgentxSession::Lost(const std::string& why) {
    // A session still in Opening does not count as up, so a master that keeps refusing the Open is
    // retried at growing intervals.
    const bool was_up = state_ == State::Ready || state_ == State::Registering;
    Disconnect();
    if (state_ == State::Stopped) return;
    state_ = State::Idle;
    ++attempts_;
    const Clock::time_point now = Clock::now();
    if (was_up) {
        JX3_LOG_WARN("snmp: lost the master at " << config_.socket_path << ": " << why
                                                 << "; connecting again");
        delay_ = config_.first_retry;
        attempts_ = 0;
        last_logged_ = now;
    } else if (why != last_error_ || now - last_logged_ >= kQuietLog) {
        JX3_LOG_WARN("snmp: no master at " << config_.socket_path << ": " << why
                                           << "; trying again every "
                                           << (config_.max_retry.count() / 1000.0) << " s at most");
        last_logged_ = now;
    }
    last_error_ = why;
    retry_.expires_after(delay_);
    // Doubles up to the limit: from 1 s with a limit of 30 s the waits are 1, 2, 4, 8, 16, 30 and
    // then 30 again. Reaching Ready, or losing a session that was up, starts over from
    // first_retry.
    delay_ = std::min(delay_ * 2, config_.max_retry);
    const uint64_t gen = generation_;
    retry_.async_wait([this, gen](const boost::system::error_code& ec) {
        if (ec || gen != generation_ || state_ == State::Stopped) return;
        Connect();
    });
}

}  // namespace jx3snmp
