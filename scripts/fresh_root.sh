#!/usr/bin/env bash
# Runs commands the way a new user would: in a minimal Debian 12 root built here with debootstrap,
# on a fresh clone of this checkout's committed HEAD, as root with a clean environment.
#
#   scripts/fresh_root.sh COMMAND...
#
# Each COMMAND is a shell command run from the clone's top folder, one after the other in the
# same root (so "scripts/test.sh" "scripts/test.sh" also checks a second run in a used build
# tree); the first failure stops the run. Prints each command's time and exit status, and exits
# with the first non-zero status. The root is unmounted and removed on every exit path.
#
# Only the host's network settings are carried in: its apt sources and their Acquire options, the
# CA certificate store, npm's cafile and NODE_EXTRA_CA_CERTS, a resolver and a localhost
# /etc/hosts; and CI, when it is set. The debootstrap download (a tarball of .deb files, nothing
# installed) is kept in $ORB_FRESH_ROOT_CACHE (default /var/cache/orbelune-fresh-root) and the
# .deb files of the host's apt download cache are linked in (and new ones back): neither changes
# what gets installed.
# One block, read whole before it runs: a checkout edited meanwhile changes nothing here.
{
set -euo pipefail

if [ "$#" -eq 0 ]; then
  echo "usage: $0 COMMAND..." >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "fresh_root: must run as root (debootstrap, chroot and mounts)" >&2
  exit 2
fi

repo="$(cd "$(dirname "$0")/.." && pwd)"
cache="${ORB_FRESH_ROOT_CACHE:-/var/cache/orbelune-fresh-root}"
suite=bookworm

log() { echo "fresh_root: $*" >&2; }
fail() { log "$*"; exit 1; }

# Host tooling for building the root.
if ! command -v debootstrap >/dev/null 2>&1; then
  log "installing debootstrap on the host"
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends debootstrap >&2 \
    || { apt-get update >&2 && DEBIAN_FRONTEND=noninteractive \
         apt-get install -y --no-install-recommends debootstrap >&2; } \
    || fail "debootstrap could not be installed"
fi
command -v git >/dev/null 2>&1 || fail "git is needed on the host to clone the checkout"
head="$(git -C "$repo" rev-parse HEAD)"  # the commit as it is now, however long the set-up takes

# The Debian mirror the host's apt sources name for this suite (deb822 or one-line form).
host_mirror() {
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk -v suite="$suite" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ") && uris != "") {
          split(uris, u, " "); print u[1]; found = 1; exit
        }
      }
      /^[ \t]*$/ { flush(); types = suites = uris = ""; next }
      /^[ \t]*#/ { next }
      /^Types:/  { sub(/^Types:[ \t]*/, ""); types = $0 }
      /^URIs:/   { sub(/^URIs:[ \t]*/, ""); uris = $0 }
      /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
      END { if (!found) flush() }' "$file"
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    sed -E 's/\[[^]]*\]//' "$file" | awk -v suite="$suite" '$1 == "deb" && $3 == suite { print $2 }'
  done
}
mirror="$(host_mirror | awk 'NR == 1')"  # awk reads all: no broken pipe
[ -n "$mirror" ] || fail "no '$suite' source in the host's apt sources"

# The base download, kept between runs: only the .deb files debootstrap fetches.
mkdir -p "$cache"
base="$cache/$suite-minbase.tgz"
if [ ! -s "$base" ]; then
  log "downloading the $suite minbase packages from $mirror"
  rm -rf "$cache/make.tmp"
  debootstrap --variant=minbase --make-tarball="$base.part" "$suite" "$cache/make.tmp" "$mirror" \
    >"$cache/make.log" 2>&1 || { tail -n 30 "$cache/make.log" >&2; rm -rf "$cache/make.tmp";
                                 fail "debootstrap could not download the base"; }
  rm -rf "$cache/make.tmp"
  mv "$base.part" "$base"
fi

archives=/var/cache/apt/archives
link_debs() { # link_debs <from> <to>: hard links where they can be, copies where not
  find "$1" -maxdepth 1 -name '*.deb' -exec cp -l -n -t "$2" {} + 2>/dev/null \
    || find "$1" -maxdepth 1 -name '*.deb' -exec cp -n -t "$2" {} + 2>/dev/null || true
}

work="$(mktemp -d "${TMPDIR:-/var/tmp}/orbelune-fresh-root.XXXXXX")"
root="$work/root"
mounted=()

# Every mount point below the root, deepest first.
mounts_below_root() {
  awk -v root="$root" '$5 == root || index($5, root "/") == 1 { print $5 }' /proc/self/mountinfo \
    | sort -r
}

