#!/bin/bash
# tools/wrap-update.sh, checked with the engines' own tools: the Mender
# artifact with mender-artifact (validate with the right key, not with
# another; its type, device type, name and payload), the SWUpdate image
# with cpio and openssl (its members' order, their sha256 in
# sw-description, the CMS signature, the hardware compatibility the
# updater is bound to); the package's compatibility taken from the
# updater's binding, never from a manifest or an option that disagrees;
# a manifest taken only when it packs to the table the updater carries;
# the .swu's version the project's; the self-check refusing a package built unsigned with a key; then what
# it refuses, a table of hostile output names, and that a refusal leaves
# every file as it was. Paths hold spaces throughout.
#   wrap_update_test.sh SOURCE_DIR TOOLS_DIR
# TOOLS_DIR holds the build's fwpack and fwpreview.
set -euo pipefail
source_dir=$1
wrap=$source_dir/tools/wrap-update.sh
module=$source_dir/tools/update-module.sh
export FWUPDATE_HOST_TOOLS=$2
fwpack=$2/fwpack
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
d="$work/a folder"
mkdir "$d"
cd "$d"

# Stand-ins for built updaters: 32-bit little-endian ARM ELF files whose
# .image.table section is a table fwpack packed (the tool reads the
# header and, through fwpreview, the table's binding).
# updater MANIFEST OUT [FWPACK OPTION]...: the updater carrying
# MANIFEST's table; its digest, as fwpack prints it, in "digest[OUT]".
declare -A digest
updater() {
  "$fwpack" "${@:3}" "$1" "$work/table.bin" > "$work/packed.txt"
  digest[$2]=$(sed -n 's/.*, sha256 \([0-9a-f]\{64\}\).*/\1/p' "$work/packed.txt")
  arm-linux-gnueabi-objcopy -I binary -O elf32-littlearm \
    --rename-section .data=.image.table "$work/table.bin" "$2"
}
head -c 4000 /dev/urandom > a
printf 'write a at 0 +4K\n' > "plain.manifest"
printf 'write a at 0 +4K\n# option compatible acme,board-a\noption compatible acme,board-b # ours\n' \
  > "board b.manifest"
printf 'write a at 0 +4K\noption compatible acme,board-a\n' > "board a.manifest"
updater "plain.manifest" "the updater"
updater "board b.manifest" "bound updater"
# The same compatible string, another table; the manifest bound to a
# layout (and to another); the manifest packed plain.
printf 'write a at 0x1000 +4K\noption compatible acme,board-b\n' > "other b.manifest"
updater "other b.manifest" "other updater"
printf 'dev:    size   erasesize  name\nmtd0: 00010000 00001000 "boot"\n' > "my mtd.txt"
sed 's/00010000 /00020000 /' "my mtd.txt" > "other mtd.txt"
updater "board b.manifest" "layout updater" --proc-mtd "my mtd.txt"
updater "board b.manifest" "other layout" --proc-mtd "other mtd.txt"
updater "plain.manifest" "plain updater" --plain
printf 'erase 0x1000..0x0fff\n' > "reversed.manifest"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "my key.pem" 2> /dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "other key.pem" 2> /dev/null
openssl pkey -in "my key.pem" -pubout -out "my public.pem"
openssl pkey -in "other key.pem" -pubout -out "other public.pem"
openssl req -x509 -new -key "my key.pem" -out "my cert.pem" -subj /CN=fwupdate-test \
  -days 30 2> /dev/null
openssl req -x509 -new -key "other key.pem" -out "other cert.pem" -subj /CN=other \
  -days 30 2> /dev/null
# Manifests wrap-update must refuse as fwpack does (see Refusals).
printf 'option compatible acme,a # first\nwrite a at 0 +4K\noption\tcompatible  acme,b\r\n' \
  > "twice.manifest"
printf 'option compatible\n' > "no word.manifest"
printf 'option compatible acme,a acme,b\n' > "two words.manifest"
updater_sha=$(sha256sum < "bound updater" | cut -c1-64)

