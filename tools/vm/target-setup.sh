#!/bin/sh
# SPDX-License-Identifier: MIT
# Sets up the Linux SCSI target through configfs, by hand as an administrator
# would: backstores, the loopback fabric (each device a SCSI device of this
# machine, at a SCSI target ID of its own) and the iSCSI target.  Needs root,
# the target modules and configfs on /sys/kernel/config.  POSIX sh: it runs
# in the test guest's busybox.
#
#   target-setup.sh user NAME CONFIG
#       A user-space backstore core/user_0/NAME whose handler gets CONFIG
#       (the device's configuration string, "handler/rest", commas allowed).
#       Its commands wait for the handler as long as it takes (cmd_time_out
#       0: a tape drive takes minutes for some), task management (LUN reset,
#       abort) is handed to the handler, and a command may move up to 1 MiB.
#   target-setup.sh ramdisk NAME
#       A 1 MiB RAM disk core/rd_mcp_0/NAME: a device of the kernel's own,
#       to try a fabric without a handler.
#   target-setup.sh loop WWN ID BACKSTORE
#       BACKSTORE (e.g. user_0/NAME) as LUN 0 of SCSI target ID on the
#       loopback host WWN (naa.<16 hex digits>; the host is made with its
#       first target).  The loopback fabric puts target portal group N at
#       target ID N, so each ID is a portal group with its own nexus.
#   target-setup.sh unloop WWN
#       Takes the loopback host WWN away again, with its SCSI devices; the
#       backstores stay as they are.
#   target-setup.sh iscsi IQN INITIATOR LUN BACKSTORE...
#       The iSCSI target IQN on 127.0.0.1:3260, portal group 1, with each
#       BACKSTORE as the next LUN from LUN (LUN, LUN+1, ...), open to the
#       initiator INITIATOR alone (an explicit ACL with those LUNs mapped).
#       INITIATOR "-": open to every initiator (demo mode: each new
#       session's ACL gets every LUN).  Either way the LUNs are mapped one
#       by one, and the mappings leave the unit attention "reported LUNs
#       data has changed" (06-3F:0E) for the initiator's first command to
#       each LUN but one.
#   target-setup.sh chap IQN INITIATOR [USER PASSWORD [TARGET_USER TARGET_PASSWORD]]
#       CHAP for INITIATOR's logins to IQN (INITIATOR "-": for every login
#       to a target in demo mode): none (no arguments), one-way (the
#       initiator's user and password) or mutual (and the target's).
#   target-setup.sh teardown
#       Takes every fabric and backstore down again.
set -eu

cfs=/sys/kernel/config/target

die() {
    echo "target-setup: $*" >&2
    exit 1
}
put() {  # put FILE VALUE: a configfs attribute, without a trailing newline
    printf '%s' "$2" >"$1" || die "cannot write \"$2\" to $1"
}

[ -d "$cfs/core" ] || die "$cfs is not there: load target_core_mod and mount configfs"

case "${1:-}" in
user)
    name=${2:?}
    config=${3:?}
    dev=$cfs/core/user_0/$name
    mkdir -p "$dev"
    # dev_config goes through its own attribute: the control string is split
    # at commas, and a drive's configuration has them.
    put "$dev/control" "dev_size=1048576,hw_max_sectors=2048"
    put "$dev/attrib/dev_config" "$config"
    put "$dev/enable" 1
    put "$dev/attrib/cmd_time_out" 0
    put "$dev/attrib/tmr_notification" 1
    ;;
ramdisk)
    name=${2:?}
    dev=$cfs/core/rd_mcp_0/$name
    mkdir -p "$dev"
    put "$dev/control" "rd_pages=256"
    put "$dev/enable" 1
    ;;
loop)
    wwn=${2:?}
    id=${3:?}
    backstore=${4:?}
    [ -d "$cfs/core/$backstore" ] || die "no backstore $backstore"
    tpg=$cfs/loopback/$wwn/tpgt_$id
    # The nexus first: the kernel scans the LUN as soon as it is linked, and
    # without a nexus the scan's commands fail and no device is made.
    mkdir -p "$tpg"
    put "$tpg/nexus" "$wwn"
    mkdir "$tpg/lun/lun_0"
    ln -s "$cfs/core/$backstore" "$tpg/lun/lun_0/device"
    ;;
