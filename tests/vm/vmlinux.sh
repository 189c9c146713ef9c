#!/usr/bin/env bash
# vmlinux.sh KERNEL_IMAGE CACHE: prints the kernel for qemu to boot.
# The compressed kernel spends seconds of emulated CPU unpacking itself; the
# ELF image inside it boots directly (PVH entry), so it is extracted once into
# CACHE (again when the image is newer). Prints the image itself when no ELF
# image can be found in it.
set -euo pipefail
KIMG=$1 VMLINUX=$2
if [ ! -s "$VMLINUX" ] || [ "$KIMG" -nt "$VMLINUX" ]; then
  if command -v python3 >/dev/null && python3 - "$KIMG" "$VMLINUX.tmp" <<'EOF' 2>/dev/null; then
import bz2, gzip, lzma, sys, zlib
data = open(sys.argv[1], "rb").read()
magics = [(b"\xfd7zXZ\x00", lambda d: lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(d)),
          (b"\x28\xb5\x2f\xfd", None),
          (b"\x1f\x8b\x08", lambda d: zlib.decompressobj(31).decompress(d))]
for magic, fn in magics:
    off = data.find(magic)
    while off >= 0 and fn is not None:
        try:
            out = fn(data[off:])
            if out[:4] == b"\x7fELF":
                open(sys.argv[2], "wb").write(out)
                sys.exit(0)
        except Exception:
            pass
        off = data.find(magic, off + 1)
sys.exit(1)
EOF
    mv "$VMLINUX.tmp" "$VMLINUX"
  else
    rm -f "$VMLINUX.tmp"
  fi
fi
if [ -s "$VMLINUX" ]; then echo "$VMLINUX"; else echo "$KIMG"; fi