cleanup() {
  local status=$? point
  trap - EXIT INT TERM
  set +e  # every step below runs, whatever the one before it did
  # Processes the commands left behind (a display server, a bus) would hold the mounts.
  if [ -d "$root/proc" ]; then
    for pid in $(ls /proc | grep -E '^[0-9]+$'); do
      if [ "$(readlink "/proc/$pid/root" 2>/dev/null)" = "$root" ]; then
        kill -KILL "$pid" 2>/dev/null
      fi
    done
  fi
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[$i]}" 2>/dev/null || umount -l "${mounted[$i]}" 2>/dev/null \
      || log "could not unmount ${mounted[$i]}"
  done
  for point in $(mounts_below_root); do
    umount -l "$point" 2>/dev/null || true
  done
  # What the root downloaded, kept for the next run.
  if [ -d "$root$archives" ] && [ -d "$archives" ]; then link_debs "$root$archives" "$archives"; fi
  if [ -n "$(mounts_below_root)" ]; then
    # Removing the folder now would reach into the host through a bind mount.
    log "still mounted, left in place: $(mounts_below_root | tr '\n' ' ')"
  else
    rm -rf "$work"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

log "building the root in $root"
started=$(date +%s)
debootstrap --variant=minbase --unpack-tarball="$base" "$suite" "$root" "$mirror" \
  >"$work/debootstrap.log" 2>&1 || { tail -n 30 "$work/debootstrap.log" >&2;
                                     fail "debootstrap could not build the root"; }

# The host's network settings, and nothing else from it.
rm -f "$root/etc/apt/sources.list"
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
            /etc/apt/sources.list.d/*.sources; do
  [ -f "$file" ] || continue
  mkdir -p "$root$(dirname "$file")"
  cp "$file" "$root$file"
  # A keyring a source names that the base does not have.
  for key in $(sed -nE 's/.*[Ss]igned-[Bb]y[:=][ \t]*([^] \t]+).*/\1/p' "$file"); do
    if [ -f "$key" ] && [ ! -e "$root$key" ]; then
      mkdir -p "$root$(dirname "$key")"
      cp "$key" "$root$key"
    fi
  done
done
for file in /etc/apt/apt.conf.d/*; do
  # Only network options: others (such as hooks that empty the download cache) stay on the host.
  [ -f "$file" ] || continue
  if grep -qE '^[[:space:]]*Acquire' "$file" \
     && ! grep -vE '^[[:space:]]*(//.*|#.*|Acquire.*|[{}].*|)$' "$file" | grep -q .; then
    cp "$file" "$root/etc/apt/apt.conf.d/"
  fi
done
mkdir -p "$root/etc/ssl"
rm -rf "$root/etc/ssl/certs"
cp -a /etc/ssl/certs "$root/etc/ssl/certs"
if [ -d /usr/local/share/ca-certificates ]; then
  mkdir -p "$root/usr/local/share"
  cp -a /usr/local/share/ca-certificates "$root/usr/local/share/"
fi
npm_cafile="$(command -v npm >/dev/null 2>&1 && npm config get cafile 2>/dev/null || true)"
if [ -n "$npm_cafile" ] && [ "$npm_cafile" != "null" ] && [ "$npm_cafile" != "undefined" ]; then
  echo "cafile=$npm_cafile" >"$root/root/.npmrc"
fi
[ -f /etc/resolv.conf ] && cp -L /etc/resolv.conf "$root/etc/resolv.conf"
printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts"

bind() { # bind <mount options...> <target inside the root>
  local target="$root${*: -1}"
  mkdir -p "$target"
  mount "${@:1:$#-1}" "$target" || fail "could not mount ${*: -1} in the root"
  mounted+=("$target")
}
bind -t proc proc /proc
bind --bind /sys /sys
bind --bind /dev /dev
bind --bind /dev/pts /dev/pts
bind -t tmpfs -o mode=1777 tmpfs /dev/shm
# The host's downloaded packages, linked in (the same files, no download); the root keeps its own
# apt lock, so an apt run on the host or in another root never stops this one.
if [ -d "$archives" ]; then
  mkdir -p "$root$archives/partial"
  link_debs "$archives" "$root$archives"
fi

# A fresh clone of the committed HEAD: nothing uncommitted or ignored comes along.
git clone --quiet --no-local --no-checkout "$repo" "$root/root/orbelune"
git -C "$root/root/orbelune" checkout --quiet --detach "$head"
log "root ready in $(( $(date +%s) - started )) s; checkout $head"

clean_env=(HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
if [ -n "${NODE_EXTRA_CA_CERTS:-}" ]; then
  clean_env+=("NODE_EXTRA_CA_CERTS=$NODE_EXTRA_CA_CERTS")
fi
# CI=true makes a test that cannot run (a program missing) an error instead of a skip.
if [ -n "${CI:-}" ]; then
  clean_env+=("CI=$CI")
fi

status=0
for command in "$@"; do
  log "running: $command"
  start=$(date +%s)
  # In the background and waited for, so that a signal reaches the trap (and the clean-up) at once.
  chroot "$root" /usr/bin/env -i "${clean_env[@]}" /bin/bash -c "cd /root/orbelune && $command" \
    </dev/null &
  status=0
  wait "$!" || status=$?
  took=$(( $(date +%s) - start ))
  log "$command: exit status $status after $((took / 60)) min $((took % 60)) s"
  [ "$status" -eq 0 ] || break
done
exit "$status"
}
