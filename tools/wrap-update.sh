#!/bin/bash
# Wraps a built updater (tools/build-update.sh) for an update engine.
#
#   tools/wrap-update.sh mender   [--key KEY | --unsigned] [--device-type TYPE] [--name NAME]
#                                 [--manifest MANIFEST [--proc-mtd FILE]] UPDATER OUTPUT
#   tools/wrap-update.sh swupdate [--key KEY --cert CERT | --unsigned] [--hardware REV] [--name NAME]
#                                 [--manifest MANIFEST [--proc-mtd FILE]] UPDATER OUTPUT
#
# mender: a Mender artifact (format 3) whose one payload, of Update Module
# type "fwupdate", is the updater, signed with KEY (RSA or ECDSA, PEM,
# PKCS#1/SEC1 or PKCS#8). swupdate: an SWUpdate image (cpio, crc format):
# sw-description, its CMS signature (KEY and its certificate CERT), the
# install script (tools/update-module.sh) and the updater, each with its
# sha256 in sw-description; its version is the project's (the
# project() VERSION of the top-level CMakeLists.txt).
#
# The device type (mender) and the hardware compatibility (swupdate) are
# the compatible string that the updater's binding records (read by
# fwpreview --print-compatible), so that the package names the device the
# updater itself accepts: --device-type or --hardware may repeat it, never
# differ from it. Only an updater bound to no compatible string takes
# them from the command line (mender needs one, a .swu without one goes
# to any device). Every such string is 1 to 127 bytes, each printable
# ASCII (0x20 to 0x7e) other than the double quote and the backslash, as
# fwpack's rule for "option compatible STRING".
#
# MANIFEST is the one the updater was built from: its name (less
# ".manifest") starts the default NAME, NAME-<the updater's sha256, 12
# digits>; its "option compatible STRING" (read as fwpack reads it, a
# manifest that gives it twice refused) must be the one the updater
# records; and the manifest, packed by fwpack (with --proc-mtd FILE, the
# listing the updater was built against, as tools/build-update.sh packs
# it), must give the very table the updater's .image.table section
# holds: the same seal digest, so the same entries, data and binding. Any
# other manifest is refused. NAME is the artifact name, or the .swu's
# description.
#
# fwpreview and fwpack are FWUPDATE_HOST_TOOLS/fwpreview and fwpack when
# that names a folder (a host build's tools/, as for build-update.sh),
# else the ones on PATH; the section is read with arm-linux-gnueabi-objcopy.
#
# An unsigned build is refused unless --unsigned is given. A signed
# package is checked before it is kept: its signature verified with the
# public key derived from KEY, an unsigned result refused. OUTPUT is
# written as fwpack writes (tools/output_path.sh): to a new file in
# OUTPUT's folder renamed over it, never through a device, FIFO or
# folder, never over an input; a symbolic link is followed to an existing
# file, a dangling one refused.
# Exit status 0, 1 (refused or failed), 2 (usage).
set -euo pipefail

usage() {
  cat << 'END'
usage: wrap-update.sh mender   [--key KEY | --unsigned] [--device-type TYPE] [--name NAME]
                               [--manifest MANIFEST [--proc-mtd FILE]] UPDATER OUTPUT
       wrap-update.sh swupdate [--key KEY --cert CERT | --unsigned] [--hardware REV] [--name NAME]
                               [--manifest MANIFEST [--proc-mtd FILE]] UPDATER OUTPUT
END
}
die() {
  echo "wrap-update: $*" >&2
  exit 1
}
tools_dir=$(dirname -- "${BASH_SOURCE[0]}")
# shellcheck source=tools/output_path.sh
source "$tools_dir/output_path.sh"

help() {
  usage
  cat << 'END'
Wraps a built updater for an update engine (tools/README.md,
docs/delivery.md).

  --key KEY           sign with KEY (PEM private key)
  --cert CERT         swupdate: KEY's certificate, for the CMS signature
  --unsigned          build an unsigned package (refused otherwise)
  --device-type TYPE  mender: the device type; only the compatible string
                      the updater records, or for an updater bound to none
  --hardware REV      swupdate: the hardware compatibility, as TYPE
  --name NAME         the artifact name (mender) or the description
                      (swupdate); default MANIFEST's name and the digest
  --manifest MANIFEST the manifest the updater was built from, checked
                      against it
  --proc-mtd FILE     with --manifest: the /proc/mtd copy it was built with
  --help, -h          print this help
  --version           print the version
Options take their value as --opt VALUE or --opt=VALUE; -- ends them.
Exit status: 0 written, 1 refused or failed, 2 usage error.
END
}
# The project's version: CMakeLists.txt's project() line beside the
# tools, else the built tools' own.
version() {
  local cmake=$tools_dir/../CMakeLists.txt
  if [[ -r $cmake ]]; then
    sed -n 's/^project(fwupdate VERSION \([0-9.]*\).*/\1/p' "$cmake"
  else
    "${FWUPDATE_HOST_TOOLS:+$FWUPDATE_HOST_TOOLS/}fwpreview" --version |
      sed 's/^fwpreview //'
  fi
}
case ${1-} in
  --help | -h) help; exit 0 ;;
  --version) echo "wrap-update.sh $(version)"; exit 0 ;;
