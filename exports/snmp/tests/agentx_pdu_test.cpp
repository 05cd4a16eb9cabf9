// The AgentX packets read and written as RFC 2741 lays them out, and the
// answers of a view to the master's three kinds of read.
#include "exports/snmp/agentx_pdu.h"

#include <gtest/gtest.h>

#include "exports/snmp/mib_view.h"

namespace jx3snmp {
namespace {

using Bytes = std::vector<unsigned char>;

// The byte order lies in the shifts: network order takes 24, 16, 8, 0, so the most significant
// byte goes first, and the other order takes 0, 8, 16, 24. For v = 5 that gives 0 0 0 5 or 5 0 0
// 0.
void Put32(Bytes& b, uint32_t v, bool network) {
    for (int i = 0; i < 4; ++i) {
        const int shift = network ? 24 - 8 * i : 8 * i;
        b.push_back(static_cast<unsigned char>((v >> shift) & 0xff));
    }
}

// An OID as AgentX writes it: count, prefix, include 0, reserved, sub-ids.
void PutOid(Bytes& b, std::initializer_list<uint32_t> subids, uint8_t prefix, bool network) {
    b.insert(b.end(), {static_cast<unsigned char>(subids.size()), prefix, 0, 0});
    for (uint32_t s : subids) Put32(b, s, network);
}

// A varbind's type and its reserved half.
void PutType(Bytes& b, uint16_t t, bool network) {
    const auto hi = static_cast<unsigned char>(t >> 8), lo = static_cast<unsigned char>(t & 0xff);
    if (network)
        b.insert(b.end(), {hi, lo, 0, 0});
    else
        b.insert(b.end(), {lo, hi, 0, 0});
}

// A header with its payload's length filled in.
Bytes Packet(uint8_t type, uint8_t flags, const Bytes& payload, bool network) {
    // Version, type, flags and a reserved byte. Nothing here checks that network agrees with the
    // kNetworkByteOrder bit in flags: the caller must keep them in step, or the reader takes the
    // numbers in the wrong order. Types that do not exist pass through too, which the refusal
    // cases rely on.
    Bytes b = {1, type, flags, 0};
    // Three different ids, so that two fields read in swapped places would fail the comparison.
    Put32(b, 7, network);  // session
    Put32(b, 8, network);  // transaction
    Put32(b, 9, network);  // packet
    // The length counts the payload alone, without the header in front of it.
    Put32(b, static_cast<uint32_t>(payload.size()), network);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// A GetNext in the context "ups-b", in both byte orders, written out by
// hand: the start 1.3.6.1.2.1.33.1.2 by the internet prefix and included,
// the end 1.3.6.1.2.1.33.1.3 spelled out.
TEST(AgentxPdu, ReadsAGetNextWrittenByHandInEitherByteOrder) {
    for (const bool network : {true, false}) {
        Bytes p;
        // The context stands before the ranges because kNonDefaultContext is set below. Its
        // length, 5, counts the text without the padding, so the field takes 4 + 5 + 3 = 12 bytes.
        Put32(p, 5, network);
        for (char c : std::string("ups-b")) p.push_back(static_cast<unsigned char>(c));
        p.insert(p.end(), {0, 0, 0});  // padding to four bytes
        // Head of the start OID: four sub-ids follow, prefix 2, include 1, reserved. A non-zero
        // prefix p stands for 1.3.6.1.p, so the name reads as 1.3.6.1.2 followed by 33.1.2.1.
        p.insert(p.end(), {4, 2, 1, 0});
        for (uint32_t s : {33u, 1u, 2u, 1u}) Put32(p, s, network);
        // Head of the end OID: nine sub-ids, prefix 0, so that nothing is put in front of them,
        // and include 0.
        p.insert(p.end(), {9, 0, 0, 0});
        for (uint32_t s : {1u, 3u, 6u, 1u, 2u, 1u, 33u, 1u, 3u}) Put32(p, s, network);
        const uint8_t flags =
            static_cast<uint8_t>(kNonDefaultContext | (network ? kNetworkByteOrder : 0));
        const Bytes packet = Packet(6, flags, p, network);

        const Decoded d = Decode(packet.data(), packet.size());
        // An assertion rather than an expectation, as the fields below mean nothing if decoding
        // failed. The same goes for the count of ranges before ranges[0] is used.
        ASSERT_EQ(d.status, DecodeStatus::Ok) << d.error;
        EXPECT_EQ(d.size, packet.size());
        EXPECT_EQ(d.pdu.type, PduType::GetNext);
        EXPECT_EQ(d.pdu.session_id, 7u);
        EXPECT_EQ(d.pdu.transaction_id, 8u);
        EXPECT_EQ(d.pdu.packet_id, 9u);
        EXPECT_EQ(d.pdu.context, std::optional<std::string>("ups-b"));
        ASSERT_EQ(d.pdu.ranges.size(), 1u);
        EXPECT_EQ(d.pdu.ranges[0].start, (Oid{1, 3, 6, 1, 2, 33, 1, 2, 1}));
        EXPECT_TRUE(d.pdu.ranges[0].include);
        EXPECT_EQ(d.pdu.ranges[0].end, (Oid{1, 3, 6, 1, 2, 1, 33, 1, 3}));
    }
}

// A Response as the subagent writes it, byte for byte.
TEST(AgentxPdu, WritesAResponseInNetworkOrderWithTheInternetPrefix) {
    Pdu r;
    r.type = PduType::Response;
    r.session_id = 1;
    r.transaction_id = 2;
    r.packet_id = 3;
    // Both names begin with 1.3.6.1.2, so the writer can leave out those five sub-ids and send
    // prefix 2 with the other six. The negative number and the two-letter text exercise sign and
    // padding.
    r.varbinds = {{{1, 3, 6, 1, 2, 1, 33, 1, 2, 1, 0}, Value::Integer(-2)},
                  {{1, 3, 6, 1, 2, 1, 33, 1, 1, 5, 0}, Value::Text("ab")}};
    const Bytes got = Encode(r);
    Bytes want_payload = {0, 0, 0, 0, 0, 0, 0, 0};  // sysUpTime, error, index
    // The value's type in two bytes, 2 for an integer, and two reserved bytes; then the OID head
    // with six sub-ids, prefix 2 and include 0.
    want_payload.insert(want_payload.end(), {0, 2, 0, 0, 6, 2, 0, 0});
    for (uint32_t s : {1u, 33u, 1u, 2u, 1u, 0u}) Put32(want_payload, s, true);
    // -2 as a 32-bit two's complement number.
    Put32(want_payload, 0xfffffffeu, true);
    // The second varbind follows directly, with no count in front: the reader finds the end of the
    // list from the payload's length. Type 4 is an octet string.
    want_payload.insert(want_payload.end(), {0, 4, 0, 0, 6, 2, 0, 0});
    for (uint32_t s : {1u, 33u, 1u, 1u, 5u, 0u}) Put32(want_payload, s, true);
    // The length says 2 while four bytes follow, since padding is not counted.
    want_payload.insert(want_payload.end(), {0, 0, 0, 2, 'a', 'b', 0, 0});
    // Type 18 is Response. The context flag is absent because r.context was left unset, and so the
    // payload starts straight with sysUpTime.
    Bytes want = {1, 18, kNetworkByteOrder, 0};
    Put32(want, 1, true);
    Put32(want, 2, true);
    Put32(want, 3, true);
    Put32(want, static_cast<uint32_t>(want_payload.size()), true);
    want.insert(want.end(), want_payload.begin(), want_payload.end());
    EXPECT_EQ(got, want);
}

// Every PDU a subagent sends or takes reads back as it was written.
TEST(AgentxPdu, EveryKindReadsBackAsWritten) {
    std::vector<Pdu> pdus;
    Pdu open;
    open.type = PduType::Open;
    open.timeout = 5;
    open.id = {1, 3, 6, 1, 4, 1, 99};
    // Five characters, so that the string needs three bytes of padding before the payload ends.
    open.descr = "five!";
    pdus.push_back(open);
    Pdu reg;
    reg.type = PduType::Register;
    reg.context = "jx3-2";
    reg.priority = 100;
    reg.subtree = {1, 3, 6, 1, 2, 1, 33};
    pdus.push_back(reg);
    // The same registration over a range of subtrees, which adds an upper bound to the payload,
    // and without a context, so that both forms of the header flag are covered.
    Pdu ranged = reg;
    ranged.range_subid = 8;
    ranged.upper_bound = 9;
    ranged.context.reset();
    pdus.push_back(ranged);
    Pdu bulk;
    bulk.type = PduType::GetBulk;
    bulk.non_repeaters = 1;
    bulk.max_repetitions = 10;
    // The first range has an empty end, meaning no bound, and must come back empty; the second
    // sets both include and an end.
    bulk.ranges = {{{1, 3, 6, 1, 2, 1, 1}, false, {}},
                   {{1, 3, 6, 1, 2, 1, 33}, true, {1, 3, 6, 1, 2, 1, 34}}};
    pdus.push_back(bulk);
    Pdu notify;
    notify.type = PduType::Notify;
    notify.varbinds = {
        {{1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0}, Value::Object({1, 3, 6, 1, 2, 1, 33, 2, 3})},
        {{1, 2}, Value::Ticks(123456)},
        {{1, 3}, Value::Gauge(0xffffffffu)},
        {{1, 4}, Value::Counter(7)},
        {{1, 5}, Value::Text(std::string("\0\x01z", 3))},
        {{1, 6}, Value::Exception(ValueType::NoSuchInstance)}};
    Value c64;
    c64.type = ValueType::Counter64;
    // Eight different bytes, so that swapped halves or a reversed order would show.
    c64.number = 0x0102030405060708ull;
    notify.varbinds.push_back({{1, 7}, c64});
    pdus.push_back(notify);
    Pdu close;
    close.type = PduType::Close;
    close.reason = kReasonShutdown;
    pdus.push_back(close);
    Pdu resp;
    resp.type = PduType::Response;
    resp.sys_uptime = 4242;
    resp.error = kDuplicateRegistration;
    resp.index = 3;
    pdus.push_back(resp);

    for (const Pdu& p : pdus) {
        const Bytes b = Encode(p);
        const Decoded d = Decode(b.data(), b.size());
        ASSERT_EQ(d.status, DecodeStatus::Ok) << static_cast<int>(p.type) << ": " << d.error;
        EXPECT_EQ(d.size, b.size());
        // Encoding the decoded PDU again also covers fields not compared one by one below, such as
        // timeout, priority, reason and error: a value lost in reading would change the bytes.
        EXPECT_EQ(Encode(d.pdu), b) << static_cast<int>(p.type);
        EXPECT_EQ(d.pdu.context, p.context);
        EXPECT_EQ(d.pdu.varbinds, p.varbinds);
        EXPECT_EQ(d.pdu.ranges, p.ranges);
        EXPECT_EQ(d.pdu.subtree, p.subtree);
    }
    EXPECT_EQ(Value::Integer(-2).AsInt(), -2);
    // The lowest value has no positive counterpart in 32 bits, so it would expose a conversion
    // that goes through negation.
    EXPECT_EQ(Value::Integer(INT32_MIN).AsInt(), INT32_MIN);
}

// The set PDUs as a master writes them, by hand in both byte orders: a
// TestSet's context and varbinds of each type a set carries (a negative
// Integer, an OID by the internet prefix, an octet string), the header-only
// CommitSet, UndoSet and CleanupSet (the context flag does not give them a
// context), and broken ones refused with the header's ids kept.
TEST(AgentxPdu, SetPdusWrittenByHandReadAsTheMasterMeansThem) {
    const Oid spin = {1, 3, 6, 1, 2, 1, 33, 1, 7, 2, 0};
    const Oid test_id = {1, 3, 6, 1, 2, 1, 33, 1, 7, 1, 0};
    const Oid after = {1, 3, 6, 1, 2, 1, 33, 1, 8, 2, 0};
    const Oid detail = {1, 3, 6, 1, 2, 1, 33, 1, 7, 4, 0};
    struct Case {
        const char* what;
        uint8_t type;
        bool context_flag;
        Bytes (*payload)(bool network);
        DecodeStatus want;
        std::optional<std::string> context;
        std::vector<VarBind> binds;
    };
    const Case cases[] = {
        {"TestSet of four varbinds in a context",
         8,
         true,
         [](bool n) {
             Bytes b;
             Put32(b, 5, n);
             b.insert(b.end(), {'j', 'x', '3', '-', '2', 0, 0, 0});
             PutType(b, 2, n);  // Integer
             PutOid(b, {1, 33, 1, 7, 2, 0}, 2, n);
             Put32(b, 1554546620u, n);
             PutType(b, 6, n);  // Object Identifier
             PutOid(b, {1, 33, 1, 7, 1, 0}, 2, n);
             PutOid(b, {1, 33, 1, 7, 7, 4}, 2, n);
             PutType(b, 2, n);
             PutOid(b, {1, 3, 6, 1, 2, 1, 33, 1, 8, 2, 0}, 0, n);  // spelled out
             Put32(b, 0xffffffffu, n);                             // -1
             PutType(b, 4, n);                                     // Octet String
             PutOid(b, {1, 33, 1, 7, 4, 0}, 2, n);
             Put32(b, 1, n);
             b.insert(b.end(), {'x', 0, 0, 0});
             return b;
         },
         DecodeStatus::Ok,
         std::string("jx3-2"),
         {{spin, Value::Integer(1554546620)},
          {test_id, Value::Object({1, 3, 6, 1, 2, 1, 33, 1, 7, 7, 4})},
          {after, Value::Integer(-1)},
          {detail, Value::Text("x")}}},
        {"TestSet in the default context",
         8,
         false,
         [](bool n) {
             Bytes b;
             PutType(b, 2, n);
             PutOid(b, {1, 33, 1, 8, 5, 0}, 2, n);
             Put32(b, 2, n);
             return b;
         },
         DecodeStatus::Ok,
         std::nullopt,
         {{{1, 3, 6, 1, 2, 1, 33, 1, 8, 5, 0}, Value::Integer(2)}}},
        {"CommitSet", 9, false, [](bool) { return Bytes{}; }, DecodeStatus::Ok, std::nullopt, {}},
        {"UndoSet with the context flag",
         10,
         true,
         [](bool) { return Bytes{}; },
         DecodeStatus::Ok,
         std::nullopt,
         {}},
        {"CleanupSet", 11, false, [](bool) { return Bytes{}; }, DecodeStatus::Ok, std::nullopt, {}},
        {"CommitSet with a payload",
         9,
         false,
         [](bool n) {
             Bytes b;
             Put32(b, 0, n);
             return b;
         },
         DecodeStatus::Malformed,
         std::nullopt,
         {}},
        {"TestSet whose Integer is cut off",
         8,
         false,
         [](bool n) {
             Bytes b;
             PutType(b, 2, n);
             PutOid(b, {1, 33, 1, 8, 2, 0}, 2, n);
             return b;
         },
         DecodeStatus::Malformed,
         std::nullopt,
         {}},
        {"TestSet whose octet string runs past the end",
         8,
         false,
         [](bool n) {
             Bytes b;
             PutType(b, 4, n);
             PutOid(b, {1, 33, 1, 7, 4, 0}, 2, n);
             Put32(b, 9, n);
             b.insert(b.end(), {'a', 'b', 'c', 'd'});
             return b;
         },
         DecodeStatus::Malformed,
         std::nullopt,
         {}},
        {"TestSet of a value type there is none of",
         8,
         false,
         [](bool n) {
             Bytes b;
             PutType(b, 3, n);  // BIT STRING is no AgentX type
             PutOid(b, {1, 33, 1, 8, 5, 0}, 2, n);
             Put32(b, 1, n);
             return b;
         },
         DecodeStatus::Malformed,
         std::nullopt,
         {}},
    };
    for (const Case& c : cases) {
        for (const bool network : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (network ? ", network order" : ", little-endian"));
            const uint8_t flags = static_cast<uint8_t>((c.context_flag ? kNonDefaultContext : 0) |
                                                       (network ? kNetworkByteOrder : 0));
            const Bytes b = Packet(c.type, flags, c.payload(network), network);
            const Decoded d = Decode(b.data(), b.size());
            ASSERT_EQ(d.status, c.want) << d.error;
            EXPECT_EQ(d.size, b.size());
            EXPECT_EQ(d.pdu.transaction_id, 8u);
            EXPECT_EQ(d.pdu.packet_id, 9u);
            if (c.want != DecodeStatus::Ok) continue;
            EXPECT_EQ(static_cast<int>(d.pdu.type), c.type);
            EXPECT_EQ(d.pdu.context, c.context);
            EXPECT_EQ(d.pdu.varbinds, c.binds);
            // Written again in network order, it reads the same.
            const Bytes again = Encode(d.pdu);
            const Decoded back = Decode(again.data(), again.size());
            ASSERT_EQ(back.status, DecodeStatus::Ok) << back.error;
            EXPECT_EQ(back.pdu.varbinds, c.binds);
            EXPECT_EQ(back.pdu.context, c.context);
        }
    }

    // The answer to a refused TestSet: its error and the varbind's index.
    Pdu r;
    r.type = PduType::Response;
    r.session_id = 7;
    r.transaction_id = 8;
    r.packet_id = 9;
    r.sys_uptime = 0x01020304;
    r.error = kInconsistentValue;
    r.index = 2;
    Bytes want = {1, 18, kNetworkByteOrder, 0};
    for (uint32_t v : {7u, 8u, 9u, 8u}) Put32(want, v, true);
    want.insert(want.end(), {1, 2, 3, 4, 0, 12, 0, 2});
    EXPECT_EQ(Encode(r), want);
}

// A packet cut anywhere asks for more; it never reads past what it has.
TEST(AgentxPdu, APacketCutShortAsksForTheRest) {
    Pdu notify;
    notify.type = PduType::Notify;
    notify.context = "c";
    notify.varbinds = {{{1, 3, 6, 1, 2, 1, 33, 1, 1, 5, 0}, Value::Text("jx3-1")}};
    const Bytes b = Encode(notify);
    // The loop starts at an empty buffer and stops one byte short of the whole packet, so it
    // passes through the header, the context, the name and the text.
    for (std::size_t n = 0; n < b.size(); ++n) {
        // A copy of exactly n bytes, so that a read beyond them leaves the vector instead of
        // quietly finding the rest of b.
        const Bytes cut(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
        const Decoded d = Decode(cut.data(), cut.size());
        EXPECT_EQ(d.status, DecodeStatus::NeedMore) << n;
        // Once the header is complete its length field is known, and size already tells how long
        // the whole packet will be.
        if (n >= kHeaderSize) {
            EXPECT_EQ(d.size, b.size());
        }
    }
    // Two packets back to back: the first is read alone.
    Bytes two = b;
    two.insert(two.end(), b.begin(), b.end());
    const Decoded d = Decode(two.data(), two.size());
    ASSERT_EQ(d.status, DecodeStatus::Ok);
    // The size is that of the first packet, which is what a reader must remove from its buffer to
    // reach the second.
    EXPECT_EQ(d.size, b.size());
}

// Payloads that break the layout: each is refused with what was wrong, and
// the header's ids are kept for the parseError answer.
TEST(AgentxPdu, BrokenPayloadsAreRefused) {
    auto oid_head = [](uint8_t n, uint8_t prefix, uint8_t include) {
        return Bytes{n, prefix, include, 0};
    };
    struct Case {
        const char* what;
        uint8_t type;
        uint8_t flags;
        Bytes payload;
        DecodeStatus want;
    };
    // All 129 sub-ids are really present, so the count is the one thing wrong and running out of
    // bytes cannot be the cause.
    Bytes long_oid = oid_head(129, 0, 0);
    for (int i = 0; i < 129; ++i) Put32(long_oid, 1, true);
    // Announces nine characters and brings four. The context flag in its case makes the reader
    // take this as the context string.
    Bytes past_end = {0, 0, 0, 9, 'a', 'b', 'c', 'd'};
    // The name after the unknown type is well formed (prefix 2 and one sub-id, 1.3.6.1.2.1), which
    // leaves the type 77 as the cause of the refusal.
    Bytes bad_type = {0, 77, 0, 0};
    const Bytes one_oid = oid_head(1, 2, 0);
    bad_type.insert(bad_type.end(), one_oid.begin(), one_oid.end());
    Put32(bad_type, 1, true);
    // Each payload breaks one rule. For the leftover bytes: an Open needs 4 for the timeout, 4 for
    // an empty OID and 4 for an empty string, 12 in all, and 16 are given. The range without its
    // end stops after the 4 bytes of an empty start OID. Unsupported differs from Malformed in
    // that the type itself is not taken, whatever the payload.
    const Case cases[] = {
        {"more than 128 sub-ids", 5, kNetworkByteOrder, long_oid, DecodeStatus::Malformed},
        {"include of 2", 5, kNetworkByteOrder, oid_head(0, 0, 2), DecodeStatus::Malformed},
        {"octet string past the end", 5, kNetworkByteOrder | kNonDefaultContext, past_end,
         DecodeStatus::Malformed},
        {"unknown value type", 12, kNetworkByteOrder, bad_type, DecodeStatus::Malformed},
        {"a range without its end", 6, kNetworkByteOrder, oid_head(0, 0, 0),
         DecodeStatus::Malformed},
        {"bytes after the last field", 1, kNetworkByteOrder,
         Bytes{5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DecodeStatus::Malformed},
        {"length not a multiple of four", 13, kNetworkByteOrder, Bytes{0, 0},
         DecodeStatus::Malformed},
        {"a type no subagent takes", 14, kNetworkByteOrder, Bytes{}, DecodeStatus::Unsupported},
        {"type 0", 0, kNetworkByteOrder, Bytes{}, DecodeStatus::Unsupported},
        {"type 200", 200, kNetworkByteOrder, Bytes{}, DecodeStatus::Unsupported},
    };
    for (const Case& c : cases) {
        const Bytes b = Packet(c.type, c.flags, c.payload, true);
        const Decoded d = Decode(b.data(), b.size());
        EXPECT_EQ(d.status, c.want) << c.what << ": " << d.error;
        EXPECT_FALSE(d.error.empty()) << c.what;
        // Even a refused packet reports its full size, so a reader can step over it and go on with
        // the next one.
        EXPECT_EQ(d.size, b.size()) << c.what;
        EXPECT_EQ(d.pdu.packet_id, 9u) << c.what;
    }

    Bytes v2 = Packet(13, kNetworkByteOrder, {}, true);
    // Another version is Fatal rather than Malformed, because the layout of the rest can no longer
    // be relied on.
    v2[0] = 2;
    EXPECT_EQ(Decode(v2.data(), v2.size()).status, DecodeStatus::Fatal);
    Bytes huge = Packet(13, kNetworkByteOrder, {}, true);
    // Byte 16 is the top byte of the length in network order, making it 0x7f000000. The answer
    // must be Fatal and not NeedMore, or a reader would go on collecting bytes for it.
    huge[16] = 0x7f;  // a payload of about 2 GB
    EXPECT_EQ(Decode(huge.data(), huge.size()).status, DecodeStatus::Fatal);
}

MibView SmallView() {
    MibView v;
    v.Add({1, 3, 2, 0}, Value::Integer(32));
    v.Add({1, 1, 0}, Value::Text("a"));
    v.Add({1, 2, 1, 1}, Value::Integer(1));
    v.Add({1, 2, 1, 2}, Value::Integer(2));
    v.Add({1, 1, 0}, Value::Text("second, dropped"));
    v.Finish();
    return v;
}

TEST(MibView, GetNextHonoursIncludeAndTheRangeEnd) {
    const MibView v = SmallView();
    ASSERT_EQ(v.binds().size(), 4u);
    const std::vector<SearchRange> ranges = {
        {{}, false, {}},                      // from the very start
        {{1, 1, 0}, false, {}},               // past a name
        {{1, 1, 0}, true, {}},                // at a name
        {{1, 2}, false, {1, 2, 1, 2}},        // the end bound excludes 1.2.1.2
        {{1, 2, 1, 1}, false, {1, 2, 1, 2}},  // nothing left before the end
        {{1, 3, 2, 0}, false, {}},            // past the last
    };
    const std::vector<VarBind> got = AnswerGetNext(v, ranges);
    ASSERT_EQ(got.size(), ranges.size());
    EXPECT_EQ(got[0].name, (Oid{1, 1, 0}));
    EXPECT_EQ(got[0].value, Value::Text("a"));
    EXPECT_EQ(got[1].name, (Oid{1, 2, 1, 1}));
    EXPECT_EQ(got[2].name, (Oid{1, 1, 0}));
    EXPECT_EQ(got[3].name, (Oid{1, 2, 1, 1}));
    // With nothing found, the answer keeps the name the search started from and puts endOfMibView
    // in the value.
    EXPECT_EQ(got[4].name, (Oid{1, 2, 1, 1}));
    EXPECT_EQ(got[4].value.type, ValueType::EndOfMibView);
    EXPECT_EQ(got[5].value.type, ValueType::EndOfMibView);
}

TEST(MibView, GetTellsAnAbsentInstanceFromAnUnknownObject) {
    const MibView v = SmallView();
    const IsObjectInstance is_instance = [](const Oid& o) {
        return OidStartsWith(o, {1, 2, 1}) && o.size() > 3;
    };
    const std::vector<VarBind> got =
        AnswerGet(v, {{{1, 2, 1, 2}, false, {}}, {{1, 2, 1, 9}, false, {}}, {{1, 9, 0}, false, {}}},
                  is_instance);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].value, Value::Integer(2));
    EXPECT_EQ(got[1].value.type, ValueType::NoSuchInstance);
    EXPECT_EQ(got[1].name, (Oid{1, 2, 1, 9}));
    EXPECT_EQ(got[2].value.type, ValueType::NoSuchObject);
}

TEST(MibView, GetBulkRepeatsAfterTheNonRepeatersAndStopsAtTheEnd) {
    const MibView v = SmallView();
    const std::vector<VarBind> got = AnswerGetBulk(
        v, {{{1, 1, 0}, true, {}}, {{1, 1}, false, {}}, {{1, 2, 1, 1}, false, {}}}, 1, 10);
    // The non-repeater once; then both repeaters side by side until each is
    // at the end (the last repetition is all endOfMibView and not sent).
    std::vector<Oid> names;
    for (const VarBind& b : got) names.push_back(b.name);
    const std::vector<Oid> want = {{1, 1, 0},    {1, 1, 0},    {1, 2, 1, 2}, {1, 2, 1, 1},
                                   {1, 3, 2, 0}, {1, 2, 1, 2}, {1, 3, 2, 0}, {1, 3, 2, 0}};
    // The ninth bind is the second repeater's endOfMibView, checked by its value below.
    ASSERT_EQ(names.size(), want.size() + 1) << ::testing::PrintToString(names);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(names[i], want[i]) << i;
    EXPECT_EQ(got.back().value.type, ValueType::EndOfMibView);
    // A product of repetitions past the bound is cut at it.
    MibView big;
    // Two repeaters over 5000 names could fill 10000 binds before either reaches the end, so it is
    // the bound that stops them and not the view.
    for (uint32_t i = 0; i < 5000; ++i) big.Add({1, i}, Value::Integer(1));
    big.Finish();
    EXPECT_EQ(AnswerGetBulk(big, {{{1}, false, {}}, {{1}, false, {}}}, 0, 65535).size(),
              kMaxBulkBinds);
}

}  // namespace
}  // namespace jx3snmp
