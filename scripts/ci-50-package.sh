#!/usr/bin/env bash
# CI: the Debian package, installed the way a field engineer installs it.
# Builds jx3-host_*.deb (scripts/build-deb), makes a minimal Debian 12 root
# with debootstrap from the mirror this machine's apt uses, installs the
# package there with apt resolving its dependencies, and checks the
# installed programs: lintian on the package (nothing at its default
# level), an install without warnings, the configuration 0640 root:jx3,
# --version, --check-config on the shipped configuration and on files the
# host must refuse (each with its FILE:LINE:COLUMN), three rounds of the
# installed host (as the service's user, into the configured database)
# against the installed simulator, status and history reading the
# configuration, man -w, systemd-analyze verify of the unit; then remove
# (database and configuration kept) and purge (both gone); cmake --install
# --prefix P keeping everything but the configuration inside P. Then the
# arm64 and armhf packages are built with the cross toolchains, and their
# architecture, dependencies and plug-in folder are checked.
#
# Needs root (debootstrap, chroot, mounts) and the Debian mirror. The root
# is kept as a tarball in build-deb-cache/ for the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then exec sudo -E bash "$0" "$@"; fi
start=$SECONDS
bash scripts/deps.sh lintian
native=$(dpkg --print-architecture)
# The trees scripts/test.sh and scripts/cross-test built are packaged as
# they are (scripts/build-deb ARCH TREE rebuilds only what the package's
# layout changes), as their owner; without one, build-deb builds afresh.
build_deb() {
    local arch=$1 tree=$2 owner
    if [ -f "$tree/CMakeCache.txt" ]; then
        owner=$(stat -c %U "$tree")
        if [ "$owner" = root ]; then
            bash scripts/build-deb "$arch" "$tree"
        else
            runuser -u "$owner" -- bash scripts/build-deb "$arch" "$tree"
        fi
    else
        bash scripts/build-deb "$arch"
    fi
}
deb=$(build_deb native build | tail -n 1)
deb=$(realpath "$deb")

fail() {
    echo "ci-50-package: FAILED: $*" >&2
    exit 1
}

# --- the package as Debian's tools see it ---------------------------------
# As a user: lintian refuses to run some checks as root.
lint=$(runuser -u nobody -- lintian --no-cfg "$deb" 2>&1) ||
    { echo "$lint" >&2; fail "lintian"; }
[ -z "$lint" ] || { echo "$lint" >&2; fail "lintian reports"; }
echo "ci-50-package: lintian clean" >&2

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
    # A unit's /etc/hosts names the machine, as Debian's installer writes it;
    # make-ssl-cert (ssl-cert's install) looks the name up there.
    printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n' "$(hostname)" >"$root/etc/hosts"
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
# The package's own steps say nothing (adduser's "home dir ... can't be
# accessed" and the like); apt's and dpkg's progress lines aside.
said=$(grep -v -e '^Selecting previously unselected' -e '^(Reading database' -e '^Preparing to unpack' \
    -e '^Unpacking ' -e '^Setting up ' -e '^Processing triggers' -e '^debconf: ' \
    -e '^Created symlink' "$work/install.log" || true)
[ -z "$said" ] || { echo "$said" >&2; fail "the install said more than it should"; }
perms=$(in_root stat -c '%a %U:%G' /etc/jx3/jx3-host.json)
[ "$perms" = "640 root:jx3" ] || fail "/etc/jx3/jx3-host.json is $perms, not 640 root:jx3"
in_root systemctl is-enabled jx3-host.service | grep -qx enabled ||
    fail "the service is not enabled"

