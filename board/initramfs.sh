# shellcheck shell=bash
# Sourced by the scripts that pack an initramfs or a part of one
# (board/prepare.sh, board/spinor-flash-chip.sh).
# pack_initramfs DIR: the files under DIR as a gzip'd newc cpio on
# standard output, the same bytes for the same files: their times set to
# 0, inode numbers renumbered, owned by root, no time stamp in the gzip
# header. A slot image made twice from the same job is then the same
# FIT, and two slots' images differ only where their jobs do.
pack_initramfs() {
  find "$1" -exec touch -h -d @0 {} +
  (cd "$1" && find . | LC_ALL=C sort |
    cpio -o -H newc --quiet --reproducible -R 0:0) | gzip -1 -n
}
