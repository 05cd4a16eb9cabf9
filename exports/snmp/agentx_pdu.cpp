/*
 * Turns AgentX packets from bytes into Pdu values and back. Decode checks the 20-byte header,
 * works out the whole packet's length and gives the payload to a Reader, first for the context and
 * then for the fields that ReadBody picks by PDU type. Encode sends the same layout through a
 * Writer and patches the payload length in at the end. Reading follows the byte order named in the
 * header's flags, while writing is in network order. The two directions must agree field for
 * field, so a layout change in one needs the same change in the other.
 */
#include "exports/snmp/agentx_pdu.h"

#include <algorithm>

namespace jx3snmp {

namespace {

// An OID that starts 1.3.6.1.x can leave these four numbers out and carry x in its prefix byte:
// 1.3.6.1.2.1.33 travels as prefix 2 followed by the sub-identifiers 1 and 33.
constexpr uint32_t kInternetPrefix[] = {1, 3, 6, 1};

// A cursor over borrowed bytes, which must outlive it. Reads check left_ before touching p_ and
// return false when the packet is too short, so calls can be chained. After a failure the outputs
// may be partly filled.
class Reader {
  public:
    Reader(const unsigned char* data, std::size_t len, bool network)
        : p_(data), left_(len), network_(network) {}

    bool U8(uint8_t* v) {
        if (left_ < 1) return Fail("short");
        *v = p_[0];
        Skip(1);
        return true;
    }
    bool U16(uint16_t* v) {
        if (left_ < 2) return Fail("short");
        *v = network_ ? static_cast<uint16_t>((p_[0] << 8) | p_[1])
                      : static_cast<uint16_t>((p_[1] << 8) | p_[0]);
        Skip(2);
        return true;
    }
    bool U32(uint32_t* v) {
        if (left_ < 4) return Fail("short");
        const uint32_t b0 = p_[0], b1 = p_[1], b2 = p_[2], b3 = p_[3];
        *v = network_ ? (b0 << 24) | (b1 << 16) | (b2 << 8) | b3
                      : (b3 << 24) | (b2 << 16) | (b1 << 8) | b0;
        Skip(4);
        return true;
    }
    bool U64(uint64_t* v) {
        uint32_t a = 0, b = 0;
        if (!U32(&a) || !U32(&b)) return false;
        // Eight bytes in the packet's byte order: the high word first only in network order.
        *v = network_ ? (uint64_t{a} << 32) | b : (uint64_t{b} << 32) | a;
        return true;
    }
    bool Octets(std::string* s) {
        uint32_t n = 0;
        if (!U32(&n)) return false;
        // The data is padded to a multiple of 4: n = 5 takes 8 bytes, n = 0 takes none. Both tests
        // below are needed, as padded catches missing padding and n catches a length whose
        // rounding up wrapped around where size_t has 32 bits.
        const std::size_t padded = (static_cast<std::size_t>(n) + 3) / 4 * 4;
        if (n > left_ || padded > left_) return Fail("octet string past the end");
        s->assign(reinterpret_cast<const char*>(p_), n);
        Skip(padded);
        return true;
    }
    bool ObjectId(Oid* oid, bool* include) {
        uint8_t n = 0, prefix = 0, inc = 0, reserved = 0;
        if (!U8(&n) || !U8(&prefix) || !U8(&inc) || !U8(&reserved)) return false;
        // This stops an oversized list before it is read. The check after the loop is for the five
        // numbers a prefix adds: n = 124 with a prefix makes 129 and is refused.
        if (n > kMaxSubids) return Fail("more than 128 sub-identifiers");
        if (inc > 1) return Fail("include is neither 0 nor 1");
        oid->clear();
        // Prefix 0 means nothing was left out, so n = 0 with prefix 0 gives the empty OID, which
        // SearchRange takes as no end.
        if (prefix != 0) {
            oid->assign(std::begin(kInternetPrefix), std::end(kInternetPrefix));
            oid->push_back(prefix);
        }
        for (uint8_t i = 0; i < n; ++i) {
            uint32_t sub = 0;
            if (!U32(&sub)) return false;
            oid->push_back(sub);
        }
        if (oid->size() > kMaxSubids) return Fail("more than 128 sub-identifiers");
        if (include != nullptr) *include = inc == 1;
        return true;
    }
    bool Bind(VarBind* vb) {
        uint16_t type = 0, reserved = 0;
        if (!U16(&type) || !U16(&reserved) || !ObjectId(&vb->name, nullptr)) return false;
        Value& v = vb->value;
        v = Value{};
        // The cast is unchecked; a number outside the enumeration matches no case and drops out of
        // the switch to the failure at the end.
        v.type = static_cast<ValueType>(type);
        switch (v.type) {
            case ValueType::Integer:
            case ValueType::Counter32:
            case ValueType::Gauge32:
            case ValueType::TimeTicks: {
                // The wire has 32 bits where v.number has 64. An Integer of -1 is held as
                // 4294967295 until AsInt turns it back.
                uint32_t n = 0;
                if (!U32(&n)) return false;
                v.number = n;
                return true;
            }
            case ValueType::Counter64:
                return U64(&v.number);
            case ValueType::OctetString:
            case ValueType::IpAddress:
            case ValueType::Opaque:
                return Octets(&v.octets);
            case ValueType::ObjectIdentifier:
                return ObjectId(&v.oid, nullptr);
            case ValueType::Null:
            case ValueType::NoSuchObject:
            case ValueType::NoSuchInstance:
            case ValueType::EndOfMibView:
                return true;
        }
        return Fail("unknown value type " + std::to_string(type));
    }

