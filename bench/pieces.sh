# shellcheck shell=bash
# Sourced by the benchmarks (bench/run.sh, bench/spinor.sh), whose
# programs take the update piece by piece.
#
# bench_pieces BOARD_CHECK TABLE ERASE_SIZE LAYOUT DATA_DIR PIECES: the
# update's pieces as the expected-flash oracle cuts them (board_check
# pieces), each piece's data copied from TABLE to DATA_DIR/pieceN.bin (N
# its partition's number), and one line a piece to PIECES:
# DEV START_OFF ERASE_LEN DATA_OFF LEN FILE. Every piece must start at its
# partition's first byte, where flashcp writes; returns 1 otherwise, or
# when the oracle refuses the table on the layout.
bench_pieces() {
  local board_check=$1 table=$2 erase_size=$3 layout=$4 data=$5 list=$6
  local oracle dev start_off erase_len data_off len file
  if ! oracle=$("$board_check" pieces "$table" "$erase_size" "$layout"); then
    echo "bench: board_check pieces: $oracle" >&2
    return 1
  fi
  : > "$list"
  while read -r dev start_off erase_len data_off len; do
    if ((start_off != 0)); then
      echo "bench: piece at 0x$(printf %x "$start_off") of $dev is not at a" \
           "partition start" >&2
      return 1
    fi
    file=piece${dev#/dev/mtd}.bin
    dd if="$table" of="$data/$file" iflag=skip_bytes,count_bytes \
       skip=$((512 + data_off)) count="$len" status=none
    echo "$dev $start_off $erase_len $data_off $len $file" >> "$list"
  done <<< "$oracle"
}
