#!/usr/bin/env bash
# Proves the driver's virtual table order from what the compiler builds:
# compiles a translation unit with GCC's class-hierarchy dump and compares
# the slots of JX3_50M's table with the order every host relies on.
#
# usage: vtable_order.sh WORK_DIR SOURCE COMPILER [COMPILER_ARGS...]
set -euo pipefail
work=$1 source=$2
shift 2
mkdir -p "$work"
dump="$work/vtable_probe.class"
rm -f "$dump"
"$@" -fsyntax-only -fdump-lang-class="$dump" "$source"
[ -s "$dump" ] || { echo "FAIL: the compiler wrote no class dump" >&2; exit 1; }

# The function slots of one class's table, one "Owner::name" a line.
slots() {
    awk -v title="Vtable for $1" '
        $0 == title { inside = 1; next }
        inside && NF == 0 { exit }
        inside && /entries$/ { print "#" $(NF - 1); next }
        inside {
            sub(/^[0-9]+[ \t]+\(int \(\*\)\(\.\.\.\)\)/, "")
            print
        }' "$dump"
}

uni='UniDataDevice<JX3_50M_Data_t, ZRNSPDevice, 5035>'
expected="JX3_50M::Get_Value
VDeviceInterface::LoadFromCache
$uni::LoadFromCache
VDeviceInterface::DataId
VDeviceInterface::DeviceType
ZRNVDevice::DeviceIoControl
$uni::RoundDone
VDeviceInterface::UseControllerDb
JX3_50M::~JX3_50M
JX3_50M::~JX3_50M
ZRNSPDevice::Reset
ZRNVDevice::InitV
ZRNSPDevice::Init
$uni::InitSetting
ZRNVDevice::IsSupportDevice
ZRNVDevice::GetChildVDevice
ZRNVDevice::GetAllChildVDevices
ZRNVDevice::SendSP
ZRNVDevice::SendDelayData
ZRNVDevice::SendDoData
ZRNVDevice::ReadDi
ZRNVDevice::ReadAi
ZRNVDevice::Get_SP_Value
JX3_50M::RefreshStatus
JX3_50M::process
ZRNSPDevice::IsProcessing
ZRNSPDevice::IsStalled
ZRNSPDevice::SendData
ZRNSPDevice::SendParityData
ZRNSPDevice::OpenPort
ZRNSPDevice::ClosePort
JX3_50M::RunCheckThreshold"

fail=0
check_table() {  # class, expected function slots
    local got header
    got=$(slots "$1")
    if [ -z "$got" ]; then
        echo "FAIL: no \"Vtable for $1\" in the dump" >&2
        fail=1
        return
    fi
    header=$(head -n1 <<<"$got")
    got=$(tail -n +2 <<<"$got")
    # Offset to top 0 and the type information come before the functions.
    if [ "$(head -n2 <<<"$got")" != "0
(& _ZTI$2)" ]; then
        echo "FAIL: $1's table does not begin with offset 0 and its type information" >&2
        fail=1
    fi
    got=$(tail -n +3 <<<"$got")
    local n
    n=$(wc -l <<<"$3")
    if [ "$header" != "#$((n + 2))" ]; then
        echo "FAIL: $1's table has ${header#\#} entries, expected $((n + 2))" >&2
        fail=1
    fi
    if [ "$got" != "$3" ]; then
        echo "FAIL: slots of $1 (expected < > got):" >&2
        diff <(echo "$3") <(echo "$got") >&2 || true
        fail=1
    fi
}

check_table JX3_50M 7JX3_50M "$expected"

# The probe replaces the byte form and the destructor: exactly those slots
# change owner, which pins which LoadFromCache slot is the byte form.
probe_expected=$(sed -e "s/^$uni::LoadFromCache\$/ByteCacheProbe::LoadFromCache/" \
    -e 's/^JX3_50M::~JX3_50M$/ByteCacheProbe::~ByteCacheProbe/' <<<"$expected")
[ "$(grep -c '^ByteCacheProbe::' <<<"$probe_expected")" -eq 3 ] || {
    echo "FAIL: the probe's expectation lost its replaced slots" >&2
    exit 1
}
check_table ByteCacheProbe 14ByteCacheProbe "$probe_expected"

[ "$fail" -eq 0 ] || exit 1
echo "PASS: JX3_50M's virtual table has its 32 slots in order"
