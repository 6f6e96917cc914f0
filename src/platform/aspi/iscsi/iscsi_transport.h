// SPDX-License-Identifier: MIT
// Drives behind iSCSI targets, through libiscsi.  Each URL of the list is
// one host adapter, in the order given; SCSI ID t is LUN t of that target
// (of only that LUN when the URL names one).
// docs/real-drives.md describes it for the user.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/aspi/iscsi/iscsi_translate.h"
#include "platform/aspi/transport.h"

namespace plat::aspi::iscsi {

struct IscsiSettings {
    std::string initiator;        // the initiator name (IQN)
    int connectAttempts = 3;      // logins tried before a session counts as lost for good
    int64_t retryPauseMs = 1000;  // between two of them
    int loginTimeoutSeconds = 10;
    // CHAP for the URLs that do not give their own (each field apart): from
    // --iscsi-chap-file over the LIBISCSI_CHAP_* environment variables.
    ChapCredentials chap;
    // A URL without a target names a portal: with discover (the drive list)
    // each target it lists becomes a host adapter; a run refuses it and
    // names them.
    bool discover = false;
    std::function<void(const std::string& line)> report;  // one-line messages
    // Asked every tenth of a second while the first logins go on; it throws
    // to end the wait (a signal), and the transport is then not made.  May
    // be empty.
    std::function<void()> interrupted;
    FailureFn failed;  // a failed login, a lost session: for the run record
    // Called from an adapter's service thread when a request (or a reset) of
    // adapter/target has left the queue for libiscsi; may be empty.
    std::function<void(uint8_t adapter, uint8_t target)> dispatched;
};

// The transport for "URL[,URL...]" (what follows "iscsi:"); nullptr and error
// when the list is not understood or a URL's credentials are incomplete.  Every adapter has logged in (or failed
// to) when it returns.  report is only ever called from the threads that call
// the transport.
std::unique_ptr<Transport> makeIscsiTransport(std::string_view urls, IscsiSettings settings, std::string& error);

}  // namespace plat::aspi::iscsi
