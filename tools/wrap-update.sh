#!/bin/bash
# Wraps a built updater (tools/build-update.sh) for an update engine.
#
#   tools/wrap-update.sh mender   [--key KEY | --unsigned] [--device-type TYPE]
#                                 [--name NAME] [--manifest MANIFEST] UPDATER OUTPUT
#   tools/wrap-update.sh swupdate [--key KEY --cert CERT | --unsigned] [--hardware REV]
#                                 [--name NAME] [--manifest MANIFEST] UPDATER OUTPUT
#
# mender: a Mender artifact (format 3) whose one payload, of Update Module
# type "fwupdate", is the updater, signed with KEY (RSA or ECDSA, PEM,
# PKCS#1/SEC1 or PKCS#8). swupdate: an SWUpdate image (cpio, crc format):
# sw-description, its CMS signature (KEY and its certificate CERT), the
# install script (tools/update-module.sh) and the updater, each with its
# sha256 in sw-description.
#
# From the manifest (the one the updater was built from): its
# "option compatible STRING" is the Mender device type and the SWUpdate
# hardware compatibility unless --device-type or --hardware says
# otherwise (a manifest that gives it twice is refused, as fwpack
# refuses it), and its name (less ".manifest") starts the default NAME:
# NAME-<the updater's sha256, 12 digits>. NAME is the artifact name, or
# the .swu's description.
#
# An unsigned build is refused unless --unsigned is given. OUTPUT is
# written as fwpack writes: to a new file in OUTPUT's folder renamed over
# it, never through a device, FIFO or folder, never over an input; a
# symbolic link is followed to an existing file, a dangling one refused.
# Exit status 0, 1 (refused or failed), 2 (usage).
set -euo pipefail

usage() {
  cat << 'END'
usage: wrap-update.sh mender   [--key KEY | --unsigned] [--device-type TYPE]
                               [--name NAME] [--manifest MANIFEST] UPDATER OUTPUT
       wrap-update.sh swupdate [--key KEY --cert CERT | --unsigned] [--hardware REV]
                               [--name NAME] [--manifest MANIFEST] UPDATER OUTPUT
END
}
die() {
  echo "wrap-update: $*" >&2
  exit 1
}

if [[ ${1-} == --help || ${1-} == -h ]]; then
  usage
  exit 0
fi
engine=${1-}
case $engine in
  mender | swupdate) shift ;;
  *) usage >&2; exit 2 ;;
esac

key='' cert='' device_type='' name='' manifest='' hardware='' unsigned=0
args=()
while (($#)); do
  case $1 in
    --unsigned) unsigned=1; shift ;;
    --key | --cert | --device-type | --name | --manifest | --hardware)
      (($# >= 2)) || { usage >&2; exit 2; }
      case $1 in
        --key) key=$2 ;;
        --cert) cert=$2 ;;
        --device-type) device_type=$2 ;;
        --name) name=$2 ;;
        --manifest) manifest=$2 ;;
        --hardware) hardware=$2 ;;
      esac
      shift 2 ;;
    --) shift; args+=("$@"); break ;;
    -*) echo "wrap-update: unknown option '$1'" >&2; usage >&2; exit 2 ;;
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

