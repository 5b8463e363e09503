#!/usr/bin/env bash
# Makes the package for Windows users, build/dist/QuorvelFloppyCreator-<version>.zip:
# the .exe, a read-me for Windows and SHA256SUMS. Two runs give the same bytes.
# With --image FILE (and build.sh's --skip-boot-check, --skip-fat-check) the
# image is checked, the creator built around it and the zip named
# QuorvelFloppyCreator-<version>-<NAME>.zip. With --sign-cert and --sign-key
# the .exe in the zip is signed (osslsigncode, SHA-256) and verified.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<'TEXT'
usage: bash scripts/package.sh [--image FILE [--skip-boot-check] [--skip-fat-check]]
                               [--sign-cert CERT --sign-key KEY [--sign-pass-file FILE]]

Installs what the build needs, builds the creator and packs it for Windows
users: build/dist/QuorvelFloppyCreator-<version>.zip, with one folder inside
that holds QuorvelFloppyCreator.exe, README.TXT (with the floppy image's
SHA-256) and SHA256SUMS (sha256sum -c SHA256SUMS passes in that folder).

  --image FILE       a creator around your own 1.44 MB floppy image instead:
                     FILE is checked (size, boot signature, FAT12 boot sector
                     and file system, a boot in qemu-system-i386 and what the
                     disk shows), then the creator is built in
                     build/vendor-NAME/ around the bytes that were checked and
                     packed as QuorvelFloppyCreator-<version>-NAME.zip. NAME is
                     FILE's name, extension included, with each character
                     other than A-Z a-z 0-9 . - written as _ and its UTF-8
                     bytes in hex (my disk.img: my_20disk.img).
  --skip-boot-check  for a disk not meant to boot, or one that draws in
                     graphics: no boot signature check and no boot in qemu;
                     README.TXT says that the boot was not checked.
  --skip-fat-check   for a disk with no FAT file system (a raw boot loader).
  --sign-cert CERT   sign QuorvelFloppyCreator.exe with this code-signing
  --sign-key KEY     certificate and its private key (PEM or DER; CERT may
                     hold the chain, the signing certificate first), by
                     osslsigncode with SHA-256 at the build's fixed date: the
                     same inputs give the same bytes. Both are checked before
                     the build; after signing, osslsigncode verify must pass
                     against CERT. README.TXT names the signer. No time stamp
                     is added (see README.md to add one later).
  --sign-pass-file FILE
                     the key's passphrase: the first line of FILE (ended by
                     LF or CR LF). It goes to openssl and osslsigncode on a
                     pipe, never on a command line, and is never printed.
  -h, --help         this text.
TEXT
}

# Help at once, before any install; a FILE named like an option is not one.
previous=
for argument in "$@"; do
  if [[ $previous != --image && $previous != --sign-* ]]; then
    case $argument in
      -h | --help) usage; exit 0 ;;
    esac
  fi
  previous=$argument
done
bash "$top/scripts/install-deps.sh"
exec bash "$top/scripts/build.sh" --main-job --package "$@"
