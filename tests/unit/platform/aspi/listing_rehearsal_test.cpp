// SPDX-License-Identifier: MIT
// The drive list and the rehearsal of a real bus: the text --list-drives
// prints, the simulated drives a rehearsal makes from a real transport's
// devices, and what a rehearsal refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/aspi/listing.h"
#include "platform/aspi/rehearsal.h"
#include "platform/aspi/sim/sim_config.h"
#include "platform/pc/clock.h"
#include "support/completions.h"
#include "support/json_tree.h"

namespace {

using namespace plat::aspi;
using Bytes = std::vector<uint8_t>;

// Standard INQUIRY data: type 1, the fields as given (blank padded), bytes
// 36 on as extra, additional length for all of it.
Bytes inquiryData(const std::string& vendor, const std::string& product, const std::string& rev,
                  const std::string& extra = "") {
    // Starting from all blanks is what pads short fields. Nothing checks lengths, so the caller
    // must keep vendor within 8 bytes, product within 16 and rev within 4, or a field runs into
    // the next one.
    Bytes d(36 + extra.size(), ' ');
    d[0] = 0x01;
    d[1] = 0x80;
    d[2] = 0x05;
    d[3] = 0x02;
    std::copy(vendor.begin(), vendor.end(), d.begin() + 8);
    std::copy(product.begin(), product.end(), d.begin() + 16);
    std::copy(rev.begin(), rev.end(), d.begin() + 32);
    std::copy(extra.begin(), extra.end(), d.begin() + 36);
    // The additional length counts the bytes after byte 4: 36 bytes give 31, and 40 bytes (four of
    // extra) give 35. One byte holds it up to 260 bytes in all.
    d[4] = static_cast<uint8_t>(d.size() - 5);
    return d;
}

// A real transport as the rehearsal sees it: its adapters and devices.  Any
// command that reaches it is counted.
class FakeRealBus : public Transport {
public:
    // Public so that a test can fill and alter them after construction; the overrides below read
    // them at each call.
    std::vector<AdapterInfo> adapters;
    std::vector<FoundDevice> found;
    std::string hint;
    // A test that expects no traffic checks that commands is still 0 at its end; shutdowns shows
    // how often the bus was closed.
    int commands = 0, shutdowns = 0;

