# shellcheck shell=bash
# Sourced by the benchmarks. bench_armhf_tools DIR: flashcp and strace
# from Debian's armhf packages (mtd-utils, strace) with the C library they
# load, taken apart into DIR (usr/sbin/flashcp, usr/bin/strace,
# lib/arm-linux-gnueabihf/); downloaded once.
bench_armhf_tools() {
  local tools=$1 debs=$1.debs deb
  if [[ -x $tools/usr/sbin/flashcp && -x $tools/usr/bin/strace ]]; then
    return 0
  fi
  printf 'bench: downloading mtd-utils, strace and libc6 (armhf)\n' >&2
  rm -rf "$tools" "$debs"
  mkdir -p "$tools" "$debs"
  (cd "$debs" &&
   apt-get download -qq mtd-utils:armhf strace:armhf libc6:armhf 2>&1 |
     { grep -v unsandboxed || true; })
  for deb in "$debs"/*.deb; do
    dpkg -x "$deb" "$tools"
  done
}
