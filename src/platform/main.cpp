// SPDX-License-Identifier: MIT
// The binary's entry: platform options, the machine, the ASPI manager, the
// program, and the same orderly end on every way out.
#include <sys/prctl.h>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "driver/driver.h"
#include "platform/aspi/iscsi/iscsi_translate.h"
#include "platform/aspi/listing.h"
#include "platform/machine.h"
#include "platform/options.h"
#include "platform/pc/hooks.h"
#include "platform/records/run_record.h"

int main(int argc, char** argv) {
    // A process that holds a CHAP secret leaves no core dump, and no other
    // user's process may read its memory; it stays so to the end, as a lost
    // session logs in again with the same secret.
    if (plat::aspi::iscsi::givenSecrets(argc, argv)) ::prctl(PR_SET_DUMPABLE, 0);
    plat::core::openClosedStandardDescriptors();
    bool help = false;
    if (!plat::parseOptions(argc - 1, argv + 1, help)) return 2;
    // A password in an iSCSI URL has been read: the process list is not
    // left to show it.
    plat::aspi::iscsi::concealSecrets(argc, argv, 1);
    if (help) return 0;
    if (plat::options().listDrives) {
        // A login that hangs ends at SIGINT, SIGTERM or SIGHUP, as a run does.
        plat::core::catchSignals();
        try {
            return plat::aspi::listDrives();
        } catch (const plat::ProgramExit& e) {
            return e.code;
        }
    }

    std::string error;
    if (!plat::core::startMachine(plat::core::BootConfig{}, error)) {
        plat::core::reportLine(error);
        return 2;
    }
    int code = 0;
    plat::EndKind how = plat::EndKind::Quit;
    int signal = 0;
    bool started = false;
    try {
        started = plat::core::startManager(error);
        if (started) {
            code = quendaMain();
        } else {
            plat::core::reportLine(error.empty() ? "quenda: the ASPI manager cannot start" : error);
            code = 2;
            how = plat::EndKind::NotStarted;
        }
    } catch (const plat::ProgramExit& e) {
        code = e.code;
        how = e.how;
        signal = e.signal;
    } catch (const std::exception& e) {
        plat::core::reportLine(std::string("quenda: internal error: ") + e.what());
        code = 70;
        how = plat::EndKind::InternalError;
    }
    plat::core::finishMachine(started);
    // After the terminal is restored: the summary stays on it.
    return plat::record::finish(code, how, signal);
}