# refused WHAT ARGS...: exit status 1 and a message.
refused() {
  local what=$1 status=0
  shift
  "$wrap" "$@" > "$work/out.txt" 2>&1 || status=$?
  [[ $status == 1 ]] || fail "$what: exit status $status: $(cat "$work/out.txt")"
  grep -q '^wrap-update: ' "$work/out.txt" || fail "$what: no message: $(cat "$work/out.txt")"
}

# --help: the usage on standard output, nothing built.
"$wrap" --help > "$work/help.txt"
grep -q '^usage: wrap-update.sh mender ' "$work/help.txt" || fail "--help: $(cat "$work/help.txt")"
status=0
"$wrap" mender "the updater" > /dev/null 2>&1 || status=$?
[[ $status == 2 ]] || fail "a missing OUTPUT is not a usage error: $status"

# --- Mender ----------------------------------------------------------------------------
"$wrap" mender --key "my key.pem" --manifest "board b.manifest" "bound updater" "up date.mender" \
  > "$work/out.txt"
grep -q "signed" "$work/out.txt" || fail "mender: $(cat "$work/out.txt")"
mender-artifact validate -k "my public.pem" "up date.mender" > /dev/null 2>&1 ||
  fail "the artifact does not validate with its key"
if mender-artifact validate -k "other public.pem" "up date.mender" > /dev/null 2>&1; then
  fail "the artifact validates with another key"
fi
mender-artifact read -k "my public.pem" "up date.mender" > "$work/read.txt" 2> /dev/null
for want in "Name: board b-${updater_sha:0:12}" "Signature: signed and verified correctly" \
            "Compatible devices: '\[acme,board-b\]'" "Type: *fwupdate" "name: *fwupdate" \
            "checksum: *$updater_sha"; do
  grep -q "$want" "$work/read.txt" || fail "mender-artifact read lacks '$want': $(cat "$work/read.txt")"
done
tar -xOf "up date.mender" data/0000.tar.gz | tar -xzOf - fwupdate | cmp - "bound updater" ||
  fail "the artifact's payload is not the updater"

# An updater bound to no compatible string takes the device type from
# the command line; a PKCS#1 key works as well.
openssl pkey -in "my key.pem" -traditional -out "my pkcs1.pem"
"$wrap" mender --key "my pkcs1.pem" --device-type "qemu board" --name "r 1" \
  --manifest "plain.manifest" "the updater" "named.mender" > /dev/null
mender-artifact read -k "my public.pem" "named.mender" > "$work/read.txt" 2> /dev/null
grep -q "Name: r 1" "$work/read.txt" || fail "--name: $(cat "$work/read.txt")"
grep -q "Compatible devices: '\[qemu board\]'" "$work/read.txt" ||
  fail "--device-type: $(cat "$work/read.txt")"

# Unsigned only when asked.
refused "mender without a key" mender --device-type t "the updater" "unsigned.mender"
[[ ! -e unsigned.mender ]] || fail "a refused unsigned build left its output"
"$wrap" mender --unsigned --device-type t "the updater" "unsigned.mender" > "$work/out.txt"
grep -q UNSIGNED "$work/out.txt" || fail "--unsigned not said: $(cat "$work/out.txt")"
mender-artifact validate "unsigned.mender" > /dev/null 2>&1 || fail "the unsigned artifact is not valid"
if mender-artifact validate -k "my public.pem" "unsigned.mender" > /dev/null 2>&1; then
  fail "an unsigned artifact validates as signed"
fi
refused "mender without a device type" mender --key "my key.pem" "the updater" "x.mender"

# --- SWUpdate ----------------------------------------------------------------------------
"$wrap" swupdate --key "my key.pem" --cert "my cert.pem" "bound updater" "up date.swu" \
  > /dev/null
[[ $(head -c 6 "up date.swu") == 070702 ]] || fail "the .swu is not a cpio archive in crc format"
cpio -it --quiet < "up date.swu" > "$work/members.txt"
printf 'sw-description\nsw-description.sig\nfwupdate-install.sh\nfwupdate\n' |
  diff - "$work/members.txt" || fail "the .swu's members are not in SWUpdate's order"
