#!/bin/bash
# Builds the SPI NOR board's boot loader: U-Boot from Debian's own source
# package (apt-get source u-boot), evb-ast2600_defconfig with the board's
# fragment board/uboot/evb-ast2600.config and its default environment
# board/uboot/default-env.txt, by Debian's ARM cross compiler, with the
# board's patches board/uboot/*.patch applied to the source. Cached in
# build/board/uboot/: rebuilt only when the package's version, the
# fragment, the environment or a patch change.
#
#   board/uboot-build.sh
#
# Result: build/board/uboot/u-boot-with-spl.bin (SPL and U-Boot, written
# at the chip's offset 0). A fresh machine gets a deb-src entry for the
# archive apt already takes U-Boot's packages from
# (/etc/apt/sources.list.d/fwupdate-deb-src.list) and the build's
# packages; that takes root. One build at a time, under
# build/board/uboot/.lock: the test run builds U-Boot in the background
# while the first board tests run, and a board script that needs it
# waits here until that build is done, then finds it current.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
board=$root/board
out=$root/build/board/uboot
mkdir -p "$out"
say() { printf 'board: %s\n' "$*"; }
exec 8> "$out/.lock"
if ! flock -n 8; then
  say "waiting for another U-Boot build to finish"
  flock 8
fi

# --- Host packages ----------------------------------------------------------------
# The build (bison, flex, libssl-dev for mkimage's signatures), and the
# board's image tools: mkimage and mkenvimage (u-boot-tools), dtc for
# mkimage -f, fw_printenv/fw_setenv (libubootenv-tool).
packages=(gcc-arm-linux-gnueabi make gcc bison flex bc libssl-dev
          dpkg-dev u-boot-tools device-tree-compiler libubootenv-tool)
missing=()
for p in "${packages[@]}"; do
  if [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true) != \
        'install ok installed' ]]; then
    missing+=("$p")
  fi
done
need_root() {
  if ((EUID != 0)); then
    echo "board: $1 needs root: run board/uboot-build.sh as root" >&2
    exit 1
  fi
}
if (( ${#missing[@]} )); then
  need_root "installing ${missing[*]}"
  say "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 \
    --no-install-recommends "${missing[@]}" > /dev/null
fi

version=$(dpkg-query -W -f='${source:Version}' u-boot-tools)
stamp="$version $(cat "$board/uboot/evb-ast2600.config" \
  "$board/uboot/default-env.txt" "$board"/uboot/*.patch "$0" |
  sha256sum | cut -c1-16)"
if [[ -f $out/u-boot-with-spl.bin &&
      "$(cat "$out/.stamp" 2>/dev/null)" == "$stamp" ]]; then
  exit 0
fi

# --- The source package -------------------------------------------------------------
# The archive and suite are those apt installs u-boot-tools from (its
# first "http... suite/main" line in apt-cache policy), with that
# archive's key when its sources entry names one.
src=$out/src-$version
if [[ ! -f $src/.done ]]; then
  list=/etc/apt/sources.list.d/fwupdate-deb-src.list
  if [[ ! -f $list ]]; then
    read -r uri where _ < <(apt-cache policy u-boot-tools |
      awk '$2 ~ /^(https?|file):/ { print $2, $3; exit }')
    if [[ -z ${uri:-} ]]; then
      echo "board: no archive of u-boot-tools in apt-cache policy" >&2
      exit 1
    fi
    suite=${where%%/*}
    component=${where#*/}
    key=$(grep -h -A4 -F "$uri" /etc/apt/sources.list.d/*.sources 2>/dev/null |
      sed -n 's/^Signed-By: *//p' | head -n 1 || true)
    need_root "adding a deb-src entry for $uri $suite"
    say "adding deb-src $uri $suite $component"
    echo "deb-src ${key:+[signed-by=$key] }$uri $suite $component" > "$list"
  fi
  need_root "apt-get update for the source package"
  apt-get update -qq -o DPkg::Lock::Timeout=600 -o Dir::Etc::sourcelist="$list" \
    -o Dir::Etc::sourceparts=- -o APT::Get::List-Cleanup=0
  rm -rf "$out/pkg" "$src"
  mkdir -p "$out/pkg"
  say "apt-get source u-boot=$version"
  (cd "$out/pkg" && apt-get source -qq --download-only "u-boot=$version") \
    > "$out/source.log" 2>&1 || { cat "$out/source.log" >&2; exit 1; }
  dpkg-source -x "$out/pkg"/u-boot_*.dsc "$src" > "$out/source.log" 2>&1 ||
    { cat "$out/source.log" >&2; exit 1; }
  rm -rf "$out/pkg" "$out"/u-boot_*.orig.tar.*
  touch "$src/.done"
fi

# --- The board's patches ----------------------------------------------------------------
# The patches applied last are kept in the source as .fwupdate.patch:
# taken back out before the current ones go in, so the source is the
# package's own plus exactly board/uboot/*.patch.
if [[ -f $src/.fwupdate.patch ]]; then
  patch -d "$src" -p1 -R -s -f < "$src/.fwupdate.patch"
  rm "$src/.fwupdate.patch"
fi
cat "$board"/uboot/*.patch > "$src/.fwupdate.patch.new"
patch -d "$src" -p1 -s -f < "$src/.fwupdate.patch.new"
mv "$src/.fwupdate.patch.new" "$src/.fwupdate.patch"

# --- The build ------------------------------------------------------------------------
# The fragment goes over the defconfig; the default environment is
# named by its path here, which the fragment cannot know.
say "building U-Boot $version (evb-ast2600_defconfig and the board's fragment)"
objdir=$out/obj
rm -rf "$objdir"
mkdir -p "$objdir"
{
  cat "$src/configs/evb-ast2600_defconfig" "$board/uboot/evb-ast2600.config"
  echo "CONFIG_DEFAULT_ENV_FILE=\"$board/uboot/default-env.txt\""
} > "$src/configs/fwupdate_ast2600_defconfig"
make_uboot() {
  make -s -C "$src" O="$objdir" ARCH=arm CROSS_COMPILE=arm-linux-gnueabi- "$@"
}
started=$SECONDS
if ! { make_uboot fwupdate_ast2600_defconfig && make_uboot -j"$(nproc)"; } \
     > "$out/build.log" 2>&1; then
  tail -n 40 "$out/build.log" >&2
  exit 1
fi
# Every line of the fragment must have taken: a symbol Kconfig dropped
# (a dependency not met) would silently build another boot loader.
while IFS= read -r line; do
  [[ $line == CONFIG_* ]] || continue
  if [[ $line == *=n ]]; then
    want="# ${line%=n} is not set"
  else
    want=$line
  fi
  if ! grep -qxF "$want" "$objdir/.config"; then
    echo "board: U-Boot's .config lacks '$want' of the fragment" >&2
    exit 1
  fi
done < "$board/uboot/evb-ast2600.config"
cp "$objdir/u-boot-with-spl.bin" "$out/u-boot-with-spl.bin"
say "U-Boot built in $((SECONDS - started)) s: $(stat -c %s "$out/u-boot-with-spl.bin") bytes"
echo "$stamp" > "$out/.stamp"
