// The 123-byte record of the JX3-50M UPS, data type 5035.
//
// This layout is an external format: published records, history rows and
// cached copies are read back byte for byte, so offsets never move.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/host_services.h"

#pragma pack(push, 1)
struct JX3_50M_Data_t {
    uint32_t data_id;
    char rt_field0_text[5];
    uint8_t reserved_9[1];
    char rt_field1_text[5];
    uint8_t reserved_15[32];
    char rt_field2_text[4];
    char rt_field3_text[3];
    uint8_t reserved_54[1];
    uint16_t rt_field4;
    uint16_t rt_field5_x100;
    uint16_t rt_field6;
    uint16_t rt_field7_x10;
    uint16_t rt_field8;
    uint16_t rt_field9;
    uint16_t q1_field0_x10;
    uint16_t q1_field1_x10;
    uint16_t q1_field2_x10;
    uint16_t q1_field3_x10;
    uint16_t q1_field4_x10;
    uint16_t q1_field5_x100;
    uint16_t q1_field6_x10;
    char q1_field7_char0;
    uint16_t q6_field0_x10;
    uint16_t q6_field1_x10;
    uint16_t q6_field2_x10;
    uint16_t q6_field3_x10;
    uint16_t q6_field4_x10;
    uint16_t q6_field5_x10;
    uint16_t q6_field6_x10;
    uint16_t q6_field7_x10;
    uint16_t q6_field8;
    uint16_t q6_field9;
    uint16_t q6_field10;
    uint16_t q6_field11_x10;
    uint16_t q6_field12_x10;
    uint16_t q6_field13_x10;
    uint16_t q6_field14;
    uint16_t q6_field15;
    char q6_field16_char0;
    char q6_field16_char1;
    ttime_t time_stamp;
};
#pragma pack(pop)

// The multi-byte fields are little-endian on the wire; the parser writes
// them byte by byte, but reading them as members assumes a little-endian host.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "record members are little-endian");
static_assert(sizeof(JX3_50M_Data_t) == 123, "record is 123 bytes");
static_assert(alignof(JX3_50M_Data_t) == 1, "record is packed");

#define JX3_AT(field, off) static_assert(offsetof(JX3_50M_Data_t, field) == (off), #field)
JX3_AT(data_id, 0);
JX3_AT(rt_field0_text, 4);
JX3_AT(reserved_9, 9);
JX3_AT(rt_field1_text, 10);
JX3_AT(reserved_15, 15);
JX3_AT(rt_field2_text, 47);
JX3_AT(rt_field3_text, 51);
JX3_AT(reserved_54, 54);
JX3_AT(rt_field4, 55);
JX3_AT(rt_field5_x100, 57);
JX3_AT(rt_field6, 59);
JX3_AT(rt_field7_x10, 61);
JX3_AT(rt_field8, 63);
JX3_AT(rt_field9, 65);
JX3_AT(q1_field0_x10, 67);
JX3_AT(q1_field1_x10, 69);
JX3_AT(q1_field2_x10, 71);
JX3_AT(q1_field3_x10, 73);
JX3_AT(q1_field4_x10, 75);
JX3_AT(q1_field5_x100, 77);
JX3_AT(q1_field6_x10, 79);
JX3_AT(q1_field7_char0, 81);
JX3_AT(q6_field0_x10, 82);
JX3_AT(q6_field1_x10, 84);
JX3_AT(q6_field2_x10, 86);
JX3_AT(q6_field3_x10, 88);
JX3_AT(q6_field4_x10, 90);
JX3_AT(q6_field5_x10, 92);
JX3_AT(q6_field6_x10, 94);
JX3_AT(q6_field7_x10, 96);
JX3_AT(q6_field8, 98);
JX3_AT(q6_field9, 100);
JX3_AT(q6_field10, 102);
JX3_AT(q6_field11_x10, 104);
JX3_AT(q6_field12_x10, 106);
JX3_AT(q6_field13_x10, 108);
JX3_AT(q6_field14, 110);
JX3_AT(q6_field15, 112);
JX3_AT(q6_field16_char0, 114);
JX3_AT(q6_field16_char1, 115);
JX3_AT(time_stamp, 116);
#undef JX3_AT