    int adapterCount() override { return static_cast<int>(adapters.size()); }
    // at() throws for an adapter number out of range, so a wrong index fails the test instead of
    // reading stray memory.
    AdapterInfo adapterInfo(int a) override { return adapters.at(size_t(a)); }
    // The completion function is dropped without being called, so a caller that waits for an
    // answer from this bus gets none; the count is the only trace.
    void submit(ScsiRequest, CompletionFn) override { ++commands; }
    void resetDevice(uint8_t, uint8_t, CompletionFn) override { ++commands; }
    bool withdraw(uint8_t, uint8_t) override { return true; }
    void shutdown() override { ++shutdowns; }
    std::vector<FoundDevice> foundDevices() override { return found; }
    std::string nothingFoundHint() override { return hint; }
};

AdapterInfo adapter(const std::string& name) {
    AdapterInfo a;
    a.managerId = "QUENDA ASPI/LNX ";
    a.adapterId = name;
    // The identifier is exactly 16 characters: "mpt3sas" gets nine blanks, and a longer name would
    // be cut. The rehearsal test compares the padded form.
    a.adapterId.resize(16, ' ');
    return a;
}

// adapterNo and target count from 0, and -1 stands for no place on the bus. An empty leftOut marks
// a usable drive; otherwise it is the reason shown. Nodes, inquiry data and serial stay unset for
// the caller to fill in.
FoundDevice device(int adapterNo, int target, std::string where, std::string vendor, std::string product,
                   std::string rev, std::string leftOut = "") {
    FoundDevice d;
    d.adapter = adapterNo;
    d.target = target;
    d.where = std::move(where);
    d.vendor = std::move(vendor);
    d.product = std::move(product);
    d.revision = std::move(rev);
    d.leftOut = std::move(leftOut);
    return d;
}

// A server's SCSI generic bus: two hosts with tape drives, a disk and a
// drive that cannot be opened left out.
void buildServer(FakeRealBus& bus) {
    // The order fixes the numbers: index 0 is listed as -a1 and index 1 as -a2.
    bus.adapters = {adapter("mpt3sas"), adapter("qla2xxx")};
    FoundDevice tape = device(0, 5, "host 7 7:0:5:0", "KESTREL", "KMT-6000", "0200");
    tape.nodes = "/dev/sg6 /dev/nst0";
    // The length 4 is passed because the extra bytes hold a NUL, at which a plain literal would
    // end. The answer is 36 + 4 = 40 bytes long.
    tape.inquiry = inquiryData("KESTREL", "KMT-6000", "0200", std::string("AB\0\x01", 4));
    tape.serial = "K6A0012345";
    bus.found.push_back(tape);
    // This drive has neither inquiry data nor a serial, so it covers the fallbacks: no serial in
    // the text list, null in JSON, and the simulated bus's own values in a rehearsal.
    FoundDevice lto = device(1, 0, "host 9 9:0:0:0", "ACME", "ULTRIUM-TD5", "B6W1");
    lto.nodes = "/dev/sg9";
    bus.found.push_back(lto);
    // It has a place, adapter 0 and ID 3, yet is left out. The lists show both the place and the
    // reason, while a rehearsal must leave that ID empty.
    FoundDevice locked =
        device(0, 3, "host 7 7:0:3:0", "KESTREL", "KMT-2000", "0100", "/dev/sg5 cannot be opened");
    locked.nodes = "/dev/sg5";
    bus.found.push_back(locked);
    // With -1 for adapter and target, the text list prints no -a or -id and the JSON list gives
    // null for both.
    FoundDevice disk =
        device(-1, -1, "host 0 0:0:0:0", "ATA", "SAMSUNG SSD 870", "1B6Q", "type 0, disk: not a tape drive");
    disk.nodes = "/dev/sg0";
    bus.found.push_back(disk);
}

TEST(DriveList, AdaptersWithTheirDrivesThenTheDevicesLeftOutAndWhy) {
    FakeRealBus bus;
    buildServer(bus);
    bus.found[0].vendor = "KES\"TREL\x01";  // what a device sends is shown, never obeyed
    // Adapters are numbered from 1 here and IDs are printed as they are. Each drive follows its
    // adapter, and the left-out devices come last in the order found. The quote and the control
    // byte appear as \x22 and \x01, and the serial part is missing where a drive has none.
    EXPECT_EQ(listingText(bus, bus.found),
              "-a1       host adapter \"mpt3sas\", SCSI ID 7\n"
              "-a1 -id5  host 7 7:0:5:0  /dev/sg6 /dev/nst0  \"KES\\x22TREL\\x01\" \"KMT-6000\" \"0200\" serial "
              "\"K6A0012345\"\n"
              "-a2       host adapter \"qla2xxx\", SCSI ID 7\n"
              "-a2 -id0  host 9 9:0:0:0  /dev/sg9  \"ACME\" \"ULTRIUM-TD5\" \"B6W1\"\n"
              "left out  -a1 -id3  host 7 7:0:3:0  /dev/sg5  \"KESTREL\" \"KMT-2000\" \"0100\": /dev/sg5 cannot "
              "be opened\n"
              "left out  host 0 0:0:0:0  /dev/sg0  \"ATA\" \"SAMSUNG SSD 870\" \"1B6Q\": type 0, disk: not a tape "
              "drive\n");
    EXPECT_EQ(bus.commands, 0);
}

// The JSON list holds what the text list shows, field by field, as one
// document a strict reader takes whole; bytes a device sent stay data.
TEST(DriveList, TheJsonDocumentHoldsEveryFieldOfTheTextList) {
    FakeRealBus bus;
    buildServer(bus);
    bus.found[0].vendor = "KES\"TREL\x01";
    bus.found[1].product = "ULTRIUM\\TD5\xE9";  // a backslash, and a byte of code page 437
    // The adapter index 1 counts from 0, so the document must give it as 2.
    const std::vector<TransportFailure> failures = {
        {"login failed", 1, "192.0.2.7:3260", "iqn.2026-12.example:tapes", "no connection", "no route"}};
    const json::Value doc = json::parse(listingJson("sg", bus, bus.found, failures, ""));
    EXPECT_EQ(doc["transport"].text, "sg");
    ASSERT_EQ(doc["adapters"].items.size(), 2u);
    EXPECT_EQ(doc["adapters"].items[1]["adapter"].integer(), 2);
    EXPECT_EQ(doc["adapters"].items[1]["name"].text, "qla2xxx");
    EXPECT_EQ(doc["adapters"].items[1]["scsi_id"].integer(), 7);

    // One expected entry, at index at of the named list. An empty optional expects null, an empty
    // serial expects null, and an empty reason expects no such key at all.
    struct Want {
        const char* list;
        size_t at;
        std::optional<int> adapter, id;
        std::vector<std::string> nodes;
        std::string vendor, product, serial, reason;
    } want[] = {
        {"drives", 0, 1, 5, {"/dev/sg6", "/dev/nst0"}, "KES\"TREL\x01", "KMT-6000", "K6A0012345", ""},
        {"drives", 1, 2, 0, {"/dev/sg9"}, "ACME", "ULTRIUM\\TD5\u0398", "", ""},
        {"left_out", 0, 1, 3, {"/dev/sg5"}, "KESTREL", "KMT-2000", "", "/dev/sg5 cannot be opened"},
        {"left_out",
         1,
         std::nullopt,
         std::nullopt,
         {"/dev/sg0"},
         "ATA",
         "SAMSUNG SSD 870",
         "",
         "type 0, disk: not a tape drive"},
    };
    EXPECT_EQ(doc["drives"].items.size(), 2u);
    EXPECT_EQ(doc["left_out"].items.size(), 2u);
    for (const Want& w : want) {
        SCOPED_TRACE(std::string(w.list) + " " + std::to_string(w.at));
        ASSERT_GT(doc[w.list].items.size(), w.at);
        const json::Value& d = doc[w.list].items[w.at];
        // The kind is checked apart from the number because null also reads as 0: the second drive
        // really has ID 0, while the disk has none.
        EXPECT_EQ(d["adapter"].kind == json::Value::Null, !w.adapter.has_value());
        EXPECT_EQ(d["adapter"].integer(), w.adapter.value_or(0));
        EXPECT_EQ(d["id"].kind == json::Value::Null, !w.id.has_value());
        EXPECT_EQ(d["id"].integer(), w.id.value_or(0));
        std::vector<std::string> nodes;
        for (const auto& n : d["nodes"].items) nodes.push_back(n.text);
        EXPECT_EQ(nodes, w.nodes);
        EXPECT_EQ(d["vendor"].text, w.vendor);
        EXPECT_EQ(d["product"].text, w.product);
        EXPECT_TRUE(d.has("revision"));
        EXPECT_TRUE(d.has("where"));
        EXPECT_EQ(d["serial"].kind == json::Value::Null, w.serial.empty());
        EXPECT_EQ(d["serial"].text, w.serial);
        EXPECT_EQ(d.has("reason"), !w.reason.empty());
        EXPECT_EQ(d["reason"].text, w.reason);
    }
    EXPECT_EQ(doc["drives"].items[0]["where"].text, "host 7 7:0:5:0");
    EXPECT_EQ(doc["drives"].items[0]["revision"].text, "0200");
    ASSERT_EQ(doc["transport_failures"].items.size(), 1u);
    const json::Value& failure = doc["transport_failures"].items[0];
    EXPECT_EQ(failure["kind"].text, "login failed");
    EXPECT_EQ(failure["adapter"].integer(), 2);
    EXPECT_EQ(failure["host"].text, failures[0].host);
    EXPECT_EQ(failure["target"].text, failures[0].target);
    EXPECT_EQ(failure["reason"].text, failures[0].reason);
    EXPECT_EQ(failure["detail"].text, failures[0].detail);
    EXPECT_EQ(doc["hint"].kind, json::Value::Null);

    // Nothing there: empty lists, and the hint the text list gives on
    // standard error.
    FakeRealBus empty;
    const json::Value none = json::parse(listingJson("sg", empty, {}, {}, "quenda: no SCSI host"));
    for (const char* list : {"adapters", "drives", "left_out", "transport_failures"}) {
        EXPECT_EQ(none[list].kind, json::Value::Array) << list;
        EXPECT_TRUE(none[list].items.empty()) << list;
    }
    EXPECT_EQ(none["hint"].text, "quenda: no SCSI host");
    EXPECT_EQ(bus.commands, 0);
}

TEST(Rehearsal, TheModelComesFromTheProductFieldAlone) {
    // Only an exact match names a model: one letter more, as in KMT-6000X, or lower case gives
    // "other", as does an empty field.
    const std::pair<const char*, const char*> cases[] = {
        {"KMT-2000", "KMT-2000"}, {"KMT-4000", "KMT-4000"}, {"KMT-6000", "KMT-6000"},
        {"KMT-6000X", "other"},   {"kmt-6000", "other"},    {"", "other"},
        {"ULTRIUM-TD5", "other"}, {"TX-100", "other"},
    };
    for (auto [product, model] : cases) EXPECT_EQ(modelOfProduct(product), model) << product;
}

TEST(Rehearsal, DriveTextsGiveTheSimulatedBusTheRealDrivesFieldsByteForByte) {
    FakeRealBus bus;
    buildServer(bus);
    FoundDevice odd = device(1, 6, "iscsi://t/iqn.x/6", "A,B%C", "KMT-2000", "=1 ");
    // The inquiry data has a NUL after the vendor name and the vendor field has not. The expected
    // result keeps the NUL, so the bytes of the inquiry data win over the field.
    odd.inquiry = inquiryData(std::string("A,B%C\0", 6), "KMT-2000", "=1");
    odd.inquiry.resize(36);  // a drive that sends no byte beyond 35
    odd.inquiry[4] = 31;
    bus.found.push_back(odd);
    bus.found.push_back(device(0, 9, "iscsi://t/iqn.x/9", "KESTREL", "KMT-6000", "0100"));  // no ID for it
    bus.found.push_back(device(8, 1, "iscsi://u/iqn.y/1", "KESTREL", "KMT-6000", "0100"));  // no adapter for it

    const std::vector<std::string> texts = rehearsalDrives(bus.found);
    // Seven devices go in and three texts come out, in the order found. The locked drive and the
    // disk were left out already, and the last two have places the simulated bus lacks. The loop
    // below indexes want by text, so a wrong count must stop here.
    ASSERT_EQ(texts.size(), 3u);
    // Adapters count from 0 here, but the simulated serial counts them from 1: adapter 1 with ID 0
    // gives SIMA2ID0. inquiryBytes is the length of the real answer, 36 + 4 = 40 for the first
    // drive, or -1 where no inquiry data was kept.
    struct Want {
        int id, adapter, family;
        std::string vendor, product, revision, extra;
        int inquiryBytes;
        std::string serial;  // the real drive's, or the simulated bus's own
    } want[] = {
        {5, 0, 3, "KESTREL ", "KMT-6000        ", "0200", std::string("AB\0\x01", 4), 40, "K6A0012345"},
        {0, 1, 0, "ACME    ", "ULTRIUM-TD5     ", "B6W1", "0001", -1, "SIMA2ID0"},
        {6, 1, 1, std::string("A,B%C\0  ", 8), "KMT-2000        ", "=1  ", "0001", 36, "SIMA2ID6"},
    };
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        // A fresh description for each text, so that no field can pass on a value left from the
        // drive before.
        plat::aspi::sim::DriveDescription desc;
        std::string error;
        ASSERT_TRUE(plat::aspi::sim::parseDrive(texts[i], desc, error)) << error;
        EXPECT_EQ(desc.id, want[i].id);
        EXPECT_EQ(desc.adapter, want[i].adapter);
        EXPECT_EQ(desc.family, want[i].family);
        EXPECT_EQ(desc.vendor, want[i].vendor);
        EXPECT_EQ(desc.product, want[i].product);
        EXPECT_EQ(desc.revision, want[i].revision);
        EXPECT_EQ(desc.extra, want[i].extra);
        EXPECT_EQ(desc.inquiryBytes, want[i].inquiryBytes);
        EXPECT_EQ(desc.serial, want[i].serial);
    }
}

