#!/usr/bin/env bash
# CI: the Debian package, installed the way a field engineer installs it.
# Builds jx3-host_*.deb (scripts/build-deb), makes a minimal Debian 12 root
# with debootstrap from the mirror this machine's apt uses, installs the
# package there with apt resolving its dependencies, and checks the
# installed programs: --version, --check-config on the shipped
# configuration, three rounds of the installed host (as the service's
# user, into the configured database) against the installed simulator,
# man -w, systemd-analyze verify of the unit; then remove (database and
# configuration kept) and purge (both gone). Then the arm64 and armhf
# packages are built with the cross toolchains, and their architecture,
# dependencies and plug-in folder are checked.
#
# Needs root (debootstrap, chroot, mounts) and the Debian mirror. The root
# is kept as a tarball in build-deb-cache/ for the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then exec sudo -E bash "$0" "$@"; fi
start=$SECONDS
bash scripts/deps.sh
native=$(dpkg --print-architecture)
bash scripts/build-deb native
deb=$(ls "$PWD"/build-deb-"$native"/jx3-host_*_"$native".deb)

fail() {
    echo "ci-50-package: FAILED: $*" >&2
    exit 1
}

# --- a clean Debian 12 ------------------------------------------------------
mirror=$(sed -n 's/^URIs: *\(http[^ ]*\/debian\)$/\1/p' /etc/apt/sources.list.d/*.sources \
    2>/dev/null | head -n 1)
[ -n "$mirror" ] || mirror=$(sed -n 's/^deb \(http[^ ]*\/debian\) .*/\1/p' /etc/apt/sources.list \
    2>/dev/null | head -n 1)
mirror=${mirror:-http://deb.debian.org/debian}
work=$(mktemp -d)
root=$work/root
mounts=()
cleanup() {
    local m
    for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
        m=${mounts[$i]}
        umount -l "$m" 2>/dev/null || true
    done
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT
mkdir -p build-deb-cache
cache=build-deb-cache/bookworm-minbase.tar
in_root() { chroot "$root" "$@"; }
mount_root() {
    mount -t proc proc "$root/proc" && mounts+=("$root/proc")
    mount --bind /dev "$root/dev" && mounts+=("$root/dev")
    mount --bind /dev/pts "$root/dev/pts" && mounts+=("$root/dev/pts")
    # Empty, as in a chroot: no service manager runs, so nothing is started.
    mount -t tmpfs tmpfs "$root/run" && mounts+=("$root/run")
    cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
}
export DEBIAN_FRONTEND=noninteractive
# The root of a fresh install: minbase, plus what a unit has and the checks
# use (systemd for the service and systemd-analyze, man-db).
if [ -f "$cache" ]; then
    mkdir -p "$root" && tar -C "$root" -xf "$cache"
    mount_root
else
    debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
        { tail -n 30 "$work/debootstrap.log" >&2; fail "debootstrap from $mirror"; }
    mount_root
    in_root apt-get install -y -qq --no-install-recommends systemd man-db >"$work/base.log" 2>&1 ||
        { cat "$work/base.log" >&2; fail "systemd and man-db in the root"; }
    in_root apt-get clean
    tar -C "$root" --one-file-system -cf "$cache.part" . && mv "$cache.part" "$cache"
fi
echo "ci-50-package: Debian 12 root ready in $((SECONDS - start)) s" >&2

cp "$deb" "$root/tmp/"
in_root apt-get update -qq
in_root apt-get install -y -qq --no-install-recommends "/tmp/$(basename "$deb")" \
    >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "apt install"; }
in_root systemctl is-enabled jx3-host.service | grep -qx enabled ||
    fail "the service is not enabled"

# --- the installed programs ----------------------------------------------
version=$(in_root jx3-host --version)
[ "$version" = "jx3-host 1.0.0" ] || fail "jx3-host --version said: $version"
in_root jx3-sim --version | grep -qx "jx3-sim 1.0.0" || fail "jx3-sim --version"
in_root jx3-host --check-config || fail "--check-config on the shipped /etc/jx3/jx3-host.json"
cmp -s "$root/etc/jx3/jx3-host.json" "$root/usr/share/doc/jx3-host/jx3-host.json.example" ||
    fail "the example is not the shipped configuration"
in_root getent passwd jx3 >/dev/null || fail "no user jx3"
in_root id -nG jx3 | grep -qw dialout || fail "jx3 is not in dialout"

# Three rounds, as the service runs it: user jx3, the configuration's
# database in /var/lib/jx3; the command line's port wins over the file's.
as_jx3() { chroot --userspec=jx3:jx3 "$root" "$@"; }
as_jx3 jx3-sim >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
for _ in $(seq 100); do [ -s "$work/sim.out" ] && break; sleep 0.1; done
port=$(head -n 1 "$work/sim.out")
[ -n "$port" ] || fail "jx3-sim printed no port: $(cat "$work/sim.err")"
as_jx3 jx3-host --port "$port" --rounds 3 --interval 0.5 >"$work/records.jsonl" \
    2>"$work/host.err" || { cat "$work/host.err" >&2; fail "jx3-host against jx3-sim"; }
kill "$sim_pid" && wait "$sim_pid" || true
records=$(grep -c '"data_type":5035' "$work/records.jsonl" || true)
[ "$records" -eq 3 ] || fail "$records record lines, not 3"
[ -f "$root/var/lib/jx3/ups.db" ] || fail "no /var/lib/jx3/ups.db"
stored=$(in_root jx3-host history --db /var/lib/jx3/ups.db | grep -c '"data_type":5035' || true)
[ "$stored" -eq 3 ] || fail "$stored stored records, not 3"

page=$(in_root man -w jx3-host) || fail "man -w jx3-host"
in_root man -w jx3-sim >/dev/null || fail "man -w jx3-sim"
echo "ci-50-package: installed, 3 rounds polled, manual page $page" >&2

# The unit, in the root: its programs, user, manual page.
unit=/usr/lib/systemd/system/jx3-host.service
verify=$(in_root systemd-analyze verify "$unit" 2>&1) ||
    { echo "$verify" >&2; fail "systemd-analyze verify"; }
[ -z "$verify" ] || { echo "$verify" >&2; fail "systemd-analyze verify complained"; }
in_root systemd-analyze security --offline=true "$unit" 2>/dev/null | tail -n 1 >&2

# --- remove, purge ------------------------------------------------------------
in_root apt-get remove -y -qq jx3-host >"$work/remove.log" 2>&1 ||
    { cat "$work/remove.log" >&2; fail "apt remove"; }
[ ! -e "$root/usr/bin/jx3-host" ] || fail "jx3-host still there after remove"
[ -f "$root/var/lib/jx3/ups.db" ] || fail "remove dropped the database"
[ -f "$root/etc/jx3/jx3-host.json" ] || fail "remove dropped the configuration"
in_root apt-get purge -y -qq jx3-host >"$work/purge.log" 2>&1 ||
    { cat "$work/purge.log" >&2; fail "apt purge"; }
for gone in /var/lib/jx3 /etc/jx3 /usr/lib/systemd/system/jx3-host.service \
    /usr/share/doc/jx3-host; do
    [ ! -e "$root$gone" ] || fail "$gone is still there after purge"
done
left=$(in_root dpkg-query -W -f='${Status}' jx3-host 2>/dev/null || true)
case "$left" in "" | *not-installed*) ;; *) fail "dpkg still knows jx3-host: $left" ;; esac
echo "ci-50-package: removed (database and configuration kept), purged (both gone);" \
    "left: the system user jx3" >&2

# --- the field units' packages ------------------------------------------------
for arch in arm64 armhf; do
    bash scripts/build-deb "$arch" >/dev/null
    pkg=$(ls build-deb-"$arch"/jx3-host_*_"$arch".deb)
    [ "$(dpkg-deb -f "$pkg" Architecture)" = "$arch" ] || fail "$pkg: wrong Architecture"
    depends=$(dpkg-deb -f "$pkg" Depends)
    case "$depends" in *libjsoncpp25*libsqlite3-0*libstdc++6*) ;;
        *) fail "$pkg: Depends lacks the libraries: $depends" ;; esac
    case "$depends" in *-cross*) fail "$pkg: Depends names a cross package: $depends" ;; esac
    dpkg-deb -c "$pkg" | grep -q "/usr/lib/$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH \
        2>/dev/null)/jx3/jx3_50m.so" || fail "$pkg: the plug-in is not in its multiarch folder"
    echo "ci-50-package: $pkg ($(stat -c %s "$pkg") bytes), Depends: $depends" >&2
done
echo "ci-50-package: ok in $((SECONDS - start)) s ($(basename "$deb"), $(stat -c %s "$deb") bytes)" >&2
