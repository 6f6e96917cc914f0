// SPDX-License-Identifier: MIT
/* Where the fields of the shared area of a user-space backstore lie: the
 * mailbox, a command entry with its request or response, a task management
 * entry.  The kernel's header (linux/target_core_user.h) does not compile as
 * C++, so the ring works with these numbers; ring_layout.c checks them
 * against the header at build time.  Plain C, for both. */
#ifndef QUENDA_VDRIVE_RING_LAYOUT_H
#define QUENDA_VDRIVE_RING_LAYOUT_H

enum {
    VD_MAILBOX_VERSION = 2,
    VD_MB_VERSION = 0,   /* u16 */
    VD_MB_FLAGS = 2,     /* u16 */
    VD_MB_CMDR_OFF = 4,  /* u32 */
    VD_MB_CMDR_SIZE = 8, /* u32 */
    VD_MB_HEAD = 12,     /* u32, written by the kernel */
    VD_MB_TAIL = 64,     /* u32, written by user space */
    VD_MB_SIZE = 128,

    VD_FLAG_OOOC = 1 << 0,     /* answers in any order */
    VD_FLAG_READ_LEN = 1 << 1, /* the length read can be told */
    VD_FLAG_TMR = 1 << 2,      /* task management functions are reported */

    VD_OP_PAD = 0,
    VD_OP_CMD = 1,
    VD_OP_TMR = 2,
    VD_OP_MASK = 7,
    VD_OP_ALIGN = 8,

    VD_HDR_LEN_OP = 0, /* u32: length | op */
    VD_HDR_CMD_ID = 4, /* u16 */
    VD_HDR_KFLAGS = 6, /* u8 */
    VD_HDR_UFLAGS = 7, /* u8 */
    VD_UFLAG_UNKNOWN_OP = 0x1,
    VD_UFLAG_READ_LEN = 0x2,

    VD_REQ_IOV_CNT = 8,       /* u32 */
    VD_REQ_IOV_BIDI_CNT = 12, /* u32 */
    VD_REQ_IOV_DIF_CNT = 16,  /* u32 */
    VD_REQ_CDB_OFF = 24,      /* u64 */
    VD_REQ_IOV = 48,          /* struct iovec[]: base (an offset into the area) and length */
    VD_IOV_SIZE = 16,

    VD_RSP_STATUS = 8,    /* u8 */
    VD_RSP_READ_LEN = 12, /* u32 */
    VD_RSP_SENSE = 16,    /* 96 bytes */
    VD_SENSE_SIZE = 96,
    VD_CMD_ENTRY_SIZE = 112,

    VD_TMR_TYPE = 8,   /* u8 */
    VD_TMR_COUNT = 12, /* u32 */
    VD_TMR_IDS = 32,   /* u16[] */
};

#endif
