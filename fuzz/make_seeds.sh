#!/usr/bin/env bash
# Writes the fuzzer's seed corpus into the folder given: plain, colour and
# prefixed images, a block with the logo at both places, and near misses.
set -euo pipefail
out=$1
mkdir -p "$out"

logo='\xCE\xED\x66\x66\xCC\x0D\x00\x0B\x03\x73\x00\x83\x00\x0C\x00\x0D\x00\x08\x11\x1F\x88\x89\x00\x0E'
logo+='\xDC\xCC\x6E\xE6\xDD\xDD\xD9\x99\xBB\xBB\x67\x63\x6E\x0E\xEC\xCC\xDD\xDC\x99\x9F\xBB\xB9\x33\x3E'

zeros() { head -c "$1" /dev/zero; }
# header TITLE FLAG: 0x104..0x143 of an image, the title padded to 15 bytes
header() {
  printf "$logo"
  printf '%s' "$1"
  zeros $((15 - ${#1}))
  printf "$2"
}

{ zeros $((0x104)); header 'SPACE RACER' '\x00'; } > "$out/plain"
{ zeros $((0x104)); header 'PUZZLE' '\xC0'; } > "$out/colour"
{ zeros $((0x104)); header 'ABCDEFGHIJKLMNO' 'P'; } > "$out/sixteen"
{ zeros $((0x304)); header 'COPIED' '\x80'; } > "$out/prefixed"
{ zeros $((0x104)); header 'FIRST' '\x00'; zeros $((0x1C0)); header 'SECOND' '\x80'; } > "$out/both"
{ zeros $((0x104)); printf "$logo" | head -c 47; printf '\x3F'; } > "$out/near-miss"
{ zeros $((0x104)); printf "$logo"; } > "$out/short"
zeros 1024 > "$out/zeros"
