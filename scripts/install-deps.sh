#!/usr/bin/env bash
# Installs what building and testing the updater needs on Debian 12.
# Safe to run again: it only calls apt-get when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ make            # host build
  googletest libgtest-dev libgmock-dev  # unit and end-to-end tests (sources for ARM)
  g++-arm-linux-gnueabi                 # the ARM (armel EABI) updater
  musl-dev:armel                        # ... on the small C library
  qemu-user-static                      # ARM unit tests on the host
  clang libclang-rt-14-dev              # fuzzing with libFuzzer
  clang-format git                      # the formatting check
  shellcheck                            # the shell scripts' check
  mender-artifact openssl cpio busybox  # wrapping for update engines, its tests
  libubootenv-tool                      # fw_printenv/fw_setenv: A/B tests
)

# Adding an architecture and installing packages take root.
need_root() {
  if ((EUID != 0)); then
    echo "install-deps: $1 needs root: run 'sudo bash scripts/install-deps.sh'" >&2
    exit 1
  fi
}

# musl for the static ARM updater is an armel package.
if ! dpkg --print-foreign-architectures | grep -qx armel; then
  need_root "adding the armel architecture"
  dpkg --add-architecture armel
  force_update=1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" ||
    missing+=("$p")
done
if ((${#missing[@]})) || [[ -n ${force_update:-} ]]; then
  need_root "installing ${missing[*]:-the armel package lists}"
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  if ((${#missing[@]})); then
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
fi
