#!/bin/sh
# Jumps by time: `kestrel frames --start` of one picture near the end of a large
# recording and of a sparse 1 TiB disk image, and a 60 s export at the end of a
# large recording against the same export at its start; elapsed time and peak
# resident memory of each (GNU time). The large recordings are one synthetic
# minute repeated with its block times moved on by a minute each time.
#
#   bench/jump_compare.sh BUILD_DIR WORK_DIR [GIB_SMALL] [GIB_LARGE] [OLD_KESTREL]
#
# WORK_DIR needs GIB_SMALL + GIB_LARGE (default 2 + 16) GiB free; the files are
# removed at the end. OLD_KESTREL: another build's kestrel, measured the same way.
set -eu
build=${1:?build dir}
work=${2:?work dir}
small=${3:-2}
large=${4:-16}
old=${5:-}
kestrel="$build/src/kestrel"
mkdir -p "$work"
[ -n "${KEEP:-}" ] || trap 'rm -rf "$work/minute.KSR" "$work/small.KSR" "$work/large.KSR" "$work/disk.img" "$work/out"' EXIT
export TZ=UTC SDL_AUDIODRIVER=dummy

"$kestrel" synth "$work/minute.KSR" --seconds 60 --channels 4 >/dev/null

# Copies of the minute, each dated a minute after the one before (format index 6:
# big-endian seconds, then the check byte over the first seven header bytes).
# With --disk the words are exchanged as a raw disk stores them; --at places the
# copies at GiB offsets of a sparse file.
tile() {
    python3 - "$@" <<'EOF'
import sys, os, array
src, dst, mode, arg = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
table = []
for i in range(256):
    r = i
    for _ in range(8):
        r = ((r << 1) ^ 0x07) if r & 0x80 else (r << 1)
    table.append(r & 0xFF)
def check(h):
    v = 0xFF
    for b in h[:7]:
        v = v ^ table[v ^ b]
    return (~v) & 0xFF
base = bytearray(open(src, 'rb').read())
blocks = len(base) // 4096
def copy(k, swap):
    out = bytearray(base)
    for i in range(blocks):
        at = i * 4096
        s = int.from_bytes(out[at:at + 4], 'big') + 60 * k
        out[at:at + 4] = s.to_bytes(4, 'big')
        out[at + 7] = check(out[at:at + 7])
    if swap:
        a = array.array('H', bytes(out)); a.byteswap(); out = a.tobytes()
    return out
if mode == 'size':
    target = int(arg) << 30
    with open(dst, 'wb') as f:
        k = 0
        while k * len(base) < target:
            f.write(copy(k, False)); k += 1
else:  # 'at': comma-separated GiB offsets on a sparse disk image
    with open(dst, 'r+b') as f:
        for k, gib in enumerate(int(x) for x in arg.split(',')):
            f.seek(gib << 30); f.write(copy(k * 100000, True))
EOF
}

measure() {  # label, command...: elapsed seconds and peak memory
    label=$1; shift
    /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >/dev/null 2>"$work/err.txt" || { cat "$work/err.txt"; exit 1; }
    read -r seconds kib <"$work/time.txt"
    printf '%-52s %8.3f s %8d MiB\n' "$label" "$seconds" $((kib / 1024))
}

cold() {  # drops the file's pages from the cache (this file only)
    python3 -c "import os,sys; fd=os.open(sys.argv[1], os.O_RDONLY); os.posix_fadvise(fd,0,0,os.POSIX_FADV_DONTNEED)" "$1"
}

one_picture() {  # kestrel, file, start, extra options, label
    rm -rf "$work/out"
    measure "$5" "$1" frames "$2" --channel 1 --bmp "$work/out" --max 1 --start "$3" $4
}

tile "$work/minute.KSR" "$work/small.KSR" size "$small"
tile "$work/minute.KSR" "$work/large.KSR" size "$large"
truncate -s 1T "$work/disk.img"
tile "$work/minute.KSR" "$work/disk.img" at 0,400,900
echo "sizes: $(du -h --apparent-size "$work/small.KSR" | cut -f1) $(du -h --apparent-size "$work/large.KSR" | cut -f1)," \
     "disk image $(du -h --apparent-size "$work/disk.img" | cut -f1) ($(du -h "$work/disk.img" | cut -f1) written)"

end_of() {  # the last minute's start of a tiled file, "YYYY-MM-DD HH:MM:SS"
    python3 -c "import os,sys,datetime; n=os.path.getsize(sys.argv[1])//os.path.getsize(sys.argv[2]); print((datetime.datetime(2026,1,2,3,4,5)+datetime.timedelta(seconds=60*(n-1)+int(sys.argv[3]))).strftime('%Y-%m-%d %H:%M:%S'))" "$1" "$work/minute.KSR" "$2"
}
small_end=$(end_of "$work/small.KSR" 50)
large_end=$(end_of "$work/large.KSR" 0)
disk_end=$(python3 -c "import datetime; print((datetime.datetime(2026,1,2,3,4,5)+datetime.timedelta(seconds=60*200000+50)).strftime('%Y-%m-%d %H:%M:%S'))")

for k in "$kestrel" $old; do
    echo "== $k"
    one_picture "$k" "$work/small.KSR" "$small_end" "" "frames --start, one picture near the end (${small} GiB)"
    cold "$work/small.KSR"
    one_picture "$k" "$work/small.KSR" "$small_end" "" "  the same, the file's pages dropped first"
    # (a build that reads the whole image takes minutes here: OLD_KESTREL skips it)
    [ "$k" = "$kestrel" ] && one_picture "$k" "$work/disk.img" "$disk_end" "--disk" "frames --start, sparse 1 TiB disk image"
    # Each export twice, a fresh output each time (the second counts: the first warms the cache
    # and the output's pages); mjpeg keeps the files small, so writing them does not dominate.
    for where in start end; do
        [ $where = start ] && at=+0s || at=$large_end
        for run in 1 2; do
            rm -rf "$work/out"; mkdir -p "$work/out"
            [ $run = 1 ] && label=warm-up || label="export of 60 s at the $where (${large} GiB, mjpeg)"
            measure "$label" "$k" export "$work/large.KSR" "$work/out/x.avi" \
                --channels 1 --codec mjpeg --start "$at" --duration 60s --quiet
        done
    done
    rm -rf "$work/out"
done
