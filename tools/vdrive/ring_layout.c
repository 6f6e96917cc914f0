// SPDX-License-Identifier: MIT
/* The numbers of ring_layout.h against the kernel's own header. */
#include <stddef.h>
#include <linux/target_core_user.h>

#include "ring_layout.h"

// Checks at compile time that the constants the ring code uses equal the kernel header's values
// and structure offsets. Each SAME is a static assertion, so there is nothing to run and no order
// to keep; a mismatch stops the build with a text such as "TCMU_OP_PAD is not VD_OP_PAD". The
// casts to long let enumerators, macros and size_t offsets be compared as one signed type.
#define SAME(a, b) _Static_assert((long)(a) == (long)(b), #a " is not " #b)
SAME(TCMU_MAILBOX_VERSION, VD_MAILBOX_VERSION);
SAME(offsetof(struct tcmu_mailbox, version), VD_MB_VERSION);
SAME(offsetof(struct tcmu_mailbox, flags), VD_MB_FLAGS);
SAME(offsetof(struct tcmu_mailbox, cmdr_off), VD_MB_CMDR_OFF);
SAME(offsetof(struct tcmu_mailbox, cmdr_size), VD_MB_CMDR_SIZE);
SAME(offsetof(struct tcmu_mailbox, cmd_head), VD_MB_HEAD);
SAME(offsetof(struct tcmu_mailbox, cmd_tail), VD_MB_TAIL);
SAME(sizeof(struct tcmu_mailbox), VD_MB_SIZE);
SAME(TCMU_MAILBOX_FLAG_CAP_OOOC, VD_FLAG_OOOC);
SAME(TCMU_MAILBOX_FLAG_CAP_READ_LEN, VD_FLAG_READ_LEN);
SAME(TCMU_MAILBOX_FLAG_CAP_TMR, VD_FLAG_TMR);
SAME(TCMU_OP_PAD, VD_OP_PAD);
SAME(TCMU_OP_CMD, VD_OP_CMD);
SAME(TCMU_OP_TMR, VD_OP_TMR);
SAME(TCMU_OP_MASK, VD_OP_MASK);
SAME(TCMU_OP_ALIGN_SIZE, VD_OP_ALIGN);
SAME(offsetof(struct tcmu_cmd_entry_hdr, len_op), VD_HDR_LEN_OP);
SAME(offsetof(struct tcmu_cmd_entry_hdr, cmd_id), VD_HDR_CMD_ID);
SAME(offsetof(struct tcmu_cmd_entry_hdr, kflags), VD_HDR_KFLAGS);
SAME(offsetof(struct tcmu_cmd_entry_hdr, uflags), VD_HDR_UFLAGS);
SAME(TCMU_UFLAG_UNKNOWN_OP, VD_UFLAG_UNKNOWN_OP);
SAME(TCMU_UFLAG_READ_LEN, VD_UFLAG_READ_LEN);
SAME(offsetof(struct tcmu_cmd_entry, req.iov_cnt), VD_REQ_IOV_CNT);
SAME(offsetof(struct tcmu_cmd_entry, req.iov_bidi_cnt), VD_REQ_IOV_BIDI_CNT);
SAME(offsetof(struct tcmu_cmd_entry, req.iov_dif_cnt), VD_REQ_IOV_DIF_CNT);
SAME(offsetof(struct tcmu_cmd_entry, req.cdb_off), VD_REQ_CDB_OFF);
SAME(offsetof(struct tcmu_cmd_entry, req.iov), VD_REQ_IOV);
// takeCommand() steps through the vectors by this size and reads each as two 64-bit values, base
// and then length.
SAME(sizeof(struct iovec), VD_IOV_SIZE);
// Request and response share the entry's bytes behind the header, which is why their offsets are
// checked separately.
SAME(offsetof(struct tcmu_cmd_entry, rsp.scsi_status), VD_RSP_STATUS);
SAME(offsetof(struct tcmu_cmd_entry, rsp.read_len), VD_RSP_READ_LEN);
SAME(offsetof(struct tcmu_cmd_entry, rsp.sense_buffer), VD_RSP_SENSE);
SAME(TCMU_SENSE_BUFFERSIZE, VD_SENSE_SIZE);
SAME(sizeof(struct tcmu_cmd_entry), VD_CMD_ENTRY_SIZE);
SAME(offsetof(struct tcmu_tmr_entry, tmr_type), VD_TMR_TYPE);
SAME(offsetof(struct tcmu_tmr_entry, cmd_cnt), VD_TMR_COUNT);
SAME(offsetof(struct tcmu_tmr_entry, cmd_ids), VD_TMR_IDS);
// These are compared with plain numbers because the kTmr constants they stand for are in ring.h, a
// C++ header that a C file cannot include. Change the two together.
SAME(TCMU_TMR_ABORT_TASK, 1);
SAME(TCMU_TMR_LUN_RESET, 5);
SAME(TCMU_TMR_TARGET_WARM_RESET, 6);
SAME(TCMU_TMR_TARGET_COLD_RESET, 7);
SAME(TCMU_TMR_LUN_RESET_PRO, 128);
