# shellcheck shell=bash
# Sourced by board/spinor-engine.sh and board/spinor-swupdate.sh.
# engine_guest PACKAGE BINARY CACHE DIR: an update engine's client from
# Debian's armhf packages for the SPI NOR board's guest, which has busybox
# and no C library: DIR/<BINARY's name> (BINARY is its path in the
# package, e.g. usr/bin/mender) and DIR/lib/, every library of its closure
# (its NEEDED entries, followed) under its SONAME, with
# ld-linux-armhf.so.3. The guest copies DIR/lib/ to /lib/arm-linux-gnueabihf
# and links /lib/ld-linux-armhf.so.3; no ld.so.cache is needed.
#
# The packages are PACKAGE:armhf and the libraries of its dependencies
# (apt-cache depends, followed), downloaded and taken apart once into
# CACHE, never installed.
engine_guest() {
  local package=$1 binary=$2 cache=$3 dir=$4 deb
  if [[ ! -x $cache/root/$binary ]]; then
    printf 'board: downloading %s and its libraries (armhf)\n' "$package" >&2
    local packages
    mapfile -t packages < <(
      apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
        --no-breaks --no-replaces --no-enhances "$package:armhf" 2> /dev/null |
        grep -E '^(lib[^ ]*|gcc-[0-9]+-base|zlib1g|'"$package"'):armhf$' | sort -u)
    rm -rf "$cache"
    mkdir -p "$cache/debs" "$cache/root"
    (cd "$cache/debs" &&
     apt-get download -qq "${packages[@]}" 2>&1 | { grep -v unsandboxed || true; })
    for deb in "$cache"/debs/*.deb; do
      dpkg -x "$deb" "$cache/root"
    done
    [[ -x $cache/root/$binary ]] || { echo "board: no $binary in $package" >&2; return 1; }
  fi
  rm -rf "$dir"
  mkdir -p "$dir/lib"
  cp "$cache/root/$binary" "$dir/"
  cp -L "$cache/root/lib/arm-linux-gnueabihf/ld-linux-armhf.so.3" "$dir/lib/"
  # The closure, breadth first: each NEEDED name found in the packages'
  # library folders and copied (links resolved) under that name.
  local todo=("$dir/$(basename "$binary")") file need found folder
  while ((${#todo[@]})); do
    file=${todo[0]}
    todo=("${todo[@]:1}")
    for need in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      [[ -e $dir/lib/$need ]] && continue
      found=
      for folder in "$cache/root/lib/arm-linux-gnueabihf" "$cache/root/usr/lib/arm-linux-gnueabihf"; do
        if [[ -e $folder/$need ]]; then
          found=$folder/$need
          break
        fi
      done
      if [[ -z $found ]]; then
        echo "board: $need (needed by $(basename "$file")) is in none of the packages" >&2
        return 1
      fi
      cp -L "$found" "$dir/lib/$need"
      todo+=("$dir/lib/$need")
    done
  done
}