mkdir "$work/swu" && (cd "$work/swu" && cpio -id --quiet < "$d/up date.swu")
cmp "$work/swu/fwupdate" "bound updater" || fail "the .swu's updater differs"
cmp "$work/swu/fwupdate-install.sh" "$module" || fail "the .swu's script is not update-module.sh"
desc=$work/swu/sw-description
for f in fwupdate fwupdate-install.sh; do
  sum=$(sha256sum < "$work/swu/$f" | cut -c1-64)
  grep -A3 "filename = \"$f\"" "$desc" | grep -q "sha256 = \"$sum\";" ||
    fail "sw-description lacks the sha256 of $f: $(cat "$desc")"
done
grep -q 'type = "postinstall";' "$desc" || fail "the script is not a postinstall script"
grep -Fq 'hardware-compatibility: [ "acme,board-b" ];' "$desc" ||
  fail "hardware compatibility is not the updater's bound string: $(cat "$desc")"
verify() {
  openssl cms -verify -inform DER -in "$work/swu/sw-description.sig" -content "$1" -binary \
    -CAfile "$2" -purpose any -out /dev/null > /dev/null 2>&1
}
verify "$desc" "my cert.pem" || fail "the CMS signature does not verify"
if verify "$desc" "other cert.pem"; then fail "the signature verifies with another certificate"; fi
sed 's/board-b/board-c/' "$desc" > "$work/tampered"
if verify "$work/tampered" "my cert.pem"; then fail "a changed sw-description verifies"; fi

"$wrap" swupdate --unsigned --hardware "rev 2" "the updater" "unsigned.swu" > /dev/null
printf 'sw-description\nfwupdate-install.sh\nfwupdate\n' |
  diff - <(cpio -it --quiet < unsigned.swu) || fail "the unsigned .swu's members"
cpio -i --quiet --to-stdout sw-description < unsigned.swu |
  grep -Fq 'hardware-compatibility: [ "rev 2" ];' || fail "--hardware is not used"
"$wrap" swupdate --unsigned "the updater" "any.swu" > /dev/null
if cpio -i --quiet --to-stdout sw-description < any.swu | grep -q hardware-compatibility; then
  fail "a .swu without a compatibility names one"
fi
refused "swupdate with a key and no certificate" swupdate --key "my key.pem" "the updater" "x.swu"
refused "swupdate without a key" swupdate "the updater" "x.swu"

# --- The package's compatibility is the updater's binding ------------------------------
# Without an option the bound string is the device type and the hardware
# compatibility; an option may repeat it.
"$wrap" mender --unsigned "bound updater" "bound.mender" > /dev/null
mender-artifact read "bound.mender" > "$work/read.txt" 2> /dev/null
grep -q "Compatible devices: '\[acme,board-b\]'" "$work/read.txt" ||
  fail "the bound string is not the device type: $(cat "$work/read.txt")"
"$wrap" swupdate --unsigned --hardware acme,board-b "bound updater" "bound.swu" > /dev/null
cpio -i --quiet --to-stdout sw-description < bound.swu |
  grep -Fq 'hardware-compatibility: [ "acme,board-b" ];' || fail "--hardware repeating the bound string"
# Anything that disagrees with the binding is refused with its reason.
# Each row: what, the expected message after "wrap-update: ", the arguments.
long=$(printf 'x%.0s' {1..128})
while IFS='|' read -r what message args; do
  eval "set -- $args"
  refused "$what" "$@"
  grep -qxF "wrap-update: $message" "$work/out.txt" || fail "$what: $(cat "$work/out.txt")"
  [[ ! -e x.out ]] || fail "$what: a refused package was written"
