// SPDX-License-Identifier: MIT
// What the simulated bus reports of its drives for the drive list and the
// rehearsal: every drive, presented, in adapter and ID order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/aspi/sim/sim_transport.h"

namespace {

using namespace plat::aspi;

// The specs name IDs 4, 5 and 0 in that order, yet ID 0 must come first and the drive on the other
// adapter last, so the order comes from the bus and not from the caller's list.
TEST(SimListing, EveryDriveIsPresentedInAdapterAndIdOrderWithItsInquiryFieldsTrimmed) {
    std::string error;
    auto bus = sim::makeSimTransport(
        2, {"4:KMT-6000,adapter=2", "5:other,vendor=ATA,product=SAMSUNG%20SSD,rev=1B", "0:KMT-2000,rev=9"}, error);
    ASSERT_TRUE(bus) << error;
    const std::vector<FoundDevice> found = bus->foundDevices();
    // Stops the test on a wrong count, because the loop below indexes want by found's size and a
    // fourth drive would read past its end.
    ASSERT_EQ(found.size(), 3u);
    struct Want {
        int adapter, target;
        const char *vendor, *product, *revision;
    } want[] = {
        {0, 0, "KESTREL", "KMT-2000", "9"},
        {0, 5, "ATA", "SAMSUNG SSD", "1B"},
        {1, 4, "KESTREL", "KMT-6000", "0100"},
    };
    for (size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(found[i].adapter, want[i].adapter);
        EXPECT_EQ(found[i].target, want[i].target);
        EXPECT_EQ(found[i].vendor, want[i].vendor);
        EXPECT_EQ(found[i].product, want[i].product);
        EXPECT_EQ(found[i].revision, want[i].revision);
        EXPECT_EQ(found[i].leftOut, "");
        EXPECT_EQ(found[i].nodes, "");
    }
    // Numbering differs by place: the spec's adapter=2 is adapter 1 in the record, counted from
    // zero, and BUS 2 again in the text shown to the user.
    EXPECT_EQ(found[2].where, "SIM SCSI BUS 2 ID 4");
    EXPECT_EQ(bus->nothingFoundHint(), "");
}

TEST(SimListing, ABusWithoutDrivesSaysHowToDescribeOne) {
    std::string error;
    auto bus = sim::makeSimTransport(1, {}, error);
    ASSERT_TRUE(bus) << error;
    EXPECT_TRUE(bus->foundDevices().empty());
    EXPECT_NE(bus->nothingFoundHint().find("--drive=ID:MODEL"), std::string::npos);
}

}  // namespace
