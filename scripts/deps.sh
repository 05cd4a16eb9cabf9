#!/usr/bin/env bash
# Installs the Debian packages that building and testing need. Idempotent:
# packages already present are not fetched again.
set -euo pipefail

packages=(
    g++ cmake ninja-build pkg-config
    libboost-dev libboost-thread-dev
    libjsoncpp-dev libsqlite3-dev sqlite3 libcli11-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    binutils jq
    ccache  # CI's repeated builds (.ci/run)
    tzdata  # the store tests: a zone with daylight saving (Europe/Berlin)
    mosquitto mosquitto-clients libmosquitto-dev openssl
    help2man dpkg-dev fakeroot debootstrap systemd man-db
    prometheus
    libcrypt-dev nut-client  # the UPS network server: password hashes; its real clients in tests
    chromium  # the web page's tests: a real browser, headless
    snmpd snmp snmptrapd  # the UPS MIB subagent's master agent, its clients and trap receiver in tests
)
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