using support::Completions;

TEST(Rehearsal, TheSimulatedDrivesStandAtTheRealPlacesBehindTheRealAdaptersAndNothingReachesTheRealBus) {
    // The stand-ins answer from their service thread on the real clock; an
    // earlier test in the same process may have left the virtual one.
    plat::core::resetClock(false, 0);
    FakeRealBus bus;
    buildServer(bus);
    bus.hint = "";
    std::string error;
    // A null result means refusal, with the reason in error.
    auto t = rehearse(bus, error);
    ASSERT_TRUE(t) << error;
    // The real bus is already shut down when rehearse returns, before any command goes to the
    // simulated drives.
    EXPECT_EQ(bus.shutdowns, 1);
    ASSERT_EQ(t->adapterCount(), 2);
    EXPECT_EQ(t->adapterInfo(0).adapterId, "mpt3sas         ");
    EXPECT_EQ(t->adapterInfo(0).managerId, "QUENDA ASPI/LNX ");
    EXPECT_EQ(t->adapterInfo(1).adapterId, "qla2xxx         ");
    // All four devices are still reported, the two left out included, though only two get a
    // simulated drive.
    EXPECT_EQ(t->foundDevices().size(), bus.found.size());
    EXPECT_EQ(t->knownSerial(0, 5), "K6A0012345");  // the real drive's, for the summary

    // Answers arrive on another thread, so each command gets a name under which its completion is
    // awaited.
    Completions done;
    auto inquiry = [&](uint8_t a, uint8_t id, const std::string& name) {
        ScsiRequest r;
        r.adapter = a;
        r.target = id;
        // The command asks for 41 bytes, one more than the 40 the real tape sent, so the size
        // check below shows that the simulated drive stops at the real length.
        r.cdb = {0x12, 0, 0, 0, 41, 0};
        r.direction = Direction::In;
        r.dataLength = 41;
        t->submit(r, done.expect(name));
    };
    inquiry(0, 5, "tape");
    inquiry(1, 0, "other family");
    inquiry(0, 3, "could not be opened");
    // The disk's path reads 0:0:0:0, but it has no adapter number, so nothing stands at this
    // place.
    inquiry(0, 0, "nothing there");
    auto c = done.wait("tape");
    ASSERT_TRUE(c);
    ASSERT_EQ(c->aspiStatus, kDone);
    const Bytes& real = bus.found[0].inquiry;
    ASSERT_EQ(c->dataIn.size(), real.size());
    EXPECT_EQ(c->dataIn[0], 0x01);
    EXPECT_EQ(c->dataIn[4], real[4]);
    // Vendor, product, revision and the extra bytes must match the real answer; of the header,
    // only bytes 0 and 4 are checked, above.
    EXPECT_EQ(Bytes(c->dataIn.begin() + 8, c->dataIn.end()), Bytes(real.begin() + 8, real.end()));
    c = done.wait("other family");
    ASSERT_TRUE(c);
    ASSERT_EQ(c->aspiStatus, kDone);
    EXPECT_EQ(std::string(c->dataIn.begin() + 16, c->dataIn.begin() + 32), "ULTRIUM-TD5     ");
    for (const char* absent : {"could not be opened", "nothing there"}) {
        c = done.wait(absent);
        ASSERT_TRUE(c) << absent;
        EXPECT_EQ(c->aspiStatus, kError) << absent;
        // A drive that was left out answers just like an empty ID: selection times out.
        EXPECT_EQ(c->hostStatus, kHostSelectionTimeout) << absent;
    }
    // done is declared after t and so destroyed before it; shutting down here comes ahead of that,
    // and ahead of the final count.
    t->shutdown();
    EXPECT_EQ(bus.commands, 0);
}