    std::size_t left() const { return left_; }
    const std::string& error() const { return error_; }
    bool Fail(const std::string& why) {
        // The first reason is kept, since it names the field that failed. Decode takes an empty
        // error to mean that no read failed, so a failing read has to come through here.
        if (error_.empty()) error_ = why;
        return false;
    }

  private:
    void Skip(std::size_t n) {
        p_ += n;
        left_ -= n;
    }
    const unsigned char* p_;
    std::size_t left_;
    bool network_;
    std::string error_;
};

// Appends in network byte order. Encode writes the header through it too, so a position in out_ is
// a position in the packet.
class Writer {
  public:
    void U8(uint8_t v) { out_.push_back(v); }
    void U16(uint16_t v) {
        out_.push_back(static_cast<unsigned char>(v >> 8));
        out_.push_back(static_cast<unsigned char>(v & 0xff));
    }
    void U32(uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out_.push_back(static_cast<unsigned char>((v >> shift) & 0xff));
    }
    void Octets(const std::string& s) {
        U32(static_cast<uint32_t>(s.size()));
        // Padding is counted from the start of the packet, not of the string. That works because
        // the fields ahead of a string end on a multiple of 4. Three letters are followed by one
        // zero byte, four by none.
        out_.insert(out_.end(), s.begin(), s.end());
        while (out_.size() % 4 != 0) out_.push_back(0);
    }
    // Written with the internet prefix when it fits, as masters do.
    void ObjectId(const Oid& oid, bool include) {
        // The count goes into a single byte and Reader refuses more than 128, so sub-identifiers
        // past that are left off.
        const std::size_t n = std::min(oid.size(), kMaxSubids);
        std::size_t first = 0;
        uint8_t prefix = 0;
        if (n >= 5 &&
            std::equal(std::begin(kInternetPrefix), std::end(kInternetPrefix), oid.begin()) &&
            oid[4] >= 1 && oid[4] <= 255) {
            prefix = static_cast<uint8_t>(oid[4]);
            first = 5;
        }
        U8(static_cast<uint8_t>(n - first));
        U8(prefix);
        U8(include ? 1 : 0);
        U8(0);
        for (std::size_t i = first; i < n; ++i) U32(oid[i]);
    }
    void Bind(const VarBind& vb) {
        U16(static_cast<uint16_t>(vb.value.type));
        U16(0);
        ObjectId(vb.name, false);
        const Value& v = vb.value;
        switch (v.type) {
            case ValueType::Integer:
            case ValueType::Counter32:
            case ValueType::Gauge32:
            case ValueType::TimeTicks:
                U32(static_cast<uint32_t>(v.number & 0xffffffffu));
                break;
            case ValueType::Counter64:
                U32(static_cast<uint32_t>(v.number >> 32));
                U32(static_cast<uint32_t>(v.number & 0xffffffffu));
                break;
            case ValueType::OctetString:
            case ValueType::IpAddress:
            case ValueType::Opaque:
                Octets(v.octets);
                break;
            case ValueType::ObjectIdentifier:
                ObjectId(v.oid, false);
                break;
            case ValueType::Null:
            case ValueType::NoSuchObject:
            case ValueType::NoSuchInstance:
            case ValueType::EndOfMibView:
                break;
        }
    }
    std::vector<unsigned char>& out() { return out_; }

