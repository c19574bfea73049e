#!/usr/bin/env bash
# Runs the README's two commands, `make test` and `make demo`, on a fresh minimal Debian root as a
# normal user: what someone who just cloned the project meets.
#
#   scripts/test-debian.sh [SUITE] [BUILD_DIR] [USER]
#     SUITE      trixie (Debian 13, default) or bookworm (Debian 12)
#     BUILD_DIR  where the roots are kept (default build-debian)
#     USER       dev (default: a user with sudo and a login PATH without /usr/sbin) or root
#   QV_DEBIAN_COMMANDS replaces the commands run there (default: make test && make demo).
#
# The minimal root (debootstrap --variant=minbase, plus sudo, make, git and the user) is made once
# and kept in BUILD_DIR/SUITE/base; every run starts from a fresh copy of it, so each run sees a
# machine without the project's packages, while downloaded .deb files are kept between runs.
# The project is copied in as git sees it (tracked and new files, not ignored ones).
# Where the machine lacks the space or the rights, one line says so and the run is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
suite=${1:-trixie}
top=${2:-build-debian}
user=${3:-dev}
mirror=${QV_DEBIAN_MIRROR:-http://deb.debian.org/debian}
dir=$top/$suite
base=$dir/base
work=$dir/run
need_mb=4000

skip() { echo "test-debian ($suite): skipped: $*"; exit 0; }

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo -n true 2>/dev/null || skip "needs root or password-less sudo for debootstrap and chroot"
  sudo="sudo -E"
fi
mkdir -p "$dir"
avail_mb=$(( $(df -Pk "$dir" | awk 'NR==2 {print $4}') / 1024 ))
if [ ! -d "$base" ] && [ "$avail_mb" -lt "$need_mb" ]; then
  skip "needs about $need_mb MB free in $dir, $avail_mb MB available"
fi
if ! command -v debootstrap >/dev/null 2>&1; then
  echo "test-debian: installing debootstrap"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq debootstrap >/dev/null
fi
[ -e "/usr/share/debootstrap/scripts/$suite" ] || skip "this debootstrap does not know '$suite'"

mounted=()
cleanup() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do $sudo umount -l "${mounted[$i]}" 2>/dev/null || true; done
}
trap cleanup EXIT
bind() {  # bind SRC DEST-inside-root
  $sudo mkdir -p "$2"
  $sudo mount --bind "$1" "$2"
  mounted+=("$2")
}
in_root() { $sudo chroot "$1" /usr/bin/env -i HOME=/root TERM=dumb PATH=/usr/sbin:/usr/bin:/sbin:/bin "${@:2}"; }

t0=$(date +%s)
if [ ! -e "$base/.complete" ]; then
  echo "test-debian: making a minimal $suite root in $base"
  $sudo rm -rf "$base"
  $sudo debootstrap --variant=minbase "$suite" "$base" "$mirror" >"$dir/debootstrap.log" 2>&1 ||
    { tail -20 "$dir/debootstrap.log"; echo "test-debian: debootstrap failed"; exit 1; }
  $sudo cp /etc/resolv.conf "$base/etc/resolv.conf"
  in_root "$base" sh -c "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq sudo make git ca-certificates >/dev/null"
  in_root "$base" sh -c "useradd -m -s /bin/bash dev && echo 'dev ALL=(ALL) NOPASSWD:ALL' > /etc/sudoers.d/dev"
  in_root "$base" apt-get clean
  $sudo touch "$base/.complete"
fi
t1=$(date +%s)

$sudo rm -rf "$work"
$sudo cp -a "$base" "$work"
mkdir -p "$dir/debs"
bind "$dir/debs" "$work/var/cache/apt/archives"
bind /proc "$work/proc"
bind /dev "$work/dev"
bind /dev/pts "$work/dev/pts"
bind /dev/shm "$work/dev/shm"
$sudo cp /etc/resolv.conf "$work/etc/resolv.conf"
# sudo looks the host name up; the copy of the root has the host's name but not its hosts file.
echo "127.0.1.1 $(hostname)" | $sudo tee -a "$work/etc/hosts" >/dev/null
# An intercepting proxy's CA, where the host trusts one, is trusted inside too (pip over https).
[ -r /etc/ssl/certs/ca-certificates.crt ] && $sudo cp /etc/ssl/certs/ca-certificates.crt "$work/etc/ssl/certs/ca-certificates.crt"

home=/home/dev
[ "$user" = root ] && home=/root
git ls-files -co --exclude-standard -z | $sudo tar --null -T - -cf - | $sudo tar -C "$work$home" --one-top-level=src -xf -
in_root "$work" chown -R "$user:$user" "$home/src"

commands=${QV_DEBIAN_COMMANDS:-"make test && make demo"}
echo "test-debian: $commands in $suite as $user"
status=0
# A login shell: the PATH and environment a user of that machine has (no /usr/sbin for dev).
in_root "$work" su - "$user" -c "cd src && $commands" >"$dir/run.log" 2>&1 || status=$?
t2=$(date +%s)
grep -E "tests passed|passed|failed|summary:|error|Error" "$dir/run.log" | grep -v "^  " | tail -15 || true
if [ $status -ne 0 ]; then
  echo "test-debian ($suite, $user): FAILED (exit $status); the last lines of $dir/run.log:"
  tail -40 "$dir/run.log"
  exit 1
fi
echo "test-debian ($suite, $user): passed (root $((t1 - t0)) s, commands $((t2 - t1)) s)"
