#!/usr/bin/env bash
# Checks the built plug-in as the loading host sees it: its soname, the
# libraries it needs, the one entry it exports and the symbols it leaves for
# the host process (host layer, JsonCpp) to supply.
#
# usage: elf_check.sh PLUGIN READELF NM
set -euo pipefail
lib=$1 readelf=$2 nm=$3
fail=0
bad() {
    echo "FAIL: $*" >&2
    fail=1
}

[ "$(basename "$lib")" = jx3_50m.so ] || bad "the plug-in is built as $(basename "$lib")"

dynamic=$("$readelf" -d -W "$lib")
sonames=$(sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p' <<<"$dynamic")
[ "$sonames" = jx3_50m.so ] || bad "soname is '${sonames//$'\n'/ }', expected jx3_50m.so"

# Built hardened, as a Debian package's binaries are: every binding done
# at load, the relocations read-only after it.
grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$dynamic" || bad "not linked with -z now"
# Read whole first: grep -q would end the pipe early, and readelf's SIGPIPE
# would fail it under pipefail.
segments=$("$readelf" -l -W "$lib")
grep -q GNU_RELRO <<<"$segments" || bad "no read-only relocations (GNU_RELRO)"

# Only the C and C++ runtime: the standard library (one copy, shared with the
# host, so it must be named, not linked in), maths, compiler support, the C
# library and the dynamic loader.
needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' <<<"$dynamic")
grep -qx 'libstdc++\.so\(\.[0-9]*\)*' <<<"$needed" || bad "libstdc++ is not among the needed libraries"
while read -r so; do
    [ -n "$so" ] || continue
    if ! grep -Eqx '(libstdc\+\+|libm|libgcc_s|libc)\.so(\.[0-9]+)*|ld(-linux[-a-z0-9_.]*|64)?\.so(\.[0-9]+)*' <<<"$so"; then
        bad "needs $so"
    fi
done <<<"$needed"

# Dynamic symbols as "bind type ndx name", versions dropped.
syms=$("$readelf" --dyn-syms -W "$lib" | awk '$1 ~ /^[0-9]+:$/ && $1 != "0:" && NF >= 8 {
    name = $8; sub(/@.*/, "", name); print $5, $4, $7, name }')
[ -n "$syms" ] || bad "no dynamic symbols read from $lib"

# What the plug-in defines. Besides its entry, only the markers some linkers
# put into every shared object whatever the version script says (init and
# fini entry points, section boundaries): no code or data of the plug-in.
toolchain='_init|_fini|_edata|_end|__bss_start'
defined=$(awk '$3 != "UND" && $2 != "SECTION" && $2 != "FILE" { print $4 }' <<<"$syms")
others=$(grep -Evx "get_providers|$toolchain" <<<"$defined" || true)
[ -z "$others" ] || bad "defines dynamic symbols besides get_providers:
$(echo "$others" | head -n 20)"
entries=$(awk '$4 == "get_providers"' <<<"$syms")
if [ -z "$entries" ] || [ "$(wc -l <<<"$entries")" -ne 1 ] ||
    [ "$(awk '$1 == "GLOBAL" && $2 == "FUNC" && $3 != "UND"' <<<"$entries")" != "$entries" ]; then
    bad "get_providers is not one defined global function: '$entries'"
fi
"$nm" -D --defined-only "$lib" | grep -Eq '^[0-9a-fA-F]+ T get_providers$' ||
    bad "nm does not list get_providers as a global text symbol under its plain name"

# What the host process must supply: the host layer's operations, vtables and
# type information, the time stamp, and JsonCpp.
undefined=$("$nm" -D -C --undefined-only "$lib" | sed -e 's/^ *[Uw] //' -e 's/@.*//')
while read -r want; do
    grep -Fqx "$want" <<<"$undefined" || bad "not left undefined: $want"
done <<'WANT'
ZRNVDevice::SendSP(int, unsigned char const*, unsigned int, bool)
ZRNVDevice::InitSetting(Json::Value const&)
ZRNVDevice::SaveDeviceHistory(unsigned char const*, unsigned int)
ZRNVDevice::DoBatchCheckThreshold(std::vector<rule_value, std::allocator<rule_value> > const&)
ZRNSPDevice::SendData(unsigned char const*, unsigned int)
ZRNSPDevice::RefreshStatus()
ZRNSPDevice::Reset()
ZRNSPDevice::ZRNSPDevice()
get_ttime(boost::posix_time::ptime)
vtable for ZRNVDevice
vtable for ZRNSPDevice
typeinfo for ZRNSPDevice
Json::Value::nullSingleton()
Json::Value::operator[](char const*) const
Json::Value::type() const
WANT
for prefix in 'ZRNVDevice::CheckAOReport(' 'ZRNVDevice::CheckThreshold('; do
    grep -Fq "$prefix" <<<"$undefined" || bad "not left undefined: $prefix...)"
done

# The plug-in's own classes are neither offered to the host nor expected
# from it.
demangled=$("$nm" -D -C "$lib" | sed -e 's/^[0-9a-fA-F ]* [A-Za-z] //')
own=$(grep -E 'JX3_50M|UniDataDevice' <<<"$demangled" || true)
[ -z "$own" ] || bad "dynamic symbols of the plug-in's own classes:
$(echo "$own" | head -n 20)"

[ "$fail" -eq 0 ] || exit 1
echo "PASS: $lib exports only get_providers and leaves the host's symbols to the host"