  private:
    std::vector<unsigned char> out_;
};

bool KnownType(uint8_t t) {
    return t >= static_cast<uint8_t>(PduType::Open) && t <= static_cast<uint8_t>(PduType::Response);
}

// The packet carries no count of ranges, so they are read until the payload is used up. A
// successful turn takes at least two 4-byte OID headers, so the loop ends; an empty payload gives
// an empty list.
bool ReadRanges(Reader& r, std::vector<SearchRange>* ranges) {
    while (r.left() > 0) {
        SearchRange sr;
        // Read to stay in step with the bytes, then dropped: a SearchRange has an include for its
        // start alone.
        bool end_include = false;
        if (!r.ObjectId(&sr.start, &sr.include) || !r.ObjectId(&sr.end, &end_include)) return false;
        ranges->push_back(std::move(sr));
    }
    return true;
}

bool ReadBinds(Reader& r, std::vector<VarBind>* binds) {
    while (r.left() > 0) {
        VarBind vb;
        if (!r.Bind(&vb)) return false;
        binds->push_back(std::move(vb));
    }
    return true;
}

// Reads the fields that follow the context. False has two meanings, which Decode tells apart by
// the Reader's error: with one the bytes were bad (Malformed), without one the type has no layout
// here (Unsupported).
bool ReadBody(Reader& r, Pdu& p) {
    switch (p.type) {
        case PduType::Open: {
            uint8_t reserved[3];
            return r.U8(&p.timeout) && r.U8(&reserved[0]) && r.U8(&reserved[1]) &&
                   r.U8(&reserved[2]) && r.ObjectId(&p.id, nullptr) && r.Octets(&p.descr);
        }
        case PduType::Close: {
            uint8_t reserved[3];
            return r.U8(&p.reason) && r.U8(&reserved[0]) && r.U8(&reserved[1]) &&
                   r.U8(&reserved[2]);
        }
        case PduType::Register:
        case PduType::Unregister: {
            uint8_t reserved = 0;
            // Unregister has a reserved byte where Register has its timeout.
            if (!r.U8(&p.timeout) || !r.U8(&p.priority) || !r.U8(&p.range_subid) ||
                !r.U8(&reserved) || !r.ObjectId(&p.subtree, nullptr))
                return false;
            // The upper bound is in the packet only when range_subid is not 0. Encode writes it
            // under the same condition, and the two must stay alike.
            if (p.range_subid != 0 && !r.U32(&p.upper_bound)) return false;
            if (p.type == PduType::Unregister) p.timeout = 0;
            return true;
        }
        case PduType::Get:
        case PduType::GetNext:
            return ReadRanges(r, &p.ranges);
        case PduType::GetBulk:
            return r.U16(&p.non_repeaters) && r.U16(&p.max_repetitions) && ReadRanges(r, &p.ranges);
        case PduType::TestSet:
        case PduType::Notify:
            return ReadBinds(r, &p.varbinds);
        case PduType::Response:
            return r.U32(&p.sys_uptime) && r.U16(&p.error) && r.U16(&p.index) &&
                   ReadBinds(r, &p.varbinds);
        case PduType::CommitSet:
        case PduType::UndoSet:
        case PduType::CleanupSet:
        case PduType::Ping:
            return true;
        // Leaving without a call to Fail is what makes these types Unsupported instead of
        // Malformed.
        case PduType::IndexAllocate:
        case PduType::IndexDeallocate:
        case PduType::AddAgentCaps:
        case PduType::RemoveAgentCaps:
            break;
    }
    return false;
}

}  // namespace

std::string OidText(const Oid& oid) {
    std::string s;
    for (std::size_t i = 0; i < oid.size(); ++i) {
        if (i != 0) s += '.';
        s += std::to_string(oid[i]);
    }
    return s;
}

// The size test has to come first, because std::equal walks the whole prefix and would run past a
// shorter oid. An empty prefix matches every OID.
bool OidStartsWith(const Oid& oid, const Oid& prefix) {
    return oid.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), oid.begin());
}

