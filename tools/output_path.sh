# shellcheck shell=bash
# shellcheck disable=SC2034 # the sourcing scripts read the results
# Sourced by the shell tools that write files the caller names
# (wrap-update.sh, build-update.sh): the checks fwpack makes before it
# writes its output (tools/output_file.cc), so that no other file is ever
# destroyed. Every name is kept byte for byte: a command substitution
# drops trailing newlines, so each result read from one is guarded by a
# final character that is then cut off.

# shown NAME: NAME in single quotes as it can be printed: as it is when
# it is printable ASCII, else quoted by the shell ($'...' with escapes),
# so that a name never puts control characters into the operator's
# terminal.
shown() {
  local LC_ALL=C
  if [[ $1 =~ ^[[:print:]]*$ && $1 != *\'* ]]; then
    printf "'%s'" "$1"
  else
    printf '%s' "${1@Q}"
  fi
}

# resolved_path PATH: the absolute path with every symbolic link
# resolved (readlink -f), newlines and all, in resolved. 1 when it
# cannot be resolved.
resolved_path() {
  resolved=$(readlink -f -- "$1" && echo x) || return 1
  resolved=${resolved%$'\nx'}
}

# output_target OUTPUT [INPUT...]: where the bytes for OUTPUT go:
# output_file, OUTPUT itself or the existing file a symbolic link at
# OUTPUT resolves to (the link stays a link), and output_folder, that
# file's folder. Returns 1 with the reason in output_problem when OUTPUT
#  - is a symbolic link that does not resolve to an existing file
#    (dangling, a loop);
#  - exists and is not a regular file (a device, FIFO, socket, folder);
#  - names a folder rather than a file in it (ends in /, . or ..);
#  - lies in a folder that does not exist;
#  - is the same file (device and inode) as one of the INPUTs.
output_target() {
  local out=$1 name id input what
  shift
  output_file=$out output_folder='' output_problem=''
  what="OUTPUT $(shown "$out")"
  if [[ -L $out ]]; then
    if [[ ! -e $out ]] || ! resolved_path "$out"; then
      output_problem="$what is a symbolic link to nothing; refusing to follow it"
      return 1
    fi
    output_file=$resolved
  fi
  if [[ -e $output_file && ! -f $output_file ]]; then
    output_problem="$what exists and is not a regular file (a device, FIFO, socket or folder); refusing to write into it or replace it"
    return 1
  fi
  name=${output_file##*/}
  if [[ -z $name || $name == . || $name == .. ]]; then
    output_problem="$what names a folder, not a file in it"
    return 1
  fi
  if [[ $output_file == */* ]]; then
    output_folder=${output_file%/*}
    output_folder=${output_folder:-/}
  else
    output_folder=.
  fi
  if [[ ! -d $output_folder ]]; then
    output_problem="$what: its folder $(shown "$output_folder") does not exist"
    return 1
  fi
  [[ -e $output_file ]] || return 0
  id=$(stat -L -c %d:%i -- "$output_file")
  for input; do
    if [[ -n $input && -e $input && $(stat -L -c %d:%i -- "$input") == "$id" ]]; then
      output_problem="$what is the input $(shown "$input"); refusing to write over it"
      return 1
    fi
  done
}