TEST(Rehearsal, ARealBusOfMoreAdaptersThanTheSimulatedOneHoldsIsRefused) {
    FakeRealBus bus;
    // Nine adapters without a device: their number alone, one above the limit of 8, brings the
    // refusal.
    for (int i = 0; i < 9; ++i) bus.adapters.push_back(adapter("iscsi"));
    std::string error;
    EXPECT_FALSE(rehearse(bus, error));
    EXPECT_NE(error.find("at most 8 host adapters"), std::string::npos) << error;
    // A refused rehearsal shuts the real bus down as well, once.
    EXPECT_EQ(bus.shutdowns, 1);
}

TEST(Rehearsal, RefusesWhatWouldNotBeARehearsalOfTheRealBus) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*set)(plat::Options&);
        const char* refusal;  // "" when accepted
    } cases[] = {
        {"sg", [](plat::Options& o) { o.aspi = "sg"; }, ""},
        {"the default", [](plat::Options&) {}, ""},
        {"the default on the virtual clock", [](plat::Options& o) { o.clock = plat::ClockMode::Virtual; }, ""},
        {"iscsi", [](plat::Options& o) { o.aspi = "iscsi:iscsi://h/iqn.x"; }, ""},
        {"simulated bus", [](plat::Options& o) { o.aspi = "sim"; }, "it needs --aspi=sg or --aspi=iscsi:URL"},
        {"no manager", [](plat::Options& o) { o.aspi = "none"; }, "it needs --aspi=sg or --aspi=iscsi:URL"},
        {"a drive of its own",
         [](plat::Options& o) {
             o.aspi = "sg";
             o.drives = {"4:KMT-6000"};
         },
         "--drive cannot be given with it"},
        {"a drive of its own, no --aspi", [](plat::Options& o) { o.drives = {"4:KMT-6000"}; },
         "--drive cannot be given with it"},
        {"adapters of its own",
         [](plat::Options& o) {
             o.adapters = 2;
             o.adaptersGiven = true;
         },
         "--adapters cannot be given with it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New options for each case, so no setting carries over to the next.
        plat::Options o;
        o.rehearse = true;
        c.set(o);
        const std::string refusal = rehearsalRefusal(o);
        if (*c.refusal == '\0') {
            EXPECT_EQ(refusal, "");
        } else {
            EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
            // rfind with position 0 matches only at the very start, so the message must begin with
            // this prefix.
            EXPECT_EQ(refusal.rfind("quenda: --rehearse ", 0), 0u) << refusal;
        }
    }
}

}  // namespace
