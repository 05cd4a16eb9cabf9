// The AgentX protocol's packets (RFC 2741) as a subagent sends and receives
// them: one value type for every PDU, read from and written to the bytes of
// the stream socket to the master agent. Nothing here does input or output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace jx3snmp {

using Oid = std::vector<uint32_t>;

// "1.3.6.1.2.1.33" (no leading dot); "" for the null OID.
std::string OidText(const Oid& oid);
// True when `prefix` is `oid` or one of its ancestors.
bool OidStartsWith(const Oid& oid, const Oid& prefix);

enum class PduType : uint8_t {
    Open = 1,
    Close = 2,
    Register = 3,
    Unregister = 4,
    Get = 5,
    GetNext = 6,
    GetBulk = 7,
    TestSet = 8,
    CommitSet = 9,
    UndoSet = 10,
    CleanupSet = 11,
    Notify = 12,
    Ping = 13,
    IndexAllocate = 14,
    IndexDeallocate = 15,
    AddAgentCaps = 16,
    RemoveAgentCaps = 17,
    Response = 18,
};

// Header flags.
inline constexpr uint8_t kInstanceRegistration = 0x01;
inline constexpr uint8_t kNewIndex = 0x02;
inline constexpr uint8_t kAnyIndex = 0x04;
inline constexpr uint8_t kNonDefaultContext = 0x08;
inline constexpr uint8_t kNetworkByteOrder = 0x10;

// res.error values: the SNMP ones a subagent answers with, and AgentX's own.
enum ResponseError : uint16_t {
    kNoError = 0,
    kGenErr = 5,
    kNoAccess = 6,
    kWrongType = 7,
    kWrongLength = 8,
    kWrongValue = 10,
    kNoCreation = 11,
    kInconsistentValue = 12,
    kResourceUnavailable = 13,
    kCommitFailed = 14,
    kUndoFailed = 15,
    kNotWritable = 17,
    kOpenFailed = 256,
    kNotOpen = 257,
    kUnsupportedContext = 262,
    kDuplicateRegistration = 263,
    kUnknownRegistration = 264,
    kParseError = 266,
    kRequestDenied = 267,
    kProcessingError = 268,
};

// Close reasons.
enum CloseReason : uint8_t {
    kReasonOther = 1,
    kReasonParseError = 2,
    kReasonProtocolError = 3,
    kReasonTimeouts = 4,
    kReasonShutdown = 5,
    kReasonByManager = 6,
};

enum class ValueType : uint16_t {
    Integer = 2,
    OctetString = 4,
    Null = 5,
    ObjectIdentifier = 6,
    IpAddress = 64,
    Counter32 = 65,
    Gauge32 = 66,
    TimeTicks = 67,
    Opaque = 68,
    Counter64 = 70,
    NoSuchObject = 128,
    NoSuchInstance = 129,
    EndOfMibView = 130,
};

struct Value {
    ValueType type = ValueType::Null;
    // Integer (as int32), Counter32, Gauge32, TimeTicks (as uint32), Counter64.
    uint64_t number = 0;
    std::string octets;  // OctetString, IpAddress, Opaque
    Oid oid;             // ObjectIdentifier

    static Value Integer(int32_t v);
    static Value Gauge(uint32_t v);
    static Value Counter(uint32_t v);
    static Value Ticks(uint32_t v);
    static Value Text(std::string s);
    static Value Object(Oid o);
    static Value Exception(ValueType t);  // NoSuchObject, NoSuchInstance, EndOfMibView

    // The Integer's value as signed.
    int32_t AsInt() const;
    bool operator==(const Value& o) const {
        return type == o.type && number == o.number && octets == o.octets && oid == o.oid;
    }
};

struct VarBind {
    Oid name;
    Value value;
    bool operator==(const VarBind& o) const { return name == o.name && value == o.value; }
};

struct SearchRange {
    Oid start;
    bool include = false;  // the start itself is a candidate
    Oid end;               // empty: no end
    bool operator==(const SearchRange& o) const {
        return start == o.start && include == o.include && end == o.end;
    }
};

// One PDU. Members not used by its type stay at their defaults and are
// neither read nor written.
struct Pdu {
    PduType type = PduType::Response;
    uint8_t flags = 0;  // without kNonDefaultContext and the byte order: those follow the members
    uint32_t session_id = 0;
    uint32_t transaction_id = 0;
    uint32_t packet_id = 0;
    std::optional<std::string> context;  // for the types that may carry one

    // Open
    uint8_t timeout = 0;
    Oid id;
    std::string descr;
    // Close
    uint8_t reason = kReasonOther;
    // Register, Unregister
    uint8_t priority = 127;
    uint8_t range_subid = 0;
    Oid subtree;
    uint32_t upper_bound = 0;
    // Get, GetNext, GetBulk
    uint16_t non_repeaters = 0;
    uint16_t max_repetitions = 0;
    std::vector<SearchRange> ranges;
    // Response
    uint32_t sys_uptime = 0;
    uint16_t error = kNoError;
    uint16_t index = 0;
    // Response, Notify, TestSet
    std::vector<VarBind> varbinds;
};

inline constexpr std::size_t kHeaderSize = 20;
// The largest payload taken from the master: far beyond any request of a
// full SNMP message, small enough to bound what one peer may make us hold.
inline constexpr std::size_t kMaxPayload = 256 * 1024;
// An OID has at most this many sub-identifiers (RFC 2741, 5.1).
inline constexpr std::size_t kMaxSubids = 128;

enum class DecodeStatus : uint8_t {
    Ok,           // `pdu` holds the packet; `size` bytes were its own
    NeedMore,     // not the whole packet yet; `size`, when not 0, is the whole packet's length
    Malformed,    // the header was read (`pdu` has its ids and type), the payload is not valid
    Unsupported,  // a well-framed packet of a type a subagent does not take
    Fatal,        // no AgentX header, or a payload too long: the stream cannot be followed
};

struct Decoded {
    DecodeStatus status = DecodeStatus::NeedMore;
    std::size_t size = 0;
    Pdu pdu;
    std::string error;  // what was wrong, for a log line
};

// Reads the first packet of `data`.
Decoded Decode(const unsigned char* data, std::size_t len);
// The bytes of a packet, in network byte order.
std::vector<unsigned char> Encode(const Pdu& pdu);

// Whether a PDU of the type carries a context when kNonDefaultContext is set.
bool TakesContext(PduType type);

}  // namespace jx3snmp