done << 'END'
another board's manifest|the manifest 'board a.manifest' gives compatible 'acme,board-a', the updater 'bound updater' is bound to 'acme,board-b': not the manifest it was built from|mender --unsigned --manifest "board a.manifest" "bound updater" x.out
a bound manifest for an unbound updater|the manifest 'board b.manifest' gives compatible 'acme,board-b', the updater 'the updater' is bound to '(none)': not the manifest it was built from|swupdate --unsigned --manifest "board b.manifest" "the updater" x.out
an unbound manifest for a bound updater|the manifest 'plain.manifest' gives compatible '(none)', the updater 'bound updater' is bound to 'acme,board-b': not the manifest it was built from|mender --unsigned --manifest plain.manifest "bound updater" x.out
another device type|--device-type 'acme,board-a' disagrees with the compatible string 'acme,board-b' the updater 'bound updater' is bound to (leave it out: the bound string is used)|mender --unsigned --device-type acme,board-a "bound updater" x.out
other hardware|--hardware 'rev 2' disagrees with the compatible string 'acme,board-b' the updater 'bound updater' is bound to (leave it out: the bound string is used)|swupdate --unsigned --hardware "rev 2" "bound updater" x.out
a device type of 128 bytes|the device type of 128 bytes: at most 127|mender --unsigned --device-type $long "the updater" x.out
a control character|the hardware compatibility $'a\E[2Jb' holds a byte other than printable ASCII, or a quote or a backslash|swupdate --unsigned --hardware $'a\033[2Jb' "the updater" x.out
a backslash|the device type 'a\b' holds a byte other than printable ASCII, or a quote or a backslash|mender --unsigned --device-type 'a\b' "the updater" x.out
END

