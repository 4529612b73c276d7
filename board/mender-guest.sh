# shellcheck shell=bash
# Sourced by board/spinor-engine.sh. mender_guest CACHE DIR: Mender's
# client from Debian's armhf packages for the SPI NOR board's guest, which
# has busybox and no C library: DIR/mender (the client) and DIR/lib/, every
# library of the client's closure (its NEEDED entries, followed) under its
# SONAME, with ld-linux-armhf.so.3. The guest copies DIR/lib/ to
# /lib/arm-linux-gnueabihf and links /lib/ld-linux-armhf.so.3; no
# ld.so.cache is needed. The packages are downloaded once into CACHE.
mender_guest() {
  local cache=$1 dir=$2 pkg
  local packages=(mender-client libc6 libgcc-s1 gcc-12-base libglib2.0-0 libssl3
                  liblzma5 libffi8 libmount1 libblkid1 libselinux1 libpcre2-8-0 zlib1g)
  if [[ ! -x $cache/root/usr/bin/mender ]]; then
    printf 'board: downloading mender-client and its libraries (armhf)\n' >&2
    rm -rf "$cache"
    mkdir -p "$cache/debs" "$cache/root"
    (cd "$cache/debs" &&
     apt-get download -qq "${packages[@]/%/:armhf}" 2>&1 | { grep -v unsandboxed || true; })
    for pkg in "$cache"/debs/*.deb; do
      dpkg -x "$pkg" "$cache/root"
    done
  fi
  rm -rf "$dir"
  mkdir -p "$dir/lib"
  cp "$cache/root/usr/bin/mender" "$dir/mender"
  cp -L "$cache/root/lib/arm-linux-gnueabihf/ld-linux-armhf.so.3" "$dir/lib/"
  # The closure, breadth first: each NEEDED name found in the packages'
  # library folders and copied (links resolved) under that name.
  local todo=("$dir/mender") file need found
  while ((${#todo[@]})); do
    file=${todo[0]}
    todo=("${todo[@]:1}")
    for need in $(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      [[ -e $dir/lib/$need ]] && continue
      found=
      for pkg in "$cache/root/lib/arm-linux-gnueabihf" "$cache/root/usr/lib/arm-linux-gnueabihf"; do
        if [[ -e $pkg/$need ]]; then
          found=$pkg/$need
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
