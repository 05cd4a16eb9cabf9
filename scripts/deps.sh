#!/usr/bin/env bash
# Installs the Debian packages that building and testing need (--build:
# only what building the programs needs; further arguments are more
# packages). Idempotent: packages already present are not fetched again.
set -euo pipefail

# What building the plug-in and the programs needs (scripts/demo.sh: --build).
build_packages=(
    g++ cmake ninja-build pkg-config
    libboost-dev libboost-thread-dev
    libjsoncpp-dev libsqlite3-dev libcli11-dev
    libcrypt-dev  # the UPS network server: password hashes
    libssl-dev  # TLS of the web page and the UPS network server
)
# What the whole suite, the exports' peers, the manual pages and the package add.
test_packages=(
    sqlite3 libgtest-dev libgmock-dev libbenchmark-dev
    binutils jq
    strace  # the host's system calls per round (bench/syscalls, host.syscalls) and which thread syncs (e2e.StoreThread)
    ccache  # CI's repeated builds (.ci/run)
    tzdata  # the store tests: a zone with daylight saving (Europe/Berlin)
    mosquitto mosquitto-clients libmosquitto-dev openssl
    libnss3-tools  # certutil: a test authority for Chromium and upsmon, both on NSS
    help2man dpkg-dev fakeroot file debootstrap systemd man-db  # file: CPack's DEB generator
    prometheus
    nut-client  # the UPS network server's real clients in tests
    chromium  # the web page's tests: a real browser, headless
    snmpd snmp snmptrapd  # the UPS MIB subagent's master agent, its clients and trap receiver in tests
    python3  # the documents' checks and lists (scripts/doc-check, scripts/doc-lists)
    mbpoll python3-pymodbus python3-serial-asyncio  # the Modbus server's real clients in tests (pymodbus imports serial_asyncio)
)
if [ "${1:-}" = --build ]; then
    shift
    packages=("${build_packages[@]}")
else
    packages=("${build_packages[@]}" "${test_packages[@]}")
fi
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
    sudo=()
elif command -v sudo >/dev/null; then
    sudo=(sudo)
else
    echo "deps: missing packages and no root to install them: ${missing[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
"${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" </dev/null
# The metrics tests start Prometheus (and run promtool) themselves, on
# ports of their own; the system service the package enables would only
# listen on every interface.
if [[ " ${missing[*]} " == *" prometheus "* ]] && [ -d /run/systemd/system ]; then
    "${sudo[@]}" systemctl disable --now prometheus.service || true
fi
# The same for the SNMP tests: they start their own snmpd and snmptrapd on
# loopback ports; the system services would hold ports 161 and 162 and the
# AgentX socket besides. Without systemd, the init scripts' daemons are
# stopped by pid.
for svc in snmpd snmptrapd; do
    [[ " ${missing[*]} " == *" $svc "* ]] || continue
    if [ -d /run/systemd/system ]; then
        # snmptrapd is started by its socket unit, which holds port 162.
        units=("$svc.service")
        [ "$svc" = snmptrapd ] && units+=(snmptrapd.socket)
        "${sudo[@]}" systemctl disable --now "${units[@]}" || true
    elif [ -f "/run/$svc.pid" ]; then
        "${sudo[@]}" kill "$(cat "/run/$svc.pid")" 2>/dev/null || true
        "${sudo[@]}" update-rc.d "$svc" disable >/dev/null 2>&1 || true
    fi
done
