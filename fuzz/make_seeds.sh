#!/usr/bin/env bash
# Writes the seed corpora: a few well-formed inputs per target, in the input
# formats the fuzzers' headers describe. Run once; the seeds are committed.
set -euo pipefail
export LC_ALL=C  # lengths count bytes, not characters
cd "$(dirname "$0")/corpus"

byte() { printf "\\x$(printf %02x "$1")"; }

# One poll step: refresh flag (0/1), then the chunk.
step() {
    local refresh=$1 chunk=$2 n=${#2}
    local flag=$((refresh ? 0x80 : 0))
    if [ "$n" -lt 32 ]; then
        byte $((flag | n))
    else
        byte $((flag | 0x20 | (n >> 8)))
        byte $((n & 0xFF))
    fi
    printf '%s' "$chunk"
}

# Framed as real units frame answers: the last field's own characters, then
# the CR. Q6 carries three status fields beyond the 17 the record uses.
RT=$'(220.1 220.3 219.8 50.0 1 2.30 230 4.5 100 26\r'
Q1=$'(221.0 221.0 220.0 12.7 50.0 0.29 30.1 00110000\r'
Q6=$'(220.5 221.2 219.9 220.1 220.6 221.0 049.9 050.0 023 024 025 13.5 13.6 13.4 085 090 AB 00000000 00000000 11\r'
# The same answer from a firmware that ends it with ")".
paren() { printf '%s)\r' "${1%?}"; }

{ step 1 "$RT"; step 0 "$Q1"; step 0 "$Q6"; } >poll_round/one_round
{ step 1 "$(paren "$RT")"; step 0 "$(paren "$Q1")"; step 0 "$(paren "$Q6")"; } >poll_round/close_paren
# Two rounds, answers cut at odd places, an empty chunk, a stray byte after a CR.
{
    step 1 "${RT:0:7}"; step 0 "${RT:7}"; step 0 "${Q1:0:1}"; step 0 ""; step 0 "${Q1:1}x"
    step 0 "${Q6:0:40}"; step 0 "${Q6:40}"
    step 1 "$RT"; step 0 "$Q1"; step 0 "${Q6%?}"; step 0 $'\r'
} >poll_round/split_rounds
# A round that times out in Q1 and is started over.
{ step 1 "$RT"; step 0 "${Q1:0:20}"; step 1 "$RT"; step 0 "$Q1"; step 0 "$Q6"; } >poll_round/restart
# A line that floods the receive buffer (4100 times "7"), then a good round.
{ byte $((0x80 | 0x40 | 16)); byte 4; printf 7; step 1 "$RT"; step 0 "$Q1"; step 0 "$Q6"; } \
    >poll_round/flood
# Line faults: noise and a late LF before answers, a placeholder, a wrong byte
# in a number, a stray CR inside an answer, an echo, then a clean round.
Q1P=$'(---.- 221.0 220.0 --.- 50.0 0.29 30.1 00110000\r'
{
    step 1 $'\x13\xff~'"$RT"; step 0 $'\n'"$Q1P"; step 0 $'\n'"$Q6"
    step 1 "$RT"; step 0 "${Q1/220.0/22#.0}"
    step 1 "${RT:0:20}"$'\r'; step 0 "${RT:20}"
    step 1 "$RT"; step 0 "$RT"; step 0 "$Q1"
    step 1 "$RT"; step 0 "$Q1"; step 0 "$Q6"; step 0 "$Q6"
} >poll_round/line_faults
# An RT answer that fills the buffer to its last byte, then its carriage return.
{ step 1 "${RT:0:30}"; byte $((0x60 | 16)); printf 1; step 0 $'\r'; } >poll_round/full_buffer

# A plausible record: data id 7, the answers above, a stamp.
record() {
    printf '\x07\x00\x00\x00'
    printf '220.1\x00' ; printf '220.3'
    head -c 32 /dev/zero
    printf '219.' ; printf '50.' ; printf '\x00'
    printf '\x01\x00\xe5\x00\xe6\x00\x2d\x00\x64\x00\x1a\x00'
    printf '\xa2\x08\xa2\x08\x98\x08\x78\x00\xf4\x01\x1c\x00\x2d\x01' ; printf '0'
    printf '\x9d\x08\xa4\x08\x97\x08\x99\x08\x9e\x08\xa2\x08\xf3\x01\xf4\x01'
    printf '\x17\x00\x18\x00\x19\x00\x87\x00\x88\x00\x86\x00\x55\x00\x5a\x00'
    printf 'AB'
    printf '\xea\x07\x0b\x01\x0c\x1e\x00'
}
[ "$(record | wc -c)" -eq 123 ] || { echo "record is not 123 bytes" >&2; exit 1; }
# Byte form, true size 123.
{ byte 4; byte 123; byte 0; record; } >cache/byte_form
# Text form, then a byte form whose claims do not match the bytes.
{
    byte 5; byte 123; byte 0; record
    byte 6; printf '\x7a\x00\x00\x00'; byte 123; byte 0; record
    byte 6; printf '\x7b\x00\x00\x00'; byte 122; byte 0; record | head -c 122
    byte 6; printf '\xff\xff\xff\xff'; byte 123; byte 0; record
    byte 4; byte 124; byte 0; record; byte 0
} >cache/mixed_forms

printf '{}' >settings/empty
cat >settings/mobile <<'JSON'
{
  "appSetting": {"b_mode": 3, "pollInterval": 5},
  "thresholdSetting": {
    "ups.input_ua": {"SignalName": "输入A相电压", "NMAlarmID": "0418001", "ID": "1", "SignalNumber": "1"},
    "ups.battery_v": {"SignalName": "电池电压", "NMAlarmID": 418002, "ID": 2},
    "ups.load": 80
  }
}
JSON
cat >settings/fixed <<'JSON'
{"appSetting": {"b_mode": "1"}, "thresholdSetting": {"ups.input_ua": {"ID": "1"}}, "port": "/dev/ttyS1"}
JSON
cat >settings/odd_types <<'JSON'
{"appSetting": {"b_mode": "3x"}, "thresholdSetting": {"a": {}, "b": {"SignalName": null, "ID": true, "SignalNumber": 1.5}}, "x": [1, {"y": null}]}
JSON

# The UPS network server: a host event in the low three bits of a header,
# the chunk's length above it (below 24 as it is, else (n - 23) * 64).
mkdir -p nut_session
nut() {
    local event=$1 chunk=$2
    while :; do
        local n=${#chunk} take code
        if [ "$n" -ge 64 ]; then
            take=$(( n / 64 > 8 ? 512 : n / 64 * 64 )); code=$(( take / 64 + 23 ))
        else
            take=$(( n < 23 ? n : 23 )); code=$take
        fi
        byte $(( (code << 3) | event ))
        printf '%s' "${chunk:0:$take}"
        chunk=${chunk:$take}; event=0
        [ -n "$chunk" ] || break
    done
}
# What upsc sends.
{ nut 1 $'STARTTLS\n'; nut 0 $'LIST UPS\n'; nut 0 $'LIST VAR jx3-1\n'; nut 0 $'LOGOUT\n'; } \
    >nut_session/upsc_list
# upsmon logging in and polling through a lost port, then an admin as primary.
{
    nut 1 $'STARTTLS\nUSERNAME mon\n'; nut 0 $'PASSWORD pw\nLOGIN jx3-1\n'
    nut 5 $'GET VAR jx3-1 ups.status\n'; nut 2 $'GET VAR jx3-1 ups.status\n'; nut 3 ''
    nut 1 $'GET NUMLOGINS jx3-1\nLIST CLIENT jx3-1\n'
    nut 7 $'USERNAME admin\nPASSWORD "pw"\nLOGIN rack-b\nPRIMARY rack-b\n'
} >nut_session/upsmon_login
# Refusals, a restored record, an open quote, binary bytes, a line too long.
{
    nut 4 $'GET VAR jx3-1 ups.status\r\nGET TYPE jx3-1 input.voltage\nGET DESC rack-b battery.charge\n'
    nut 6 $'LIST ENUM jx3-1 ups.status\nLIST RANGE x y\nSET VAR a b c\nINSTCMD a b\nFSD jx3-1\n'
    nut 0 "GET VAR \"jx3-1 \\\"x"$'\n\x01\xff\n'"$(head -c 600 /dev/zero | tr '\0' A)"$'\n'
} >nut_session/errors

# AgentX packets as a master sends them to its subagent: the header (version,
# type, flags, reserved, session, transaction and packet ids, payload length)
# and the payload, written in hex.
hex() { printf "$(printf '%s' "$*" | tr -d ' ' | sed 's/../\\x&/g')"; }
mkdir -p agentx_pdu
# The answer to Open, then a GetNext of upsMIB in the context "jx3-2".
{
    hex 01 12 10 00 00000007 00000000 00000001 00000008 000004d2 0000 0000
    hex 01 06 18 00 00000007 00000010 00000011 0000001c 00000005 6a78332d 32000000 \
        02020000 00000001 00000021 00000000
} >agentx_pdu/open_getnext
# A Get of upsIdentName.0 and of upsInputVoltage.4 (no such line), in the
# default context.
hex 01 05 10 00 00000007 00000011 00000012 00000048 \
    06020000 00000001 00000021 00000001 00000001 00000005 00000000 00000000 \
    08020000 00000001 00000021 00000001 00000003 00000003 00000001 00000003 00000004 00000000 \
    >agentx_pdu/get
# A GetBulk of upsMIB, twenty repetitions.
hex 01 07 10 00 00000007 00000012 00000013 00000014 0000 0014 \
    02020000 00000001 00000021 00000000 >agentx_pdu/getbulk
# A GetNext in little-endian order, its start included.
hex 01 06 00 00 07000000 01000000 02000000 10000000 02020100 01000000 21000000 00000000 \
    >agentx_pdu/getnext_little_endian
# A TestSet of upsIdentName.0, then a CleanupSet and the master's Close.
{
    hex 01 08 10 00 00000007 00000013 00000014 00000028 0004 0000 \
        06020000 00000001 00000021 00000001 00000001 00000005 00000000 00000001 78000000
    hex 01 0b 10 00 00000007 00000013 00000015 00000000
    hex 01 02 10 00 00000007 00000000 00000016 00000004 05000000
} >agentx_pdu/set_and_close
# Sets of the control objects, answered as they would be taken (the
# fuzzer's UPS has a spin lock of the transaction id and is fresh for an
# even packet id): upsTestSpinLock.0 = 0 with upsTestId.0 =
# upsTestQuickBatteryTest, then upsAutoRestart.0 = 1, upsStartupAfterDelay.0
# = 100 and upsShutdownAfterDelay.0 = 30.
{
    hex 01 08 10 00 00000007 00000000 00000010 00000060 \
        0002 0000 06020000 00000001 00000021 00000001 00000007 00000002 00000000 00000000 \
        0006 0000 06020000 00000001 00000021 00000001 00000007 00000001 00000000 \
        06020000 00000001 00000021 00000001 00000007 00000007 00000004
    hex 01 09 10 00 00000007 00000000 00000011 00000000
    hex 01 08 10 00 00000007 00000001 00000020 0000006c \
        0002 0000 06020000 00000001 00000021 00000001 00000008 00000005 00000000 00000001 \
        0002 0000 06020000 00000001 00000021 00000001 00000008 00000003 00000000 00000064 \
        0002 0000 06020000 00000001 00000021 00000001 00000008 00000002 00000000 0000001e
} >agentx_pdu/control_sets

# Modbus TCP frames as a BMS sends them: the MBAP header (transaction,
# protocol 0, length, unit) and the PDU, in hex.
mkdir -p modbus_frame
# Every input register, then the discrete inputs, in one stream.
hex 0001 0000 0006 01 04 0000 0019 0002 0000 0006 01 02 0000 001e >modbus_frame/reads
# The identity, a write, a unit without a state and a coil.
hex 0003 0000 0006 01 03 0000 0019 0004 0000 0006 01 06 0000 0001 \
    0005 0000 0006 02 04 0000 0001 0006 0000 0006 01 01 0000 0001 >modbus_frame/refused
# Half a frame.
hex 0007 0000 0006 01 04 >modbus_frame/half
