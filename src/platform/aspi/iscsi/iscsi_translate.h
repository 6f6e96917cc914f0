// SPDX-License-Identifier: MIT
// Between the manager's requests and libiscsi's tasks: the URLs of the
// --aspi=iscsi: list, a ScsiRequest as a task, and a task's end as a
// ScsiCompletion.  Nothing here opens a connection.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/aspi/transport.h"

namespace plat::aspi::iscsi {

// CHAP credentials: the initiator's user name and password, and for mutual
// CHAP the user name and password the target answers with.  They are handed
// to libiscsi and never shown.
struct ChapCredentials {
    std::string user, password;
    std::string targetUser, targetPassword;
    // The user name stood alone before the URL's "@" (no "%password"): it
    // may be a password typed there, so no message echoes it.
    bool userUnshown = false;
    // Every copy is wiped when it goes.
    ~ChapCredentials();
    ChapCredentials() = default;
    ChapCredentials(std::string u, std::string p, std::string tu = {}, std::string tp = {}, bool unshown = false)
        : user(std::move(u)),
          password(std::move(p)),
          targetUser(std::move(tu)),
          targetPassword(std::move(tp)),
          userUnshown(unshown) {}
    ChapCredentials(const ChapCredentials&) = default;
    ChapCredentials& operator=(const ChapCredentials& other);
};
// Overwrites the bytes of text (all of its capacity) before emptying it.
void wipeText(std::string& text);
// The user name as messages may name it: in quotes, or "given in the URL"
// when it may be a password.
std::string shownUser(const ChapCredentials& chap);
// Fixed mask that stands for a secret wherever one is concealed.
constexpr std::string_view kSecretMask = "***";

// The header digest a login offers, as libiscsi's iscsi_set_header_digest
// takes it: "none-crc32c" prefers none and accepts CRC32C.
enum class HeaderDigest { None = 0, NoneCrc32c = 1, Crc32cNone = 2, Crc32c = 3 };

// iscsi://[user[%password]@]host[:port][/target-iqn[/LUN]][?ARG=VALUE[&...]]
// as libiscsi's URLs take them; host may be [IPv6]; the target name may
// carry %XX escapes.  Without a target the URL names a portal, whose targets
// are discovered (SendTargets); with a LUN only that LUN is presented.  The
// arguments are target_user and target_password (mutual CHAP) and
// header_digest (none, crc32c, none-crc32c, crc32c-none).
struct IscsiUrl {
    std::string text;  // as shown: without the password, the LUN and the arguments
    std::string host;
    int port = 3260;
    std::string target;  // empty: a portal to discover
    int lun = -1;        // 0-255: only that LUN; -1: every LUN of the target
    HeaderDigest headerDigest = HeaderDigest::NoneCrc32c;
    ChapCredentials chap;        // what the URL itself gives
    std::string portal() const;  // "host:port", "[v6]:port"
    bool discovery() const { return target.empty(); }
};
bool parseIscsiUrl(std::string_view text, IscsiUrl& out, std::string& error);
// The URLs of "URL[,URL...]", in order; at least one.  A comma starts the
// next URL only where "iscsi://" follows it.  A target (or a portal to
// discover) named twice is refused: each is one host adapter, once.
bool parseIscsiUrls(std::string_view list, std::vector<IscsiUrl>& out, std::string& error);
// Whether two URLs reach the same target (or the same portal): host and
// target name compared without case, as iSCSI compares them.
bool sameTarget(const IscsiUrl& a, const IscsiUrl& b);
// The URL of target name on the portal of a discovery URL, with its
// credentials and header digest.
IscsiUrl discoveredTarget(const IscsiUrl& portal, const std::string& name);

// Whether name is an iSCSI name of one of the three forms: iqn.YYYY-MM.
// reversed.domain[:anything], eui. and 16 hex digits, naa. and 16 or 32 hex
// digits; at most 223 bytes, of letters, digits, "-", "." and ":".  why
// says what is wrong.
bool validIscsiName(std::string_view name, std::string& why);
std::vector<std::string_view> splitIscsiList(std::string_view list);

// A URL, or anything given for one, with nothing of a password in it: the
// arguments after "?" are dropped, and whatever stands between the "%" (or
// ":") of the user part and its "@".
std::string shownIscsiUrl(std::string_view element);
// An --aspi value as it may be shown: its URLs as shownIscsiUrl gives them.
std::string shownAspiValue(std::string_view value);
// An argument with the secrets of an "--aspi=iscsi:..." value (and a user
// name that may be one) each replaced by kSecretMask; other arguments as
// they are.
std::string concealedArgument(std::string_view argument);
// Rewrites the process's arguments argv[first..argc) with their secrets
// concealed, so that the process list does not show them (nor their
// length) once they have been read: the argument block is written again
// from argv[first] on, later arguments move up, argv points to them, and
// the bytes freed at the end become NULs.  A block that is not laid out
// as the kernel lays it out, or would grow, is masked byte by byte.
void concealSecrets(int argc, char** argv, int first);
// Overwrites with "*" the secrets of an --aspi value ("iscsi:URL,...") in
// place, byte for byte.
void maskSecrets(std::string& aspiValue);
// LIBISCSI_CHAP_PASSWORD and LIBISCSI_CHAP_TARGET_PASSWORD: their values in
// the environment block overwritten, once read.
void concealEnvironmentSecrets();
// Whether the process is given a CHAP secret (an --aspi=iscsi: URL with
// one, --iscsi-chap-file, a LIBISCSI_CHAP_*PASSWORD variable).
bool givenSecrets(int argc, char** argv);

// The CHAP file (--iscsi-chap-file): KEY=VALUE lines with the keys user,
// password, target_user and target_password; blank lines and lines that
// begin with # are skipped; the value is the rest of the line as written.
// Errors name the line and key, never a value.
constexpr long kChapFileMaxBytes = 4096;
bool parseChapText(std::string_view text, ChapCredentials& out, std::string& error);
// The file at path; refused unless it is a regular file that no one but its
// owner may read or write.
bool readChapFile(const std::string& path, ChapCredentials& out, std::string& error);
// LIBISCSI_CHAP_USERNAME, LIBISCSI_CHAP_PASSWORD, LIBISCSI_CHAP_TARGET_USERNAME
// and LIBISCSI_CHAP_TARGET_PASSWORD, as libiscsi reads them; the passwords'
// values are overwritten in the environment block once read.
ChapCredentials chapFromEnvironment();
// Each field of over, or of under where over has none.
ChapCredentials overlay(const ChapCredentials& over, const ChapCredentials& under);
// What is wrong with a set of credentials (a user without password, mutual
// CHAP without the initiator's own); empty when nothing is.
std::string chapProblem(const ChapCredentials& chap);

// A request as libiscsi takes it.
enum class XferDir { None = 0, Read = 1, Write = 2 };  // SCSI_XFER_NONE/READ/WRITE
struct IscsiTask {
    std::vector<uint8_t> cdb;
    XferDir direction = XferDir::None;
    uint32_t expectedLength = 0;
    int timeoutSeconds = 60;
};
// kPending, or the status the request ends with at once (kInvalidRequest).
uint8_t prepareIscsiTask(const ScsiRequest& request, IscsiTask& desc);

// Status values of libiscsi's callbacks (SCSI status bytes below 0x100).
enum : int {
    kIscsiGood = 0,
    kIscsiCheckCondition = 2,
    kIscsiCancelled = 0x0f000000,
    kIscsiError = 0x0f000001,
    kIscsiTimeout = 0x0f000002,
};

// The completion of a SCSI task from the callback's status and the task's
// data-in: the data for a good command, or for CHECK CONDITION the sense
// bytes that follow their 2-byte length (at most the request's sense length).
ScsiCompletion completeIscsiTask(const ScsiRequest& request, int status, const uint8_t* dataIn, size_t dataInSize);
// A task's failed end in a few words, from the callback's status:
// "time-out", "cancelled", "error", a SCSI status by its name ("CHECK
// CONDITION", "BUSY", ...), or else the value in hex.
std::string taskFailureText(int status);
// The completion of a LUN reset from the callback's status and the task
// management response code.
ScsiCompletion completeIscsiReset(int status, uint32_t response);
// What every request gets whose session broke under it.
ScsiCompletion sessionLost();

// The unit attentions a target gives a new session of its own, which the
// login takes so that the program meets the drive as on any other bus:
// "reported LUNs data has changed" (06-3F:0E: the login has just read the
// LUN list), and a new nexus's "power on, reset or bus device reset
// occurred", "power on occurred" and "I_T nexus loss occurred" (06-29:00,
// 29:01, 29:07).  Any other (a reset someone sent, 29:03; a cartridge
// loaded, 28:00; ...) is the drive's news and reaches the program.  sense:
// sense bytes in fixed or descriptor format.
bool loginAttention(const uint8_t* sense, size_t size);
// Whether sense is a unit attention (sense key 6) at all.
bool unitAttention(const uint8_t* sense, size_t size);
// Whether a command with this operation code is answered in spite of a
// pending unit attention, and leaves it pending: INQUIRY, REPORT LUNS,
// REQUEST SENSE.
bool passesUnitAttention(uint8_t opcode);

// The LUNs (0-255) a REPORT LUNS reply lists.
std::set<int> lunsOfReport(const uint8_t* data, size_t size);

// What the transport makes of LUN lun of the URL's target (adapter, 0-based)
// from its standard INQUIRY data (nullptr: the INQUIRY failed, why says
// how): presented at SCSI ID lun when it is a connected sequential-access
// device (peripheral qualifier 0, type 1) at a LUN of 0-6, else left out
// with the reason.
FoundDevice describeLun(const IscsiUrl& url, int adapter, int lun, const uint8_t* inquiry, size_t size,
                        const std::string& why = {});

// In a few words for the run record, why a login failed, from libiscsi's
// error text; connected: the TCP connection was made.  "time-out",
// "authentication failed" (refused credentials, or a target that did not
// prove itself for mutual CHAP), "target not found", else "no connection"
// before the connection was made and "refused" after.
std::string loginFailureReason(bool connected, std::string_view error);

// The line for targets that were logged in to and present no LUN: their
// URLs, what their LUNs are, and what to do.  found holds their devices.
std::string noTapeLunLine(const std::vector<std::string>& urls, const std::vector<FoundDevice>& found);

}  // namespace plat::aspi::iscsi