Value Value::Integer(int32_t v) {
    Value x;
    x.type = ValueType::Integer;
    // Going through uint32_t keeps the upper half of number zero. A built -1 is then 4294967295,
    // just as Reader stores it, and operator== holds between built and decoded values.
    x.number = static_cast<uint32_t>(v);
    return x;
}
Value Value::Gauge(uint32_t v) {
    Value x;
    x.type = ValueType::Gauge32;
    x.number = v;
    return x;
}
Value Value::Counter(uint32_t v) {
    Value x;
    x.type = ValueType::Counter32;
    x.number = v;
    return x;
}
Value Value::Ticks(uint32_t v) {
    Value x;
    x.type = ValueType::TimeTicks;
    x.number = v;
    return x;
}
Value Value::Text(std::string s) {
    Value x;
    x.type = ValueType::OctetString;
    x.octets = std::move(s);
    return x;
}
Value Value::Object(Oid o) {
    Value x;
    x.type = ValueType::ObjectIdentifier;
    x.oid = std::move(o);
    return x;
}
Value Value::Exception(ValueType t) {
    Value x;
    x.type = t;
    return x;
}

// Maps the upper half of the 32-bit range to negative numbers without a cast that would not fit.
// For 4294967295, u - 0x80000000 is 2147483647; taking off 0x7fffffff and then 1 gives -1.
int32_t Value::AsInt() const {
    const auto u = static_cast<uint32_t>(number & 0xffffffffu);
    return u <= 0x7fffffffu ? static_cast<int32_t>(u)
                            : static_cast<int32_t>(u - 0x80000000u) - 0x7fffffff - 1;
}

// Decode and Encode share this list, which keeps them in step on whether a context string stands
// ahead of the body. For other types Decode does not look for a context even if the flag is set.
bool TakesContext(PduType type) {
    switch (type) {
        case PduType::Register:
        case PduType::Unregister:
        case PduType::Get:
        case PduType::GetNext:
        case PduType::GetBulk:
        case PduType::TestSet:
        case PduType::Notify:
        case PduType::Ping:
        case PduType::IndexAllocate:
        case PduType::IndexDeallocate:
        case PduType::AddAgentCaps:
        case PduType::RemoveAgentCaps:
            return true;
        default:
            return false;
    }
}

// The size stays 0 until the header has given a usable length. Malformed and Unsupported come with
// it set, so the caller can step over that one packet and go on with the next.
Decoded Decode(const unsigned char* data, std::size_t len) {
    Decoded d;
    if (len < kHeaderSize) return d;
    const uint8_t version = data[0];
    const uint8_t type = data[1];
    const uint8_t flags = data[2];
    if (version != 1) {
        d.status = DecodeStatus::Fatal;
        d.error = "AgentX version " + std::to_string(version) + ", not 1";
        return d;
    }
    // Starts after the version, type, flags and reserved bytes. The four reads need no check: len
    // was tested above, and 16 bytes are exactly four words.
    Reader head(data + 4, kHeaderSize - 4, (flags & kNetworkByteOrder) != 0);
    uint32_t payload = 0;
    head.U32(&d.pdu.session_id);
    head.U32(&d.pdu.transaction_id);
    head.U32(&d.pdu.packet_id);
    head.U32(&payload);
    // Tested before the wait for the rest of the packet; otherwise a huge length would keep the
    // caller collecting bytes for it.
    if (payload > kMaxPayload) {
        d.status = DecodeStatus::Fatal;
        d.error = "payload of " + std::to_string(payload) + " bytes";
        return d;
    }
    const std::size_t total = kHeaderSize + payload;
    d.size = total;
    if (len < total) return d;
    // Response stands in for an unknown type, and AgentxSession::OnRead sends no answer to one.
    // The real number survives in the error text.
    d.pdu.type = KnownType(type) ? static_cast<PduType>(type) : PduType::Response;
    d.pdu.flags = static_cast<uint8_t>(flags & ~(kNonDefaultContext | kNetworkByteOrder));
    if (!KnownType(type)) {
        d.status = DecodeStatus::Unsupported;
        d.error = "unknown PDU type " + std::to_string(type);
        return d;
    }
    if (payload % 4 != 0) {
        d.status = DecodeStatus::Malformed;
        d.error = "payload length not a multiple of 4";
        return d;
    }
    Reader r(data + kHeaderSize, payload, (flags & kNetworkByteOrder) != 0);
    if ((flags & kNonDefaultContext) != 0 && TakesContext(d.pdu.type)) {
        std::string ctx;
        if (!r.Octets(&ctx)) {
            d.status = DecodeStatus::Malformed;
            d.error = "context: " + r.error();
            return d;
        }
        d.pdu.context = std::move(ctx);
    }
    if (!ReadBody(r, d.pdu)) {
        d.status = r.error().empty() ? DecodeStatus::Unsupported : DecodeStatus::Malformed;
        d.error = r.error().empty()
                      ? "PDU type " + std::to_string(type) + " not taken by a subagent"
                      : r.error();
        return d;
    }
    // Lists have read to the end by now, so this concerns the fixed layouts: a Ping with no
    // context but 4 bytes of payload ends here.
    if (r.left() != 0) {
        d.status = DecodeStatus::Malformed;
        d.error = "bytes after the PDU's last field";
        return d;
    }
    d.status = DecodeStatus::Ok;
    return d;
}

