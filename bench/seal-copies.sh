# shellcheck shell=bash
# Sourced by the benchmarks that time a sealed updater's digest pass.
# seal_copies UPDATER TABLE DIR makes two copies of UPDATER, changed in
# its .image.table only (which must hold TABLE byte for byte):
#   DIR/digest-damaged  the payload's last byte flipped: the whole digest
#                       is computed, then the table is refused (exit 255);
#   DIR/digest-none     the seal's magic and the table size spoiled: a
#                       plain table that the table check refuses at once
#                       (exit 255), with no digest.
# Both start the same way and open no device, so the difference of their
# times is the digest pass. Sets seal_payload_bytes, the bytes the digest
# covers after the table area. Status 1, with a message, when UPDATER
# does not carry TABLE.
seal_copies() {
  local updater=$1 table=$2 dir=$3
  local offset size
  read -r offset size < <(
    arm-linux-gnueabi-readelf -SW "$updater" | sed 's/^ *\[ *[0-9]*\]//' |
      awk '$1 == ".image.table" { print $4, $5 }')
  if [[ -n ${offset:-} ]]; then
    offset=$((16#$offset)) size=$((16#$size))
  fi
  if [[ -z ${offset:-} ]] ||
     ! cmp -s -n "$size" -i "$offset:0" "$updater" "$table"; then
    echo "bench: no .image.table holding $table in $updater" >&2
    return 1
  fi
  local last=$((offset + size - 1)) byte
  byte=$(od -An -tu1 -j "$last" -N1 "$updater" | tr -d ' ')
  cp "$updater" "$dir/digest-damaged"
  seal_poke "$dir/digest-damaged" "$last" $((byte ^ 1))
  cp "$updater" "$dir/digest-none"
  seal_poke "$dir/digest-none" "$((offset + 460))" 0   # the seal's magic
  seal_poke "$dir/digest-none" "$offset" 0xff 0xff 0xff 0xff   # table_size
  # shellcheck disable=SC2034 # the caller's
  seal_payload_bytes=$((size - 512))
}

# seal_poke FILE OFFSET BYTE...: overwrites bytes of FILE in place.
seal_poke() {
  local file=$1 offset=$2
  shift 2
  local escaped
  escaped=$(printf '\\x%02x' "$@")
  printf '%b' "$escaped" |
    dd of="$file" bs=1 seek="$offset" conv=notrunc status=none
}
