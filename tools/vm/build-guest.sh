#!/bin/bash
# SPDX-License-Identifier: MIT
# Builds the small Linux guest that the SCSI generic tests boot under qemu:
# Debian's kernel (linux-image-amd64, unpacked, its module index rebuilt),
# the modules of the SCSI subsystem, SCSI generic, the tape driver,
# scsi_debug and the SCSI target (its core, the user-space backstore, the
# loopback fabric and the iSCSI target) with what they need, and busybox.
# The result, in OUTDIR:
#   vmlinuz         the kernel
#   base.cpio.gz    an initramfs whose /init mounts the basics, loads the
#                   modules in order and runs /test/run.sh, then powers off
# A test appends its own cpio (with /test/run.sh) to base.cpio.gz.  The
# modules come in three groups, each in the order they load (a module's
# dependencies first): "base" (SCSI, sg, st, sd) always; "debug"
# (scsi_debug) when the test gives /test/scsi_debug.args, scsi_debug's
# parameters; "target" when the test gives /test/target, and then configfs
# is mounted on /sys/kernel/config and the loopback interface is up.
# Made once and reused while the kernel package and this script stay the same.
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

stamp="$pkg $(sha256sum <"${BASH_SOURCE[0]}" | cut -c1-16)"
if [ -f "$out/stamp" ] && [ "$(cat "$out/stamp")" = "$stamp" ] && [ -f "$out/vmlinuz" ] && [ -f "$out/base.cpio.gz" ]; then
    exit 0
fi

work=$(mktemp -d "$out/work.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download -q "$pkg" >/dev/null 2>&1) || unavailable "cannot download $pkg"
dpkg-deb -x "$work"/"$pkg"_*.deb "$work/kernel"
version=$(ls "$work/kernel/lib/modules" | head -1)
[ -n "$version" ] || { echo "build-guest: $pkg holds no modules" >&2; exit 1; }
depmod -b "$work/kernel" "$version"

# The modules of each group in the order they load, each one's dependencies
# first; a module already in an earlier group is not repeated.
root="$work/initramfs"
mkdir -p "$root/bin" "$root/modules" "$root/proc" "$root/sys" "$root/dev" "$root/tmp" "$root/test"
: >"$root/modules/order"
group() {  # group NAME MODULE...: "NAME FILE" lines of the modules to load
    local name=$1
    shift
    for module in "$@"; do
        modprobe -d "$work/kernel" -S "$version" --show-depends "$module" 2>/dev/null |
            awk -v g="$name" '$1 == "insmod" {print g, $2}'
    done
}
{
    group base scsi_common scsi_mod sg st crc64_rocksoft_generic crct10dif_generic sd_mod
    group debug scsi_debug
    # iSCSI logins hash with CRC32C whether digests are used or not.
    group target configfs target_core_mod target_core_user target_core_file tcm_loop \
        crc32c_generic iscsi_target_mod
} | awk '!seen[$2]++' | while read -r name path; do
    file=$(basename "$path")
    case "$file" in
    *.ko.xz) xz -dc "$path" >"$root/modules/${file%.xz}"; file=${file%.xz} ;;
    *.ko.zst) zstd -qdc "$path" >"$root/modules/${file%.zst}"; file=${file%.zst} ;;
    *) cp "$path" "$root/modules/$file" ;;
    esac
    echo "$name $file" >>"$root/modules/order"
done
for module in scsi_debug sg st target_core_user tcm_loop iscsi_target_mod; do
    grep -q " $module.ko\$" "$root/modules/order" || { echo "build-guest: $module is missing from $pkg" >&2; exit 1; }
done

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
# scsi_debug's own parameters come from the test (/test/scsi_debug.args);
# without them it is not loaded.  The target's modules when the test asks.
args=$(cat /test/scsi_debug.args 2>/dev/null)
while read -r g m; do
    case "$g" in
    debug) [ -f /test/scsi_debug.args ] || continue ;;
    target) [ -f /test/target ] || continue ;;
    esac
    case "$m" in
    scsi_debug.ko) insmod /modules/$m $args || echo "guest: insmod $m failed" ;;
    *) insmod /modules/$m 2>/dev/null || true ;;
    esac
done </modules/order
if [ -f /test/target ]; then
    mount -t configfs configfs /sys/kernel/config || echo "guest: configfs cannot be mounted"
    ip link set lo up
fi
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
echo "$stamp" >"$out/stamp"
