// What the transports to real devices share (see transport_common.h).
#include "platform/aspi/transport_common.h"

#include <pthread.h>
#include <signal.h>

namespace plat::aspi {

std::string adapterIdentification(const std::string& name) {
    std::string id = name.substr(0, 16);
    id.resize(16, ' ');
    return id;
}

uint32_t commandTimeoutMs(const std::vector<uint8_t>& cdb) {
    if (cdb.empty()) return kShortTimeoutMs;
    switch (cdb[0]) {
    case 0x01:  // REWIND
    case 0x1B:  // LOAD/UNLOAD
    case 0xE0:  // vendor reprogram command
        return kLongTimeoutMs;
    case 0x3B:  // WRITE BUFFER: mode 5 makes the drive take the new firmware
        return cdb.size() > 1 && (cdb[1] & 0x1F) == 0x05 ? kLongTimeoutMs : kShortTimeoutMs;
    default:
        return kShortTimeoutMs;
    }
}

ScsiCompletion statusOnly(uint8_t status) {
    ScsiCompletion c;
    c.aspiStatus = status;
    return c;
}

void blockSignalsInThisThread() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

}  // namespace plat::aspi
