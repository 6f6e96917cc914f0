// Chooses the manager's transport from --aspi.
#include "platform/aspi/factory.h"

#include "platform/aspi/sim_transport.h"

namespace plat::aspi {

std::unique_ptr<Transport> makeTransport(const Options& o, std::string& error) {
    if (o.aspi == "sim" || o.aspi.empty()) {
        auto t = sim::makeSimTransport(o.adapters, o.drives, error);
        if (!t) error = "quenda: " + error;
        return t;
    }
    error = "quenda: --aspi must be none or sim, not \"" + o.aspi + "\"";
    return nullptr;
}

}  // namespace plat::aspi
