#!/bin/bash
# Builds the small Linux guest that the SCSI generic tests boot under qemu:
# Debian's kernel (linux-image-amd64, unpacked, its module index rebuilt),
# the modules of the SCSI subsystem, SCSI generic, the tape driver and
# scsi_debug with what they need, and busybox.  The result, in OUTDIR:
#   vmlinuz         the kernel
#   base.cpio.gz    an initramfs whose /init mounts the basics, loads
#                   /modules in order and runs /test/run.sh, then powers off
# A test appends its own cpio (with /test/run.sh) to base.cpio.gz.
# Made once and reused while the kernel package stays the same.
#
# usage: tools/vm/build-guest.sh OUTDIR
# exit 0: ready; 3: the kernel package or a tool cannot be had here; 1: error
set -euo pipefail

out=${1:?usage: build-guest.sh OUTDIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)

unavailable() {
    echo "build-guest: $*" >&2
    exit 3
}

for tool in apt-get apt-cache dpkg-deb depmod modprobe cpio gzip; do
    command -v "$tool" >/dev/null || unavailable "$tool is not installed"
done
busybox=/bin/busybox
[ -x "$busybox" ] && ! ldd "$busybox" >/dev/null 2>&1 || unavailable "busybox-static is not installed"

# The kernel package behind the metapackage, as this machine's lists know it.
pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
[ -n "$pkg" ] || unavailable "no linux-image-amd64 in the package lists (apt-get update?)"

if [ -f "$out/stamp" ] && [ "$(cat "$out/stamp")" = "$pkg" ] && [ -f "$out/vmlinuz" ] && [ -f "$out/base.cpio.gz" ]; then
    exit 0
fi

work=$(mktemp -d "$out/work.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download -q "$pkg" >/dev/null 2>&1) || unavailable "cannot download $pkg"
dpkg-deb -x "$work"/"$pkg"_*.deb "$work/kernel"
version=$(ls "$work/kernel/lib/modules" | head -1)
[ -n "$version" ] || { echo "build-guest: $pkg holds no modules" >&2; exit 1; }
depmod -b "$work/kernel" "$version"

# The modules in the order they load: each one's dependencies first.
root="$work/initramfs"
mkdir -p "$root/bin" "$root/modules" "$root/proc" "$root/sys" "$root/dev" "$root/tmp" "$root/test"
: >"$root/modules/order"
for module in scsi_common scsi_mod sg st crc64_rocksoft_generic crct10dif_generic sd_mod scsi_debug; do
    modprobe -d "$work/kernel" -S "$version" --show-depends "$module" 2>/dev/null |
        awk '$1 == "insmod" {print $2}'
done | awk '!seen[$0]++' | while read -r path; do
    name=$(basename "$path")
    case "$name" in
    *.ko.xz) xz -dc "$path" >"$root/modules/${name%.xz}"; name=${name%.xz} ;;
    *.ko.zst) zstd -qdc "$path" >"$root/modules/${name%.zst}"; name=${name%.zst} ;;
    *) cp "$path" "$root/modules/$name" ;;
    esac
    echo "$name" >>"$root/modules/order"
done
grep -qx "scsi_debug.ko" "$root/modules/order" || { echo "build-guest: scsi_debug is missing from $pkg" >&2; exit 1; }
grep -qx "sg.ko" "$root/modules/order" || { echo "build-guest: sg is missing from $pkg" >&2; exit 1; }

cp "$busybox" "$root/bin/busybox"
cat >"$root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
dmesg -n 1
# scsi_debug's own parameters come from the test (/test/scsi_debug.args).
args=$(cat /test/scsi_debug.args 2>/dev/null)
while read -r m; do
    case "$m" in
    scsi_debug.ko) insmod /modules/$m $args || echo "guest: insmod $m failed" ;;
    *) insmod /modules/$m 2>/dev/null || true ;;
    esac
done </modules/order
if [ -x /test/run.sh ]; then
    /test/run.sh
else
    echo "guest: no /test/run.sh"
fi
echo "QUENDA-GUEST-POWEROFF"
poweroff -f
INIT
chmod +x "$root/init"

(cd "$root" && find . | cpio -o -H newc --quiet) | gzip -1 >"$work/base.cpio.gz"
cp "$work/kernel/boot/vmlinuz-$version" "$work/vmlinuz"
mv "$work/vmlinuz" "$out/vmlinuz"
mv "$work/base.cpio.gz" "$out/base.cpio.gz"
echo "$pkg" >"$out/stamp"
