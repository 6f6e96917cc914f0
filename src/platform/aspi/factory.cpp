// SPDX-License-Identifier: MIT
// Chooses the manager's transport from --aspi.
#include "platform/aspi/factory.h"

#include "platform/aspi/iscsi/iscsi_translate.h"
#include "platform/aspi/sg/sg_transport.h"
#include "platform/aspi/sim/sim_transport.h"
#include "platform/run_state.h"
#include "platform/options.h"
#include "platform/records/run_record.h"
#ifdef QUENDA_HAVE_ISCSI
#include "platform/aspi/iscsi/iscsi_transport.h"
#endif

namespace plat::aspi {

bool meansSimulatedBus(const Options& o) {
    // Without --aspi the drives of this machine are meant; on the virtual
    // clock, or when simulated drives are described, only the simulated bus
    // can be meant, so it is the default there.
    return o.aspi == "sim" || (o.aspi.empty() && (o.clock == ClockMode::Virtual || !o.drives.empty()));
}

std::string transportName(const Options& o) {
    if (o.aspi == "none") return "none";
    if (meansSimulatedBus(o)) return "sim";
    if (o.aspi.rfind("iscsi:", 0) == 0) return "iscsi";
    return "sg";
}

std::unique_ptr<Transport> makeTransport(const Options& o, std::string& error) {
    if (meansSimulatedBus(o)) {
        auto t = sim::makeSimTransport(o.adapters, o.drives, error);
        if (!t) error = "quenda: " + error;
        return t;
    }
    const bool real = o.aspi == "sg" || o.aspi.empty() || o.aspi.rfind("iscsi:", 0) == 0;
    // A rehearsal must never reach real drives: simulated drives described
    // together with a real transport are refused.
    if (real && !o.drives.empty()) {
        error = "quenda: --drive describes a simulated drive; it needs --aspi=sim, not --aspi=" +
                iscsi::shownAspiValue(o.aspi);
        return nullptr;
    }
    // Real drives answer in real time.
    if (real && o.clock == ClockMode::Virtual) {
        error = "quenda: --clock=virtual works only with the simulated bus (--aspi=sim), not with real drives";
        return nullptr;
    }
    return makeRealTransport(o, error);
}

std::unique_ptr<Transport> makeRealTransport(const Options& o, std::string& error) {
    const bool sgWanted = o.aspi == "sg" || o.aspi.empty();
    const bool iscsiWanted = o.aspi.rfind("iscsi:", 0) == 0;
    if (!sgWanted && !iscsiWanted) {
        error = "quenda: --aspi must be none, sim, sg or iscsi:URL[,URL...], not \"" +
                iscsi::shownAspiValue(o.aspi) + "\"";
        return nullptr;
    }
    if (sgWanted)
        return sg::makeSgTransport(sg::linuxSgDevices(), core::reportLine, sg::kShutdownGraceMs,
                                   core::endingInHaste, record::noteTransportFailure, core::interruptPoint);
#ifdef QUENDA_HAVE_ISCSI
    iscsi::IscsiSettings s;
    s.initiator = o.iscsiInitiator;
    s.report = core::reportLine;
    s.discover = o.listDrives;
    s.interrupted = core::interruptPoint;
    s.failed = record::noteTransportFailure;
    s.chap = iscsi::chapFromEnvironment();
    if (!o.iscsiChapFile.empty()) {
        iscsi::ChapCredentials file;
        if (!iscsi::readChapFile(o.iscsiChapFile, file, error)) {
            error = "quenda: " + error;
            return nullptr;
        }
        s.chap = iscsi::overlay(file, s.chap);
    }
    auto t = iscsi::makeIscsiTransport(std::string_view(o.aspi).substr(6), s, error);
    if (!t) error = "quenda: " + error;
    // The transport keeps what it needs of the secrets, sealed: the
    // option's text loses them.
    if (&o == &options()) iscsi::maskSecrets(options().aspi);
    return t;
#else
    // A URL that could never work is told as such, in this build too.
    std::vector<iscsi::IscsiUrl> urls;
    if (!iscsi::parseIscsiUrls(std::string_view(o.aspi).substr(6), urls, error)) {
        error = "quenda: " + error;
        return nullptr;
    }
    error = "quenda: --aspi=iscsi: this build has no iSCSI (libiscsi was not found when it was built)";
    return nullptr;
#endif
}

}  // namespace plat::aspi