# --- the installed programs ----------------------------------------------
version=$(in_root jx3-host --version)
[ "$version" = "jx3-host 1.0.0" ] || fail "jx3-host --version said: $version"
in_root jx3-sim --version | grep -qx "jx3-sim 1.0.0" || fail "jx3-sim --version"
in_root jx3-host --check-config || fail "--check-config on the shipped /etc/jx3/jx3-host.json"
# Files the host refuses at start are refused by --check-config too, with
# the place of the problem (the line below the "db" one; the column of the
# marked value).
check_refused() {
    local name=$1 line=$2 at=$3 file=/tmp/refused-$1.json err column
    printf '{"db": "/tmp/refused.db",\n%s}\n' "$line" >"$root$file"
    if err=$(in_root jx3-host --check-config --config "$file" 2>&1); then
        fail "--check-config took $name"
    fi
    column=$(($(awk -v l="$line" -v a="$at" 'BEGIN { print index(l, a) }')))
    case "$err" in *"$file:2:$column: "*) ;;
        *) fail "--check-config on $name said: $err (not at 2:$column)" ;; esac
}
check_refused ups-name ' "ports": [{"path": "/dev/ttyUSB0", "name": "rack a"}]' '"rack a"'
check_refused charge-low ' "settings": {"batteryChargeLow": 120}' '120'
check_refused clear-password \
    ' "settings": {"nutUsers": [{"name": "mon", "password": "x", "upses": ["jx3-1"]}]}' '"x"'
check_refused cut-hash \
    ' "settings": {"nutUsers": [{"name": "mon", "passwordHash": "$6$saltsalt$abc", "upses": ["jx3-1"]}]}' \
    '"$6$'
check_refused mqtt-url ' "mqtt": "http://broker.example"' '"http:'
echo "ci-50-package: --check-config refuses what start refuses, with the place" >&2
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
# Without --db: the configuration's database.
stored=$(in_root jx3-host history | grep -c '"data_type":5035' || true)
[ "$stored" -eq 3 ] || fail "history without --db found $stored records, not 3"
# The configuration names data id 1 "ups-1".
in_root jx3-host status | grep -x "ups-1 (data id 1)" >/dev/null || fail "status without --db"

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

# --- an install elsewhere -----------------------------------------------------
# cmake --install --prefix P: everything inside P but the configuration
# (which goes where the tree was configured to look for it).
prefix=/opt/jx3-prefix-check
DESTDIR=$work/dest cmake --install build --prefix "$prefix" >"$work/cmake-install.log" 2>&1 ||
    { cat "$work/cmake-install.log" >&2; fail "cmake --install --prefix $prefix"; }
outside=$(cd "$work/dest" && find . -type f ! -path ".$prefix/*" ! -path '*/etc/jx3/*')
[ -z "$outside" ] || { echo "$outside" >&2; fail "cmake --install put files outside $prefix"; }
[ -f "$work/dest$prefix/lib/systemd/system/jx3-host.service" ] ||
    fail "the unit is not under $prefix"
echo "ci-50-package: cmake --install --prefix keeps everything but the configuration inside" >&2

# --- the field units' packages ------------------------------------------------
for arch in arm64 armhf; do
    pkg=$(build_deb "$arch" "build-$arch" | tail -n 1)
    [ "$(dpkg-deb -f "$pkg" Architecture)" = "$arch" ] || fail "$pkg: wrong Architecture"
    depends=$(dpkg-deb -f "$pkg" Depends)
    case "$depends" in *libjsoncpp25*libsqlite3-0*libstdc++6*) ;;
        *) fail "$pkg: Depends lacks the libraries: $depends" ;; esac
    case "$depends" in *-cross*) fail "$pkg: Depends names a cross package: $depends" ;; esac
    # The whole listing first: grep -q would stop reading at its match, and
    # dpkg-deb, killed by the broken pipe, would fail the pipeline.
    listing=$(dpkg-deb -c "$pkg")
    grep -q "/usr/lib/$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH \
        2>/dev/null)/jx3/jx3_50m.so" <<<"$listing" || fail "$pkg: the plug-in is not in its multiarch folder"
    echo "ci-50-package: $pkg ($(stat -c %s "$pkg") bytes), Depends: $depends" >&2
done
echo "ci-50-package: ok in $((SECONDS - start)) s ($(basename "$deb"), $(stat -c %s "$deb") bytes)" >&2