# --- The manifest is the one the updater was built from ------------------------------
# Packed by fwpack (with the listing given), it must be the table the
# updater carries, byte for byte: the compatible string alone is not
# enough. Each row: what, the expected message after "wrap-update: "
# (@NAME@: the digest fwpack printed for updater NAME), the arguments.
while IFS='|' read -r what message args; do
  eval "set -- $args"
  refused "$what" "$@"
  for u in "${!digest[@]}"; do message=${message//@$u@/${digest[$u]}}; done
  grep -qxF "wrap-update: $message" "$work/out.txt" || fail "$what: $(cat "$work/out.txt")"
  [[ ! -e x.out ]] || fail "$what: a refused package was written"
done << 'END'
another table, the same compatible string|the manifest 'other b.manifest' packs to sha256 @other updater@, the updater 'bound updater' carries sha256 @bound updater@: not the manifest it was built from|mender --unsigned --manifest "other b.manifest" "bound updater" x.out
a layout binding without the listing|the manifest 'board b.manifest' packs to sha256 @bound updater@, the updater 'layout updater' carries sha256 @layout updater@ bound to a layout: give --proc-mtd the listing it was built with|swupdate --unsigned --manifest "board b.manifest" "layout updater" x.out
a listing for an unbound updater|the manifest 'board b.manifest' packs to sha256 @layout updater@, the updater 'bound updater' carries sha256 @bound updater@: not the manifest and listing it was built from|mender --unsigned --manifest "board b.manifest" --proc-mtd "my mtd.txt" "bound updater" x.out
another listing|the manifest 'board b.manifest' packs to sha256 @other layout@, the updater 'layout updater' carries sha256 @layout updater@: not the manifest and listing it was built from|mender --unsigned --manifest "board b.manifest" --proc-mtd "other mtd.txt" "layout updater" x.out
a plain updater|the manifest 'plain.manifest' packs to sha256 @the updater@, the updater 'plain updater' carries a plain table: not the manifest it was built from|mender --unsigned --device-type t --manifest plain.manifest "plain updater" x.out
a manifest fwpack refuses|fwpack refuses the manifest 'reversed.manifest': fwpack: reversed.manifest:1: range 0x00001000..0x00000fff ends before it starts|mender --unsigned --manifest reversed.manifest "the updater" x.out
END
"$wrap" mender --unsigned --manifest "board b.manifest" --proc-mtd "my mtd.txt" \
  "layout updater" "layout.mender" > /dev/null || fail "the layout-bound updater with its listing"
status=0
"$wrap" mender --unsigned --proc-mtd "my mtd.txt" "layout updater" x.out > /dev/null 2>&1 || status=$?
[[ $status == 2 && ! -e x.out ]] || fail "--proc-mtd without --manifest: status $status"

# 127 bytes of the whole allowed set, space included, are a device type.
allowed=" !#\$%&'()*+,-./09:;<=>?@AZ[]^_\`az{|}~"
type127=${long:0:127-${#allowed}}$allowed
"$wrap" mender --unsigned --device-type "$type127" "the updater" "127.mender" > /dev/null ||
  fail "a device type of 127 allowed bytes is refused"
mender-artifact read "127.mender" > "$work/read.txt" 2> /dev/null
grep -qF "Compatible devices: '[$type127]'" "$work/read.txt" ||
  fail "the device type of 127 bytes: $(cat "$work/read.txt")"

# --- The .swu's version: the project's -------------------------------------------------
version=$(sed -n 's/^project(fwupdate VERSION \([^ )]*\).*/\1/p' "$source_dir/CMakeLists.txt")
cpio -i --quiet --to-stdout sw-description < any.swu | grep -qxF "	version = \"$version\";" ||
  fail "the .swu's version is not the project's $version"
# A copy of the tools under a project of another version, then of one
# whose project() names no version.
mkdir -p "$work/project/tools"
cp "$wrap" "$source_dir/tools/output_path.sh" "$module" "$work/project/tools/"
printf 'project(fwupdate VERSION 12.3.45 LANGUAGES C CXX ASM)\n' > "$work/project/CMakeLists.txt"
"$work/project/tools/wrap-update.sh" swupdate --unsigned "the updater" "v.swu" > /dev/null
cpio -i --quiet --to-stdout sw-description < v.swu | grep -qxF '	version = "12.3.45";' ||
  fail "the .swu's version is not the project's 12.3.45"
rm v.swu
printf 'project(fwupdate LANGUAGES C CXX ASM)\n' > "$work/project/CMakeLists.txt"
status=0
"$work/project/tools/wrap-update.sh" swupdate --unsigned "the updater" "v.swu" > "$work/out.txt" 2>&1 ||
  status=$?
[[ $status == 1 && ! -e v.swu ]] || fail "a project without a version: status $status"
grep -qxF "wrap-update: no project version in '$work/project/tools/../CMakeLists.txt' for the .swu's version" \
  "$work/out.txt" || fail "a project without a version: $(cat "$work/out.txt")"

# --- The self-check ----------------------------------------------------------------------
# Copies of the script that build unsigned although a key is given (the
# key dropped from mender-artifact's command, the signature from the
# .swu), the second one also checking with a key file that is not there
# (mender-artifact validate then goes on and passes): their own check
# must refuse the package and leave no output.
cp "$source_dir/CMakeLists.txt" "$work/"
for copy in unsigned no-key; do
  mkdir "$work/$copy"
  cp "$source_dir/tools/output_path.sh" "$module" "$work/$copy/"
  # shellcheck disable=SC2016 # sed expressions, not the shell's
  plants=(-e 's/ "\${sign\[@\]}" / /' -e 's/^    members+=(sw-description.sig)$/    :/')
  if [[ $copy == no-key ]]; then
    # shellcheck disable=SC2016
    plants+=(-e 's|^  check=(-k "\$work/public.pem")$|  check=(-k no-key.pem)|')
  fi
  sed "${plants[@]}" "$wrap" > "$work/$copy/wrap-update.sh"
  chmod +x "$work/$copy/wrap-update.sh"
  [[ $(diff "$wrap" "$work/$copy/wrap-update.sh" | grep -c '^>') == $((${#plants[@]} / 2)) ]] ||
    fail "the $copy build was not planted in the copy"
done
while IFS='|' read -r copy message args; do
  eval "set -- $args"
  status=0
  "$work/$copy/wrap-update.sh" "$@" > "$work/out.txt" 2>&1 || status=$?
  [[ $status == 1 ]] || fail "$copy $1: status $status: $(cat "$work/out.txt")"
  grep -qxF "wrap-update: $message" "$work/out.txt" || fail "$copy $1: $(cat "$work/out.txt")"
  [[ ! -e planted ]] || fail "$copy $1: an unsigned package was kept"
done << 'END'
unsigned|the artifact does not validate: missing signature|mender --key "my key.pem" --device-type t "the updater" planted
no-key|the artifact fails its check: mender-artifact read says 'Error reading key file: open no-key.pem: no such file or directory', not 'Signature: signed and verified correctly'|mender --key "my key.pem" --device-type t "the updater" planted
unsigned|the .swu fails its check: it holds sw-description fwupdate-install.sh fwupdate instead of sw-description sw-description.sig fwupdate-install.sh fwupdate|swupdate --key "my key.pem" --cert "my cert.pem" "the updater" planted
END

# --- Refusals: every file stays as it was ------------------------------------------------
cp "up date.mender" "$work/keep.mender"
sum_before=$(sha256sum -- * | sha256sum)
refused "a missing updater" mender --key "my key.pem" --device-type t "no updater" "up date.mender"
refused "a folder as updater" mender --key "my key.pem" --device-type t "$work" "up date.mender"
refused "an updater for another machine" mender --key "my key.pem" --device-type t /bin/sh \
  "up date.mender"
refused "a missing key" mender --key "no key" --device-type t "the updater" "up date.mender"
refused "a key that is no key" mender --key "board b.manifest" --device-type t "the updater" \
  "up date.mender"
# The manifest read as fwpack reads it: an option given twice (however
# spaced), or without its one word, is refused with fwpack's words.
for m in "twice.manifest:3: option compatible is set again: line 1 set it already" \
         "no word.manifest:1: expected 'option compatible STRING'" \
         "two words.manifest:1: expected 'option compatible STRING'"; do
  for e in mender swupdate; do
    refused "${m%%:*} ($e)" "$e" --unsigned --manifest "${m%%:*}" "the updater" "up date.mender"
    grep -qxF "wrap-update: $m" "$work/out.txt" || fail "${m%%:*} ($e): $(cat "$work/out.txt")"
  done
done
refused "a missing manifest" mender --key "my key.pem" --manifest "no manifest" "the updater" \
  "up date.mender"
refused "the output is the updater" mender --key "my key.pem" --device-type t "the updater" \
  "the updater"
ln -s "my key.pem" "link to key"
refused "the output links to the key" swupdate --key "my key.pem" --cert "my cert.pem" \
  "the updater" "link to key"
refused "a quote in the name" mender --key "my key.pem" --device-type t --name 'a"b' \
  "the updater" "up date.mender"
refused "a device as output" mender --key "my key.pem" --device-type t "the updater" /dev/null
refused "a folder as output" mender --key "my key.pem" --device-type t "the updater" "$work"
ln -s "$work/nothing here" "dangling link"
refused "a dangling link as output" mender --key "my key.pem" --device-type t "the updater" \
  "dangling link"
[[ ! -e $work/nothing\ here ]] || fail "a dangling link was followed"
refused "a missing output folder" mender --key "my key.pem" --device-type t "the updater" \
  "no folder/x.mender"
rm "link to key" "dangling link"
[[ $(sha256sum -- * | sha256sum) == "$sum_before" ]] || fail "a refusal changed a file"
cmp "up date.mender" "$work/keep.mender" || fail "a refusal changed the old output"
for f in .wrap-update*; do
  [[ ! -e $f ]] || fail "a temporary file was left behind: $f"
done
[[ -c /dev/null ]] || fail "/dev/null is no longer a device"

# A link to an existing file stays a link; the file it names is replaced.
ln -s "up date.swu" "link.swu"
"$wrap" swupdate --unsigned "the updater" "link.swu" > /dev/null
[[ -L link.swu ]] || fail "the link at OUTPUT was replaced"
cmp "up date.swu" any.swu || fail "the file the link names was not replaced"

# --- Hostile output names ------------------------------------------------------------------
# Every name kept byte for byte (a trailing newline too), every link
# followed to the file it names or refused, never another file written.
# Each row: the case, then "lands PATH" (the package is at PATH, the
# links are still links) or "refused MESSAGE", then OUTPUT.
n="$work/names"
mkdir "$n" "$n/dir" "$n/dir"$'\n' "$n/sub" "$n/nofolder"
cd "$n"
for v in new gone plain dir/out.mender sub/t.mender; do echo victim > "$v"; done
# The files the links name, beside the victims their names cut short.
echo old > new$'\n'
echo old > new$'\n\n'
ln -s new$'\n' "link to newline"
ln -s new$'\n\n' "link to newlines"
ln -s t.mender sub/rel
ln "$d/the updater" hard
ln -s "$d/my key.pem" k1
ln -s k1 k2
ln -s sub to-folder
ln -s /dev/null to-null
ln -s loop loop
ln -s gone$'\n' dangling
victims=$(sha256sum new gone plain dir/out.mender)
at=''
while IFS='|' read -r what expect out; do
  eval "out=$out"
  status=0
  "$wrap" mender --key "$d/my key.pem" --device-type t -- "$d/the updater" "$out" \
    > "$work/out.txt" 2>&1 || status=$?
  if [[ $expect == lands* ]]; then
    eval "at=${expect#lands }"
    [[ $status == 0 ]] || fail "$what: status $status: $(cat "$work/out.txt")"
    [[ $(tar -tf "$at" | head -n 1) == version ]] || fail "$what: no artifact at ${at@Q}"
    [[ $out == "$at" || -L $out ]] || fail "$what: the link was replaced"
  else
    [[ $status == 1 ]] || fail "$what: status $status: $(cat "$work/out.txt")"
    # @d@: the folder of the inputs.
    expect=${expect//@d@/$d}
    grep -qxF "wrap-update: ${expect#refused }" "$work/out.txt" || fail "$what: $(cat "$work/out.txt")"
  fi
  [[ $(sha256sum new gone plain dir/out.mender) == "$victims" ]] || fail "$what: another file was written"
done << 'END'
a link to a name ending in a newline|lands new$'\n'|"link to newline"
a link to a name ending in newlines|lands new$'\n\n'|"link to newlines"
a name ending in a newline|lands plain$'\n'|plain$'\n'
a folder whose name ends in a newline|lands dir$'\n'/out.mender|dir$'\n'/out.mender
a relative link in another folder|lands sub/t.mender|sub/rel
a name with spaces and a leading dash|lands "-o x.mender"|"-o x.mender"
a hard link to the updater|refused OUTPUT 'hard' is the input '@d@/the updater'; refusing to write over it|hard
a chain of links to the key|refused OUTPUT 'k2' is the input '@d@/my key.pem'; refusing to write over it|k2
a link to a folder|refused OUTPUT 'to-folder' exists and is not a regular file (a device, FIFO, socket or folder); refusing to write into it or replace it|to-folder
a link to a device|refused OUTPUT 'to-null' exists and is not a regular file (a device, FIFO, socket or folder); refusing to write into it or replace it|to-null
a link to itself|refused OUTPUT 'loop' is a symbolic link to nothing; refusing to follow it|loop
a dangling link to a name ending in a newline|refused OUTPUT 'dangling' is a symbolic link to nothing; refusing to follow it|dangling
a folder's name|refused OUTPUT '.' exists and is not a regular file (a device, FIFO, socket or folder); refusing to write into it or replace it|.
a name ending in a slash|refused OUTPUT 'x/' names a folder, not a file in it|x/
a folder that is not there|refused OUTPUT $'nofolder\n/x': its folder $'nofolder\n' does not exist|nofolder$'\n'/x
END

# --- The .swu's install script with an A/B updater -------------------------------------
# fwupdate-install.sh as the .swu carries it, run as SWUpdate runs it
# (postinst UPDATER), with stand-in updaters: an A/B install that
# switches the boot keeps the updater in the state folder for
# fwupdate-confirm.sh and asks for a reboot; a plain install, a failed
# one or a confirmation keeps nothing; a state folder that cannot keep
# it fails the install. Under dash and busybox's sh.
# stand_in FILE STATUS LINE...: an updater printing LINEs, exiting STATUS.
stand_in() {
  local file=$1 status=$2
  shift 2
  { echo '#!/bin/sh'; printf 'echo "%s"\n' "$@" "fwupdate end!"; echo "exit $status"; } > "$file"
}
install_sh=$work/swu/fwupdate-install.sh
ab=("slot a running, slot b to be written" "boot switched to slot b: environment copy 2 written")
for sh in dash "busybox sh"; do
  read -ra run_sh <<< "$sh"
  # Each row: what | the updater's status | its report (lines split at
  # ';') | the install's status | kept or not | the log's last line.
  while IFS='|' read -r what ustatus lines want kept last; do
    state="$work/install state"
    rm -rf "$state"
    IFS=';' read -ra report <<< "$lines"
    stand_in "$work/swu updater" "$ustatus" "${report[@]}"
    status=0
    FWUPDATE_STATE_DIR=$state "${run_sh[@]}" "$install_sh" postinst "$work/swu updater" \
      > "$work/out.txt" 2> "$work/err.txt" || status=$?
    [[ $status == "$want" ]] || fail "$sh: install, $what: status $status: $(cat "$work/out.txt" "$work/err.txt")"
    [[ ! -s $work/err.txt ]] || fail "$sh: install, $what: standard error: $(cat "$work/err.txt")"
    last=${last//@state@/$state}
    [[ $(tail -n 1 "$work/out.txt") == "fwupdate-module: $last" ]] ||
      fail "$sh: install, $what: $(cat "$work/out.txt")"
    if [[ $kept == kept ]]; then
      if ! cmp -s "$work/swu updater" "$state/fwupdate" || [[ ! -x $state/fwupdate ]]; then
        fail "$sh: install, $what: the updater is not kept, executable, in the state folder"
      fi
    elif [[ -e $state/fwupdate ]]; then
      fail "$sh: install, $what: an updater was kept"
    fi
  done << 'END'
an A/B install|0|slot a running, slot b to be written;boot switched to slot b: environment copy 2 written|0|kept|boot switched to slot b: reboot to run it; fwupdate-confirm.sh confirms it at boot with '@state@/fwupdate'
a switch in place already|0|slot b running, slot a to be written;boot switched to slot a: environment unchanged|0|kept|boot switched to slot a: reboot to run it; fwupdate-confirm.sh confirms it at boot with '@state@/fwupdate'
a plain install|0|index:0|0|none|exit status 0: every entry was placed (report in @state@/report)
an A/B install that fails|250|slot a running, slot b to be written|250|none|exit status 250: a seek or a write failed (report in @state@/report)
the same update run from the new slot|0|slot b running holds this update;slot b confirmed: environment copy 1 written|0|none|exit status 0: every entry was placed (report in @state@/report)
END
  # The state folder's "fwupdate" a folder: the updater cannot be kept,
  # the install fails and says why; the folder is left as it was.
  stand_in "$work/swu updater" 0 "${ab[@]}"
  mkdir -p "$state/fwupdate"
  status=0
  FWUPDATE_STATE_DIR=$state "${run_sh[@]}" "$install_sh" postinst "$work/swu updater" \
    > "$work/out.txt" 2>&1 || status=$?
  [[ $status == 1 && -d $state/fwupdate && ! -e $state/fwupdate.new ]] ||
    fail "$sh: install, the updater cannot be kept: status $status"
  grep -qxF "fwupdate-module: cannot keep the updater as '$state/fwupdate' for the confirmation at boot; the install fails: slot b would not be confirmed" \
    "$work/out.txt" || fail "$sh: install, the updater cannot be kept: $(cat "$work/out.txt")"
done

echo "wrap-update ok"