unloop)
    wwn=${2:?}
    for tpg in "$cfs/loopback/$wwn"/tpgt_*; do
        [ -d "$tpg" ] || continue
        for lun in "$tpg"/lun/lun_*; do
            [ -d "$lun" ] || continue
            find "$lun" -maxdepth 1 -type l -exec rm {} \;
            rmdir "$lun"
        done
        put "$tpg/nexus" NULL
        rmdir "$tpg"
    done
    rmdir "$cfs/loopback/$wwn"
    ;;
iscsi)
    iqn=${2:?}
    initiator=${3:?}
    lun=${4:?}
    shift 4
    tpg=$cfs/iscsi/$iqn/tpgt_1
    mkdir -p "$tpg/np/127.0.0.1:3260"
    [ "$initiator" = - ] || mkdir -p "$tpg/acls/$initiator"
    for backstore in "$@"; do
        [ -d "$cfs/core/$backstore" ] || die "no backstore $backstore"
        mkdir "$tpg/lun/lun_$lun"
        ln -s "$cfs/core/$backstore" "$tpg/lun/lun_$lun/device"
        if [ "$initiator" != - ]; then
            mkdir "$tpg/acls/$initiator/lun_$lun"
            ln -s "$tpg/lun/lun_$lun" "$tpg/acls/$initiator/lun_$lun/device"
        fi
        lun=$((lun + 1))
    done
    if [ "$initiator" = - ]; then
        put "$tpg/attrib/generate_node_acls" 1
        put "$tpg/attrib/cache_dynamic_acls" 1
    else
        put "$tpg/attrib/generate_node_acls" 0
    fi
    put "$tpg/attrib/demo_mode_write_protect" 0
    put "$tpg/attrib/authentication" 0
    put "$tpg/enable" 1
    ;;
chap)
    iqn=${2:?}
    initiator=${3:?}
    tpg=$cfs/iscsi/$iqn/tpgt_1
    if [ "$initiator" = - ]; then
        auth=$tpg/auth
    else
        auth=$tpg/acls/$initiator/auth
    fi
    [ -d "$auth" ] || die "no ACL for $initiator on $iqn"
    case $# in
    3) put "$tpg/attrib/authentication" 0 ;;
    5 | 7)
        put "$auth/userid" "$4"
        put "$auth/password" "$5"
        if [ $# = 7 ]; then
            put "$auth/userid_mutual" "$6"
            put "$auth/password_mutual" "$7"
        fi
        put "$tpg/attrib/authentication" 1
        ;;
    *) die "chap IQN INITIATOR [USER PASSWORD [TARGET_USER TARGET_PASSWORD]]" ;;
    esac
    ;;
teardown)
    # Commands that a stopped handler left unanswered would hold a LUN's
    # removal for ever: the rings are reset first (each such command ends
    # with an error).  Then the links, then the groups from the leaves up;
    # configfs refuses to remove a group that still has children.
    for dev in "$cfs"/core/user_*/*; do
        [ -f "$dev/action/reset_ring" ] && printf 1 >"$dev/action/reset_ring" 2>/dev/null
    done
    for fabric in iscsi loopback; do
        [ -d "$cfs/$fabric" ] || continue
        find "$cfs/$fabric" -type l -exec rm {} \; 2>/dev/null || true
        for tpg in "$cfs/$fabric"/*/tpgt_*; do
            [ -d "$tpg" ] || continue
            [ -f "$tpg/enable" ] && printf 0 >"$tpg/enable" 2>/dev/null
            for d in "$tpg"/acls/*/lun_* "$tpg"/acls/* "$tpg"/lun/* "$tpg"/np/*; do
                [ -d "$d" ] && rmdir "$d"
            done
            rmdir "$tpg"
        done
        for wwn in "$cfs/$fabric"/*; do
            [ -d "$wwn" ] && [ "${wwn##*/}" != discovery_auth ] && rmdir "$wwn"
        done
    done
    for dev in "$cfs"/core/*/*; do
        [ -f "$dev/enable" ] && rmdir "$dev"
    done
    for hba in "$cfs"/core/*_*; do
        [ -d "$hba" ] && [ "${hba##*/}" != alua ] && rmdir "$hba"
    done
    ;;
*)
    die "usage: target-setup.sh user|ramdisk|loop|unloop|iscsi|chap|teardown ..."
    ;;
esac
