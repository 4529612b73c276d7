#!/bin/bash
# tools/wrap-update.sh, checked with the engines' own tools: the Mender
# artifact with mender-artifact (validate with the right key, not with
# another; its type, device type, name and payload), the SWUpdate image
# with cpio and openssl (its members' order, their sha256 in
# sw-description, the CMS signature, the hardware compatibility from the
# manifest); then what it refuses, and that a refusal leaves every file
# as it was. Paths hold spaces throughout.
#   wrap_update_test.sh SOURCE_DIR
set -euo pipefail
wrap=$1/tools/wrap-update.sh
module=$1/tools/update-module.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
d="$work/a folder"
mkdir "$d"
cd "$d"

# A stand-in for a built updater: a 32-bit little-endian ARM ELF header
# and some bytes (the tool reads the header only).
{
  printf '\177ELF\001\001\001\000\000\000\000\000\000\000\000\000'
  printf '\002\000\050\000'
  head -c 5000 /dev/urandom
} > "the updater"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "my key.pem" 2> /dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "other key.pem" 2> /dev/null
openssl pkey -in "my key.pem" -pubout -out "my public.pem"
openssl pkey -in "other key.pem" -pubout -out "other public.pem"
openssl req -x509 -new -key "my key.pem" -out "my cert.pem" -subj /CN=fwupdate-test \
  -days 30 2> /dev/null
openssl req -x509 -new -key "other key.pem" -out "other cert.pem" -subj /CN=other \
  -days 30 2> /dev/null
printf 'write a at 0 +4K\n# option compatible acme,board-a\noption compatible acme,board-b # ours\n' \
  > "board b.manifest"
# Manifests wrap-update must refuse as fwpack does (see Refusals).
printf 'option compatible acme,a # first\nwrite a at 0 +4K\noption\tcompatible  acme,b\r\n' \
  > "twice.manifest"
printf 'option compatible\n' > "no word.manifest"
printf 'option compatible acme,a acme,b\n' > "two words.manifest"
updater_sha=$(sha256sum < "the updater" | cut -c1-64)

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
"$wrap" mender --key "my key.pem" --manifest "board b.manifest" "the updater" "up date.mender" \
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
tar -xOf "up date.mender" data/0000.tar.gz | tar -xzOf - fwupdate | cmp - "the updater" ||
  fail "the artifact's payload is not the updater"

# The command line wins over the manifest; a PKCS#1 key works as well.
openssl pkey -in "my key.pem" -traditional -out "my pkcs1.pem"
"$wrap" mender --key "my pkcs1.pem" --device-type "qemu board" --name "r 1" \
  --manifest "board b.manifest" "the updater" "named.mender" > /dev/null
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
"$wrap" swupdate --key "my key.pem" --cert "my cert.pem" --manifest "board b.manifest" \
  "the updater" "up date.swu" > /dev/null
[[ $(head -c 6 "up date.swu") == 070702 ]] || fail "the .swu is not a cpio archive in crc format"
cpio -it --quiet < "up date.swu" > "$work/members.txt"
printf 'sw-description\nsw-description.sig\nfwupdate-install.sh\nfwupdate\n' |
  diff - "$work/members.txt" || fail "the .swu's members are not in SWUpdate's order"
mkdir "$work/swu" && (cd "$work/swu" && cpio -id --quiet < "$d/up date.swu")
cmp "$work/swu/fwupdate" "the updater" || fail "the .swu's updater differs"
cmp "$work/swu/fwupdate-install.sh" "$module" || fail "the .swu's script is not update-module.sh"
desc=$work/swu/sw-description
for f in fwupdate fwupdate-install.sh; do
  sum=$(sha256sum < "$work/swu/$f" | cut -c1-64)
  grep -A3 "filename = \"$f\"" "$desc" | grep -q "sha256 = \"$sum\";" ||
    fail "sw-description lacks the sha256 of $f: $(cat "$desc")"
done
grep -q 'type = "postinstall";' "$desc" || fail "the script is not a postinstall script"
grep -Fq 'hardware-compatibility: [ "acme,board-b" ];' "$desc" ||
  fail "hardware compatibility is not the manifest's option compatible: $(cat "$desc")"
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
echo "wrap-update ok"
