#include "exports/modbus/modbus_frame.h"

namespace jx3modbus {

namespace {

uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void Put16(std::vector<uint8_t>* out, uint16_t v) {
    out->push_back(static_cast<uint8_t>(v >> 8));
    out->push_back(static_cast<uint8_t>(v & 0xFF));
}

// The header of an answer whose PDU has `pdu_size` bytes.
void Header(const Request& r, std::size_t pdu_size, std::vector<uint8_t>* out) {
    Put16(out, r.transaction);
    Put16(out, 0);
    Put16(out, static_cast<uint16_t>(pdu_size + 1));
    out->push_back(r.unit);
}

Exception Fail(const Request& r, Exception e, std::vector<uint8_t>* out) {
    Header(r, 2, out);
    out->push_back(static_cast<uint8_t>(r.pdu[0] | 0x80));
    out->push_back(static_cast<uint8_t>(e));
    return e;
}

enum Function : uint8_t {
    kReadCoils = 0x01,
    kReadDiscreteInputs = 0x02,
    kReadHoldingRegisters = 0x03,
    kReadInputRegisters = 0x04,
};

}  // namespace

const char* ExceptionName(Exception e) {
    switch (e) {
        case Exception::None:
            return "none";
        case Exception::IllegalFunction:
            return "illegal function";
        case Exception::IllegalDataAddress:
            return "illegal data address";
        case Exception::IllegalDataValue:
            return "illegal data value";
        case Exception::ServerDeviceFailure:
            return "server device failure";
        case Exception::GatewayPathUnavailable:
            return "gateway path unavailable";
        case Exception::GatewayTargetFailed:
            return "gateway target device failed to respond";
    }
    return "?";
}

Parse ParseFrame(const uint8_t* data, std::size_t size, Request* request, std::size_t* used) {
    // The protocol id and length are judged as soon as they are in: a
    // stream that is not Modbus TCP is told at its first bytes.
    if (size >= 4 && Be16(data + 2) != 0) return Parse::Malformed;
    if (size < 6) return Parse::NeedMore;
    const std::size_t length = Be16(data + 4);
    // The unit id and at least a function code; at most the largest PDU.
    if (length < 2 || length > kMaxPdu + 1) return Parse::Malformed;
    if (size < 6 + length) return Parse::NeedMore;
    request->transaction = Be16(data);
    request->unit = data[6];
    request->pdu = data + kHeaderSize;
    request->pdu_size = length - 1;
    *used = 6 + length;
    return Parse::Frame;
}

Exception Answer(const Request& r, const UnitLookup& unit, std::time_t now,
                 std::vector<uint8_t>* out) {
    if (!unit.known) return Fail(r, Exception::GatewayPathUnavailable, out);
    const uint8_t function = r.pdu[0];
    if (function < kReadCoils || function > kReadInputRegisters)
        return Fail(r, Exception::IllegalFunction, out);  // every write among them
    const bool bits = function == kReadCoils || function == kReadDiscreteInputs;
    if (r.pdu_size != 5) return Fail(r, Exception::IllegalDataValue, out);
    const uint16_t address = Be16(r.pdu + 1);
    const uint16_t count = Be16(r.pdu + 3);
    if (count == 0 || count > (bits ? kMaxReadBits : kMaxReadRegisters))
        return Fail(r, Exception::IllegalDataValue, out);
    if (unit.image == nullptr) return Fail(r, Exception::GatewayTargetFailed, out);
    const UnitImage& img = *unit.image;
    const std::size_t size = function == kReadCoils            ? 0
                             : function == kReadDiscreteInputs ? img.discrete.size()
                             : function == kReadInputRegisters ? img.input.size()
                                                               : img.holding.size();
    if (std::size_t{address} + count > size) return Fail(r, Exception::IllegalDataAddress, out);

    if (bits) {
        const std::size_t bytes = (count + 7u) / 8u;
        Header(r, 2 + bytes, out);
        out->push_back(function);
        out->push_back(static_cast<uint8_t>(bytes));
        const std::size_t at = out->size();
        out->resize(at + bytes, 0);
        for (uint16_t i = 0; i < count; ++i)
            if (img.discrete[address + i] != 0)
                (*out)[at + i / 8u] = static_cast<uint8_t>((*out)[at + i / 8u] | 1u << (i % 8u));
        return Exception::None;
    }
    Header(r, 2 + 2u * count, out);
    out->push_back(function);
    out->push_back(static_cast<uint8_t>(2 * count));
    for (uint16_t i = 0; i < count; ++i) {
        const uint16_t a = static_cast<uint16_t>(address + i);
        Put16(out, function == kReadInputRegisters ? InputAt(img, a, now) : img.holding[a]);
    }
    return Exception::None;
}

}  // namespace jx3modbus