std::vector<unsigned char> Encode(const Pdu& p) {
    Writer w;
    uint8_t flags = static_cast<uint8_t>(p.flags | kNetworkByteOrder);
    // A context that is present but empty still sets the flag and is written as a zero length,
    // which is not the same as having no context.
    if (p.context && TakesContext(p.type)) flags |= kNonDefaultContext;
    w.U8(1);
    w.U8(static_cast<uint8_t>(p.type));
    w.U8(flags);
    w.U8(0);
    w.U32(p.session_id);
    w.U32(p.transaction_id);
    w.U32(p.packet_id);
    w.U32(0);  // the payload's length, filled in below
    if (p.context && TakesContext(p.type)) w.Octets(*p.context);
    switch (p.type) {
        case PduType::Open:
            w.U8(p.timeout);
            w.U8(0);
            w.U8(0);
            w.U8(0);
            w.ObjectId(p.id, false);
            w.Octets(p.descr);
            break;
        case PduType::Close:
            w.U8(p.reason);
            w.U8(0);
            w.U8(0);
            w.U8(0);
            break;
        case PduType::Register:
        case PduType::Unregister:
            w.U8(p.type == PduType::Register ? p.timeout : 0);
            w.U8(p.priority);
            w.U8(p.range_subid);
            w.U8(0);
            w.ObjectId(p.subtree, false);
            if (p.range_subid != 0) w.U32(p.upper_bound);
            break;
        case PduType::GetBulk:
            // GetBulk is two counters ahead of the same list of ranges that Get and GetNext carry.
            w.U16(p.non_repeaters);
            w.U16(p.max_repetitions);
            [[fallthrough]];
        case PduType::Get:
        case PduType::GetNext:
            for (const SearchRange& sr : p.ranges) {
                w.ObjectId(sr.start, sr.include);
                w.ObjectId(sr.end, false);
            }
            break;
        case PduType::Response:
            w.U32(p.sys_uptime);
            w.U16(p.error);
            w.U16(p.index);
            [[fallthrough]];
        case PduType::TestSet:
        case PduType::Notify:
            for (const VarBind& vb : p.varbinds) w.Bind(vb);
            break;
        default:
            break;
    }
    std::vector<unsigned char>& out = w.out();
    // The length leaves the header out, as Decode adds kHeaderSize to it. It goes into bytes 16 to
    // 19, highest first: 300 becomes 0, 0, 1, 44.
    const auto payload = static_cast<uint32_t>(out.size() - kHeaderSize);
    for (int i = 0; i < 4; ++i)
        out[16 + static_cast<std::size_t>(i)] =
            static_cast<unsigned char>((payload >> (24 - 8 * i)) & 0xff);
    return out;
}

}  // namespace jx3snmp
