# shellcheck shell=bash
# emulation.sh WHEEL VENV PYTHON: the aarch64 wheel WHEEL (a pattern naming one file) installed in
# VENV in the Debian testing arm64 root (scripts/provision arm64, mounted at TARNINFRA_ARM64_ROOT
# by scripts/env), run by qemu-user registered in this run's own binfmt_misc
# (scripts/userns.sh), and PYTHON, the suite's interpreter there. It runs once the release's
# tests have ended, as one of them must fail on a build step built for the wrong machine; the
# mounts stay for the rest of the run, and end with its namespaces.
[ -n "${TARNINFRA_ARM64_ROOT:-}" ] || skip "no arm64 root (scripts/env mounts one for scripts/test in its root)"
needs qemu-aarch64
arm64=$TARNINFRA_ARM64_ROOT
wheel=$(one_file "$1")
# shellcheck source=scripts/userns.sh
source scripts/userns.sh
mkdir -p /tmp/binfmt
register_aarch64 /tmp/binfmt "$(command -v qemu-aarch64)"
mount -t proc proc "$arm64/proc"
mount --rbind /dev "$arm64/dev"
mount -t tmpfs tmpfs "$arm64/tmp"
mkdir -p "$arm64$PWD"
mount --bind "$PWD" "$arm64$PWD"
chroot "$arm64" /bin/bash -c 'cd "$1" && source scripts/inside/common.sh && fresh_venv "$2" "$3"' \
  bash "$PWD" "$2" "$wheel"
mkdir -p "$(dirname "$3")"
cat >"$3" <<EOS
#!/bin/sh
# The suite's interpreter: the venv's, in the arm64 root, in the caller's directory.
exec chroot $arm64 /bin/sh -c 'cd "\$0" && exec $(realpath -m "$2")/bin/python "\$@"' "\$PWD" "\$@"
EOS
chmod +x "$3"