esac
engine=${1-}
case $engine in
  mender | swupdate) shift ;;
  -?*) echo "wrap-update: unknown option $(shown "$engine"); see wrap-update.sh --help" >&2; exit 2 ;;
  *) usage >&2; exit 2 ;;
esac

key='' cert='' device_type='' name='' manifest='' proc_mtd='' hardware='' unsigned=0
args=()
while (($#)); do
  case $1 in
    --unsigned) unsigned=1; shift ;;
    --help | -h) help; exit 0 ;;
    --version) echo "wrap-update.sh $(version)"; exit 0 ;;
    --key=* | --cert=* | --device-type=* | --name=* | --manifest=* | --proc-mtd=* | --hardware=*)
      set -- "${1%%=*}" "${1#*=}" "${@:2}" ;;
    --key | --cert | --device-type | --name | --manifest | --proc-mtd | --hardware)
      (($# >= 2)) || { usage >&2; exit 2; }
      case $1 in
        --key) key=$2 ;;
        --cert) cert=$2 ;;
        --device-type) device_type=$2 ;;
        --name) name=$2 ;;
        --manifest) manifest=$2 ;;
        --proc-mtd) proc_mtd=$2 ;;
        --hardware) hardware=$2 ;;
      esac
      shift 2 ;;
    --) shift; args+=("$@"); break ;;
    -?*) echo "wrap-update: unknown option $(shown "$1"); see wrap-update.sh --help" >&2; exit 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
