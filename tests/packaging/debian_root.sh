# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by the packaging tests: cached_root NAME PACKAGES prints the folder
# of a minimal Debian root (debootstrap --variant=minbase) of this machine's
# release with the comma-separated PACKAGES added, made from the Debian
# package source that apt is configured with and kept in a cache folder
# between runs ($BRISKLET_TEST_CACHE, /var/cache/brisklet-tests by default),
# made first if the cache has none. A root of another release or other
# packages under the same NAME is removed when the new one is made.

# The Debian release this machine runs, from the source apt is configured with
# for it (whatever its address: a mirror, a proxy, a snapshot).
debian_source() {
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:?}")
  apt-get indextargets --format '$(TARGET_OF) $(IDENTIFIER) $(COMPONENT) $(CODENAME) $(RELEASE) $(REPO_URI)' |
    awk -v codename="$codename" '$1 == "deb" && $2 == "Packages" && $3 == "main" && $4 == codename && $5 == codename {
      print codename, $6; exit }'
}

# cached_root NAME PACKAGES [SETUP]: SETUP, if given, is a function run with
# the new root's folder before it goes into the cache.
cached_root() {
  local name=$1 packages=$2 setup=${3:-} cache=${BRISKLET_TEST_CACHE:-/var/cache/brisklet-tests}
  local source codename uri key made
  source=$(debian_source)
  if [ -z "$source" ]; then
    apt-get update -q >/dev/null
    source=$(debian_source)
  fi
  [ -n "$source" ] || { echo "apt has no Debian source for this release" >&2; return 1; }
  read -r codename uri <<<"$source"
  key=$(echo "minbase $codename $packages 1" | sha256sum | cut -c1-16)
  made=$cache/$name-$codename-$key
  if [ ! -d "$made" ]; then
    mkdir -p "$cache"
    local building
    building=$(mktemp -d "$cache/building.XXXXXX")
    echo "making the Debian root $made from $uri (once; later runs reuse it)" >&2
    # debootstrap takes apt's proxy, if apt has one.
    local http_proxy=
    eval "$(apt-config shell http_proxy Acquire::http::Proxy)"
    [ -n "${http_proxy:-}" ] && export http_proxy
    if ! debootstrap --variant=minbase ${packages:+--include="$packages"} "$codename" "$building/root" "$uri" \
        >"$building/debootstrap.log" 2>&1; then
      tail -n 20 "$building/debootstrap.log" >&2
      rm -rf "$building"
      return 1
    fi
    [ -z "$setup" ] || "$setup" "$building/root"
    rm -rf "$cache/$name"-*
    mv "$building/root" "$made"
    rm -rf "$building"
  fi
  echo "$made"
}
