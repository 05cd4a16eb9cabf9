// Modbus TCP's framing (the MBAP header) and the answers to the read
// functions, on buffers: the server hands them the bytes a client sent and
// writes what they make. Nothing here touches a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "exports/modbus/modbus_map.h"

namespace jx3modbus {

// MBAP: transaction id, protocol id (0), length (of what follows it: the
// unit id and the PDU), unit id. A PDU has at most 253 bytes.
inline constexpr std::size_t kHeaderSize = 7;
inline constexpr std::size_t kMaxPdu = 253;
inline constexpr std::size_t kMaxFrame = kHeaderSize + kMaxPdu;

// The protocol's limits of one read.
inline constexpr uint16_t kMaxReadBits = 2000;
inline constexpr uint16_t kMaxReadRegisters = 125;

enum class Exception : uint8_t {
    None = 0,
    IllegalFunction = 0x01,
    IllegalDataAddress = 0x02,
    IllegalDataValue = 0x03,
    ServerDeviceFailure = 0x04,
    GatewayPathUnavailable = 0x0A,
    GatewayTargetFailed = 0x0B,
};
const char* ExceptionName(Exception e);

enum class Parse : uint8_t {
    NeedMore,   // not a whole frame yet
    Frame,      // `request` and `used` set
    Malformed,  // no Modbus TCP: a protocol id not 0, a length out of bounds
};

struct Request {
    uint16_t transaction = 0;
    uint8_t unit = 0;
    const uint8_t* pdu = nullptr;  // into the parsed buffer; at least the function code
    std::size_t pdu_size = 0;
};

// The frame at the front of `data`.
Parse ParseFrame(const uint8_t* data, std::size_t size, Request* request, std::size_t* used);

// What a unit id reaches.
struct UnitLookup {
    bool known = false;                // a UPS's unit
    const UnitImage* image = nullptr;  // null: the host has no state of it yet
};

// Appends the answer to `request` (a whole frame) to `out`; returns the
// exception answered, None for data.
Exception Answer(const Request& request, const UnitLookup& unit, std::time_t now,
                 std::vector<uint8_t>* out);

}  // namespace jx3modbus