if ((${#args[@]} != 2)); then
  usage >&2
  exit 2
fi
updater=${args[0]}
output=${args[1]}
if [[ $engine == mender && -n $cert$hardware ]] ||
   [[ $engine == swupdate && -n $device_type ]]; then
  echo "wrap-update: --cert and --hardware are for swupdate, --device-type for mender" >&2
  exit 2
fi
if [[ -n $proc_mtd && -z $manifest ]]; then
  echo "wrap-update: --proc-mtd is the listing the manifest was packed with: give --manifest" >&2
  exit 2
fi

# --- Inputs --------------------------------------------------------------------
# input FILE WHAT: a readable regular file (a link to one counts).
input() {
  [[ -e $1 ]] || die "$2 $(shown "$1") does not exist"
  [[ -f $1 ]] || die "$2 $(shown "$1") is not a regular file"
  [[ -r $1 ]] || die "$2 $(shown "$1") cannot be read"
}
# text_field VALUE WHAT: one line of printable text, no quote or backslash
# (it goes into sw-description as a string and into the artifact's header).
text_field() {
  [[ -n $1 ]] || die "$2 is empty"
  ((${#1} <= 256)) || die "$2 is longer than 256 characters"
  [[ $1 =~ ^[[:print:]]+$ && $1 != *[\"\\]* ]] ||
    die "$2 $(shown "$1") holds a control character, a quote or a backslash"
}
# compatible_field VALUE WHAT: the rule for a compatible string, the
# device type and the hardware compatibility: 1 to 127 bytes, each
# printable ASCII other than '"' and '\'.
compatible_field() {
  local LC_ALL=C
  [[ -n $1 ]] || die "$2 is empty"
  ((${#1} <= 127)) || die "$2 of ${#1} bytes: at most 127"
  [[ $1 != *[!\ -~]* && $1 != *[\"\\]* ]] ||
    die "$2 $(shown "$1") holds a byte other than printable ASCII, or a quote or a backslash"
}

input "$updater" "the updater"
# A static 32-bit little-endian ARM ELF: the bytes at 0, 4, 5 and 18.
header=$(od -An -tx1 -N20 -v "$updater" | tr -d ' \n')
[[ ${header:0:8} == 7f454c46 && ${header:8:4} == 0101 && ${header:36:4} == 2800 ]] ||
  die "the updater $(shown "$updater") is not a 32-bit little-endian ARM executable"

if ((unsigned)); then
  [[ -z $key$cert ]] || { echo "wrap-update: --unsigned with --key or --cert" >&2; exit 2; }
else
  [[ -n $key ]] ||
    die "refusing an unsigned build: give --key KEY$([[ $engine == swupdate ]] && echo " --cert CERT") (or --unsigned)"
  input "$key" "the key"
  if [[ $engine == swupdate ]]; then
    [[ -n $cert ]] || die "refusing an unsigned build: --key needs --cert CERT (or --unsigned)"
    input "$cert" "the certificate"
  fi
fi

work=$(mktemp -d)
staged=
cleanup() {
  rm -rf "$work"
  if [[ -n $staged ]]; then rm -rf "$staged"; fi
}
trap cleanup EXIT

# The compatible string the updater is bound to, as fwpreview reads it.
fwpreview=fwpreview fwpack=fwpack
if [[ -n ${FWUPDATE_HOST_TOOLS:-} ]]; then
  fwpreview=$FWUPDATE_HOST_TOOLS/fwpreview fwpack=$FWUPDATE_HOST_TOOLS/fwpack
fi
command -v -- "$fwpreview" > /dev/null ||
  die "no fwpreview to read the updater's binding: set FWUPDATE_HOST_TOOLS to a folder holding it (a host build's tools/) or put it on PATH"
"$fwpreview" --print-compatible "$updater" > "$work/bound" 2> "$work/err" ||
  die "fwpreview cannot read the updater's binding: $(head -n 1 "$work/err")"
bound=
if [[ -s $work/bound ]]; then
  # Bytes outside the rule (a NUL, a newline) are refused before the
  # string is read into the shell, which would drop them.
  if (($(stat -c %s "$work/bound") > 127 || $(tr -d ' !#-[]-~' < "$work/bound" | wc -c) != 0)); then
    die "the updater $(shown "$updater") is bound to a compatible string outside the rule (1 to 127 bytes of printable ASCII, no quote or backslash): $(od -An -c -N 160 "$work/bound" | tr -s ' \n' ' ')"
  fi
  bound=$(cat "$work/bound")
fi

if [[ -n $manifest ]]; then
  input "$manifest" "the manifest"
  (($(stat -L -c %s "$manifest") <= 1048576)) || die "the manifest $(shown "$manifest") is larger than 1 MiB"
  # Read as fwpack reads it: words split at spaces, tabs and carriage
  # returns, a comment cut at '#', a byte-order mark at the start
  # skipped; "option compatible STRING" at most once and with one word,
  # or the manifest is refused with fwpack's words.
  compatible=$(tr -d '\000' < "$manifest" | awk -v name="$manifest" '
    NR == 1 { sub(/^\357\273\277/, "") }
    { sub(/#.*/, ""); gsub(/\r/, " ") }
    $1 == "option" && $2 == "compatible" {
      if (NF != 3) { problem = NR ": expected '\''option compatible STRING'\''"; exit }
      if (line) { problem = NR ": option compatible is set again: line " line " set it already"; exit }
      line = NR
      c = $3
    }
    END { if (problem != "") print name ":" problem; else print "=" c "=" }')
  [[ $compatible == =*= ]] || die "$compatible"
  compatible=${compatible#=}
  compatible=${compatible%=}
  [[ $compatible == "$bound" ]] ||
    die "the manifest $(shown "$manifest") gives compatible $(shown "${compatible:-(none)}"), the updater $(shown "$updater") is bound to $(shown "${bound:-(none)}"): not the manifest it was built from"
  # What the updater records: its table, compared byte for byte with the
  # manifest's, packed as build-update.sh packs it.
  command -v -- "$fwpack" > /dev/null ||
    die "no fwpack to pack the manifest: set FWUPDATE_HOST_TOOLS to a folder holding it (a host build's tools/) or put it on PATH"
  # fwpack takes no "--": a name that starts with a dash is given as ./NAME.
  pack=("$manifest")
  [[ $manifest != -* ]] || pack=("./$manifest")
  if [[ -n $proc_mtd ]]; then
    input "$proc_mtd" "the listing"
    [[ $proc_mtd != -* ]] || proc_mtd=./$proc_mtd
    pack=(--proc-mtd "$proc_mtd" "${pack[@]}")
  fi
  "$fwpack" "${pack[@]}" "$work/manifest-table.bin" > /dev/null 2> "$work/err" ||
    die "fwpack refuses the manifest $(shown "$manifest"): $(head -n 1 "$work/err")"
  if ! arm-linux-gnueabi-objcopy -O binary --only-section=.image.table -- "$updater" \
       "$work/updater-table.bin" 2> "$work/err" || [[ ! -s $work/updater-table.bin ]]; then
    die "the updater $(shown "$updater") has no .image.table section to compare with the manifest"
  fi
  if ! cmp -s "$work/manifest-table.bin" "$work/updater-table.bin"; then
    # The seal's digest, bytes 480..511 of the table area: zeros in a
    # plain table.
    digest() { od -An -tx1 -j 480 -N 32 -v "$1" | tr -d ' \n'; }
    carries="carries sha256 $(digest "$work/updater-table.bin")"
    if [[ $(digest "$work/updater-table.bin") != *[!0]* ]]; then carries="carries a plain table"; fi
    "$fwpreview" "$updater" > "$work/preview" 2> /dev/null || true
    if [[ -n $proc_mtd ]]; then
      carries+=": not the manifest and listing it was built from"
    elif grep -q '^bound to the layout' "$work/preview"; then
      carries+=" bound to a layout: give --proc-mtd the listing it was built with"
    else
      carries+=": not the manifest it was built from"
    fi
    die "the manifest $(shown "$manifest") packs to sha256 $(digest "$work/manifest-table.bin"), the updater $(shown "$updater") $carries"
  fi
fi
sha=$(sha256sum < "$updater" | cut -c1-64)
if [[ -z $name ]]; then
  base=fwupdate
  if [[ -n $manifest ]]; then
    base=$(basename "$manifest" .manifest)
  fi
  name=$base-${sha:0:12}
fi
text_field "$name" "the name"
# The package's compatibility: the bound string when there is one (the
# command line may only repeat it), else what the command line gives.
if [[ $engine == mender ]]; then
  given=$device_type option=--device-type
else
  given=$hardware option=--hardware
fi
if [[ -n $bound && -n $given && $given != "$bound" ]]; then
  die "$option $(shown "$given") disagrees with the compatible string '$bound' the updater $(shown "$updater") is bound to (leave it out: the bound string is used)"
fi
given=${bound:-$given}
if [[ $engine == mender ]]; then
  device_type=$given
  [[ -n $device_type ]] ||
    die "no device type: the updater is bound to no compatible string; give --device-type TYPE"
  compatible_field "$device_type" "the device type"
else
  hardware=$given
  [[ -z $hardware ]] || compatible_field "$hardware" "the hardware compatibility"
fi

# --- Output --------------------------------------------------------------------
script=$tools_dir/update-module.sh
output_target "$output" "$updater" "$key" "$cert" "$manifest" "$script" || die "$output_problem"
target=$output_file
outdir=$output_folder
# The .swu is made in another working folder.
[[ $outdir == /* ]] || outdir=$PWD/$outdir

# --- Build -------------------------------------------------------------------------
mkdir "$work/payload"
cp -- "$updater" "$work/payload/fwupdate"
# The copy must be what was hashed and checked.
[[ $(sha256sum < "$work/payload/fwupdate" | cut -c1-64) == "$sha" ]] ||
  die "the updater $(shown "$updater") changed while it was read"

staged=$(mktemp -d "$outdir/.wrap-update.XXXXXX" 2> /dev/null) ||
  die "cannot write in OUTPUT's folder $(shown "$outdir")"
built=$staged/out
if [[ $engine == mender ]]; then
  sign=()
  if ((!unsigned)); then
    # mender-artifact takes the traditional PEM forms (PKCS#1, SEC1) only.
    (umask 077 && openssl pkey -in "$key" -traditional -out "$work/key.pem" 2> "$work/err") ||
      die "the key $(shown "$key") is not a private key openssl reads: $(head -n 1 "$work/err")"
    sign=(-k "$work/key.pem")
  fi
  mender-artifact write module-image -T fwupdate -t "$device_type" -n "$name" \
    -f "$work/payload/fwupdate" -o "$built" "${sign[@]}" > "$work/log" 2>&1 ||
    die "mender-artifact failed: $(tail -n 3 "$work/log")"
  summary="Mender artifact $name, device type $device_type, Update Module fwupdate"
else
  # The release is the project's version.
  version=$(version 2> /dev/null) || version=
  [[ -n $version ]] ||
    die "no project version in $(shown "$tools_dir/../CMakeLists.txt") for the .swu's version"
  swu=$work/swu
  mkdir "$swu"
  cp "$work/payload/fwupdate" "$swu/fwupdate"
  cp -- "$script" "$swu/fwupdate-install.sh"
  script_sha=$(sha256sum < "$swu/fwupdate-install.sh" | cut -c1-64)
  {
    echo "software ="
    echo "{"
    echo "	version = \"$version\";"
    echo "	description = \"$name\";"
    if [[ -n $hardware ]]; then
      echo "	hardware-compatibility: [ \"$hardware\" ];"
    fi
    echo "	files: ("
    echo "		{"
    echo "			filename = \"fwupdate\";"
    echo "			path = \"/tmp/fwupdate-swu\";"
    echo "			sha256 = \"$sha\";"
    echo "		}"
    echo "	);"
    echo "	scripts: ("
    echo "		{"
    echo "			filename = \"fwupdate-install.sh\";"
    echo "			type = \"postinstall\";"
    echo "			data = \"/tmp/fwupdate-swu\";"
    echo "			sha256 = \"$script_sha\";"
    echo "		}"
    echo "	);"
    echo "}"
  } > "$swu/sw-description"
  members=(sw-description)
  if ((!unsigned)); then
    openssl cms -sign -in "$swu/sw-description" -out "$swu/sw-description.sig" \
      -signer "$cert" -inkey "$key" -outform DER -nosmimecap -binary 2> "$work/err" ||
      die "signing with $(shown "$key") and $(shown "$cert") failed: $(head -n 1 "$work/err")"
    members+=(sw-description.sig)
  fi
  members+=(fwupdate-install.sh fwupdate)
  # sw-description first, its signature next: SWUpdate reads them in order.
  # Fixed times, modes and inode numbers: the same inputs give the same bytes.
  chmod 0644 "$swu"/*
  touch -d @0 "$swu"/*
  (cd "$swu" && printf '%s\n' "${members[@]}" |
     cpio -o -H crc --quiet -R 0:0 --reproducible > "$built") ||
    die "cpio failed"
  summary="SWUpdate image: $name, hardware compatibility ${hardware:-(none: any device)}"
fi

# --- Self-check: the package as written, before it is kept ------------------------
# A signed one must carry a signature that the public half of KEY
# verifies; an unsigned one must carry none.
check=()
if ((!unsigned)); then
  if ! openssl pkey -in "$key" -pubout -out "$work/public.pem" 2> "$work/err" ||
     [[ ! -s $work/public.pem ]]; then
    die "cannot derive the public key from $(shown "$key"): $(head -n 1 "$work/err")"
  fi
  check=(-k "$work/public.pem")
fi
if [[ $engine == mender ]]; then
  # validate -k goes on when it cannot use the key, and passes an artifact
  # without a signature: read must say the signature was verified.
  mender-artifact validate "${check[@]}" "$built" > "$work/log" 2>&1 ||
    die "the artifact does not validate: $(tail -n 3 "$work/log")"
  mender-artifact read "${check[@]}" "$built" > "$work/log" 2>&1 ||
    die "mender-artifact cannot read the artifact: $(tail -n 3 "$work/log")"
  said=$(grep -m 1 '^ *Signature:' "$work/log" | sed 's/^ *//') || said=$(tail -n 1 "$work/log")
  if ((unsigned)); then want="Signature: no signature"; else want="Signature: signed and verified correctly"; fi
  [[ $said == "$want" ]] ||
    die "the artifact fails its check: mender-artifact read says '$said', not '$want'"
else
  expected=(sw-description)
  if ((!unsigned)); then expected+=(sw-description.sig); fi
  expected+=(fwupdate-install.sh fwupdate)
  said=$(cpio -it --quiet < "$built" | tr '\n' ' ') || die "the .swu is not a cpio archive"
  [[ $said == "${expected[*]} " ]] ||
    die "the .swu fails its check: it holds ${said:-nothing}instead of ${expected[*]}"
  if ((!unsigned)); then
    mkdir "$work/check"
    (cd "$work/check" && cpio -id --quiet sw-description sw-description.sig < "$built") ||
      die "the .swu fails its check: its sw-description cannot be read back"
    openssl cms -verify -inform DER -in "$work/check/sw-description.sig" -binary \
      -content "$work/check/sw-description" -noverify -signer "$work/signer.pem" \
      -out /dev/null 2> "$work/err" ||
      die "the .swu fails its check: the signature does not verify: $(head -n 1 "$work/err")"
    openssl x509 -in "$work/signer.pem" -pubkey -noout 2> /dev/null | cmp -s - "$work/public.pem" ||
      die "the .swu fails its check: the signer is not the key $(shown "$key")"
  fi
fi

# A replaced file keeps its permissions, a new one gets 0666 less the umask.
if [[ -e $target ]]; then
  chmod --reference="$target" "$built"
else
  chmod "$(printf '%o' $((0666 & ~8#$(umask))))" "$built"
fi
mv -f -T -- "$built" "$target"
rmdir "$staged"
staged=
if ((unsigned)); then
  summary+=", UNSIGNED"
else
  summary+=", signed"
fi
echo "$output: $summary, updater sha256 $sha"