# --- Inputs --------------------------------------------------------------------
# input FILE WHAT: a readable regular file (a link to one counts).
input() {
  [[ -e $1 ]] || die "$2 '$1' does not exist"
  [[ -f $1 ]] || die "$2 '$1' is not a regular file"
  [[ -r $1 ]] || die "$2 '$1' cannot be read"
}
# text_field VALUE WHAT: one line of printable text, no quote or backslash
# (it goes into sw-description as a string and into the artifact's header).
text_field() {
  [[ -n $1 ]] || die "$2 is empty"
  ((${#1} <= 256)) || die "$2 is longer than 256 characters"
  [[ $1 =~ ^[[:print:]]+$ && $1 != *[\"\\]* ]] ||
    die "$2 '$1' holds a control character, a quote or a backslash"
}

input "$updater" "the updater"
# A static 32-bit little-endian ARM ELF: the bytes at 0, 4, 5 and 18.
header=$(od -An -tx1 -N20 -v "$updater" | tr -d ' \n')
[[ ${header:0:8} == 7f454c46 && ${header:8:4} == 0101 && ${header:36:4} == 2800 ]] ||
  die "the updater '$updater' is not a 32-bit little-endian ARM executable"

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

compatible=
if [[ -n $manifest ]]; then
  input "$manifest" "the manifest"
  (($(stat -L -c %s "$manifest") <= 1048576)) || die "the manifest '$manifest' is larger than 1 MiB"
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
    END { if (problem != "") print name ":" problem; else print "=" c }')
  [[ $compatible == =* ]] || die "$compatible"
  compatible=${compatible#=}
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
if [[ $engine == mender ]]; then
  device_type=${device_type:-$compatible}
  [[ -n $device_type ]] ||
    die "no device type: give --device-type TYPE, or a manifest with 'option compatible STRING'"
  text_field "$device_type" "the device type"
else
  hardware=${hardware:-$compatible}
  [[ -z $hardware ]] || text_field "$hardware" "the hardware compatibility"
fi

# --- Output --------------------------------------------------------------------
target=$output
if [[ -L $output ]]; then
  [[ -e $output ]] || die "OUTPUT '$output' is a symbolic link to nothing; refusing to follow it"
  target=$(readlink -f -- "$output")
fi
if [[ -e $target && ! -f $target ]]; then
  die "OUTPUT '$output' exists and is not a regular file (write to a file, then copy it on)"
fi
outdir=$(dirname -- "$target")
[[ -d $outdir ]] || die "OUTPUT's folder '$outdir' does not exist"
outdir=$(cd -- "$outdir" && pwd -P)
if [[ -e $target ]]; then
  out_id=$(stat -L -c %d:%i -- "$target")
  for f in "$updater" "$key" "$cert" "$manifest"; do
    if [[ -n $f && $(stat -L -c %d:%i -- "$f") == "$out_id" ]]; then
      die "OUTPUT '$output' is the input '$f'; refusing to write over it"
    fi
  done
fi

# --- Build -------------------------------------------------------------------------
work=$(mktemp -d)
staged=
cleanup() {
  rm -rf "$work"
  if [[ -n $staged ]]; then rm -rf "$staged"; fi
}
trap cleanup EXIT
mkdir "$work/payload"
cp -- "$updater" "$work/payload/fwupdate"
# The copy must be what was hashed and checked.
[[ $(sha256sum < "$work/payload/fwupdate" | cut -c1-64) == "$sha" ]] ||
  die "the updater '$updater' changed while it was read"

staged=$(mktemp -d "$outdir/.wrap-update.XXXXXX" 2> /dev/null) ||
  die "cannot write in OUTPUT's folder '$outdir'"
built=$staged/out
if [[ $engine == mender ]]; then
  sign=()
  if ((!unsigned)); then
    # mender-artifact takes the traditional PEM forms (PKCS#1, SEC1) only.
    (umask 077 && openssl pkey -in "$key" -traditional -out "$work/key.pem" 2> "$work/err") ||
      die "the key '$key' is not a private key openssl reads: $(head -n 1 "$work/err")"
    openssl pkey -in "$work/key.pem" -pubout -out "$work/public.pem" 2> /dev/null
    sign=(-k "$work/key.pem")
  fi
  mender-artifact write module-image -T fwupdate -t "$device_type" -n "$name" \
    -f "$work/payload/fwupdate" -o "$built" "${sign[@]}" > "$work/log" 2>&1 ||
    die "mender-artifact failed: $(tail -n 3 "$work/log")"
  check=(mender-artifact validate "$built")
  if ((!unsigned)); then check+=(-k "$work/public.pem"); fi
  "${check[@]}" > "$work/log" 2>&1 || die "the artifact does not validate: $(tail -n 3 "$work/log")"
  summary="Mender artifact $name, device type $device_type, Update Module fwupdate"
else
  swu=$work/swu
  mkdir "$swu"
  cp "$work/payload/fwupdate" "$swu/fwupdate"
  cp -- "$(dirname "${BASH_SOURCE[0]}")/update-module.sh" "$swu/fwupdate-install.sh"
  script_sha=$(sha256sum < "$swu/fwupdate-install.sh" | cut -c1-64)
  {
    echo "software ="
    echo "{"
    echo "	version = \"1.0\";"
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
      die "signing with '$key' and '$cert' failed: $(head -n 1 "$work/err")"
    openssl cms -verify -inform DER -in "$swu/sw-description.sig" -binary \
      -content "$swu/sw-description" -noverify -out /dev/null 2> "$work/err" ||
      die "the signature does not verify: $(head -n 1 "$work/err")"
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
