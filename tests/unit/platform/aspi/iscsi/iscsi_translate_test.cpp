// SPDX-License-Identifier: MIT
// The iSCSI transport's translation: the URL list, requests as libiscsi
// tasks, and a task's end (status, data-in, sense after its length) as a
// completion.
#ifdef QUENDA_HAVE_ISCSI

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <string>
#include <vector>

#include "platform/aspi/iscsi/iscsi_translate.h"

namespace {

using namespace plat::aspi;
using namespace plat::aspi::iscsi;
using Bytes = std::vector<uint8_t>;

TEST(IscsiUrls, TheAdapterUrlsAreReadWithTheirPortalTargetLunAndDigest) {
    using D = HeaderDigest;
    struct Case {
        const char* text;
        const char* portal;
        const char* target;  // empty: a portal to discover
        int lun;
        D digest;
        // What url.text must hold. The LUN, the options and a portal's closing slash are gone from
        // it, while a %3A stays as typed even though the target has it decoded to ":". A port
        // stands in it where the URL gave one; the default 3260 is not added.
        const char* shown;
    } cases[] = {
        {"iscsi://127.0.0.1/iqn.2026-12.local.quenda:tapes", "127.0.0.1:3260", "iqn.2026-12.local.quenda:tapes",
         -1, D::NoneCrc32c, "iscsi://127.0.0.1/iqn.2026-12.local.quenda:tapes"},
        {"iscsi://tapehost:3261/iqn.x:y", "tapehost:3261", "iqn.x:y", -1, D::NoneCrc32c,
         "iscsi://tapehost:3261/iqn.x:y"},
        {"iscsi://[::1]:13260/iqn.x", "[::1]:13260", "iqn.x", -1, D::NoneCrc32c, "iscsi://[::1]:13260/iqn.x"},
        {"iscsi://[fe80::1]/iqn.x", "[fe80::1]:3260", "iqn.x", -1, D::NoneCrc32c, "iscsi://[fe80::1]/iqn.x"},
        {"iscsi://h/iqn.ronnie.test%3A1234", "h:3260", "iqn.ronnie.test:1234", -1, D::NoneCrc32c,
         "iscsi://h/iqn.ronnie.test%3A1234"},
        // One LUN of a target; the shown URL is the target's.
        {"iscsi://h/iqn.x/4", "h:3260", "iqn.x", 4, D::NoneCrc32c, "iscsi://h/iqn.x"},
        {"iscsi://h:3261/iqn.x/0", "h:3261", "iqn.x", 0, D::NoneCrc32c, "iscsi://h:3261/iqn.x"},
        {"iscsi://h/iqn.x/255", "h:3260", "iqn.x", 255, D::NoneCrc32c, "iscsi://h/iqn.x"},
        // A portal, with or without its slash.
        {"iscsi://h", "h:3260", "", -1, D::NoneCrc32c, "iscsi://h"},
        {"iscsi://h:3261/", "h:3261", "", -1, D::NoneCrc32c, "iscsi://h:3261"},
        {"iscsi://[::1]", "[::1]:3260", "", -1, D::NoneCrc32c, "iscsi://[::1]"},
        // The header digest as libiscsi's tools take it.
        {"iscsi://h/iqn.x?header_digest=none", "h:3260", "iqn.x", -1, D::None, "iscsi://h/iqn.x"},
        {"iscsi://h/iqn.x/2?header_digest=crc32c", "h:3260", "iqn.x", 2, D::Crc32c, "iscsi://h/iqn.x"},
        {"iscsi://h/iqn.x?header_digest=none-crc32c", "h:3260", "iqn.x", -1, D::NoneCrc32c, "iscsi://h/iqn.x"},
        {"iscsi://h?header_digest=crc32c-none", "h:3260", "", -1, D::Crc32cNone, "iscsi://h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        IscsiUrl url;
        std::string error;
        ASSERT_TRUE(parseIscsiUrl(c.text, url, error)) << error;
        EXPECT_EQ(url.portal(), c.portal);
        EXPECT_EQ(url.target, c.target);
        // discovery() has to agree with the target being empty, so a URL that ends at the portal,
        // slash or no slash, counts as a portal to ask for its targets.
        EXPECT_EQ(url.discovery(), std::string(c.target).empty());
        EXPECT_EQ(url.lun, c.lun);
        EXPECT_EQ(url.headerDigest, c.digest);
        EXPECT_EQ(url.text, c.shown);
    }
}

// The portal's URL gives the connection and the credentials, and the discovered name gives the
// target. What is checked is that nothing needed for the later login is lost on the way from one
// IscsiUrl to the other.
TEST(IscsiUrls, ADiscoveredTargetKeepsItsPortalsCredentialsAndDigest) {
    IscsiUrl portal;
    std::string error;
    ASSERT_TRUE(
        parseIscsiUrl("iscsi://q%pw@h:3261?header_digest=crc32c&target_user=t&target_password=tp", portal, error))
        << error;
    const IscsiUrl t = discoveredTarget(portal, "iqn.2026-12.local.quenda:b");
    // The text is built again with the new target: it keeps the user "q" and the port, but neither
    // the password nor the options. Those live on in the chap and headerDigest members checked
    // below.
    EXPECT_EQ(t.text, "iscsi://q@h:3261/iqn.2026-12.local.quenda:b");
    EXPECT_EQ(t.portal(), "h:3261");
    EXPECT_EQ(t.target, "iqn.2026-12.local.quenda:b");
    EXPECT_FALSE(t.discovery());
    EXPECT_EQ(t.headerDigest, HeaderDigest::Crc32c);
    EXPECT_EQ(t.chap.password, "pw");
    EXPECT_EQ(t.chap.targetPassword, "tp");
}

// Here each URL breaks one rule, and the reason is looked for as a part of the error, so the
// wording around it may change. A slash with nothing after it is an empty LUN behind a target and
// is refused, while behind a bare portal it is accepted, as the table of good URLs shows.
TEST(IscsiUrls, BadUrlsAreRefusedWithAReason) {
    struct Case {
        const char* text;
        const char* reason;
    } cases[] = {
        {"http://h/iqn.x", "must begin with iscsi://"},
        {"iscsi:///iqn.x", "names no host"},
        {"iscsi://h:/iqn.x", "the port is empty"},
        {"iscsi://h:0/iqn.x", "1 to 65535"},
        {"iscsi://h:70000/iqn.x", "1 to 65535"},
        {"iscsi://h:32a/iqn.x", "1 to 65535"},
        {"iscsi://[::1/iqn.x", "closing ]"},
        {"iscsi://h/iqn.x/", "the LUN after the target name must be a number from 0 to 255"},
        {"iscsi://h/iqn.x/256", "the LUN after the target name must be a number from 0 to 255"},
        {"iscsi://h/iqn.x/-1", "the LUN after the target name must be a number from 0 to 255"},
        {"iscsi://h/iqn.x/1/2", "the LUN after the target name must be a number from 0 to 255"},
        {"iscsi://h/iqn.x/one", "the LUN after the target name must be a number from 0 to 255"},
        {"iscsi://h//1", "names a LUN but no target"},
        {"iscsi://h/iqn.x?header_digest=crc32", "header_digest must be none, crc32c, none-crc32c or crc32c-none"},
        {"iscsi://h/iqn.x?header_digest=", "header_digest must be none, crc32c"},
        {"iscsi://h/iqn.x?header_digest=none&header_digest=crc32c", "gives header_digest twice"},
        {"iscsi://h/iqn.x?data_digest=none", "not \"data_digest\""},
        {"iscsi://h/iqn%3", "%XX"},
        {"iscsi://h/iqn%zz", "%XX"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        IscsiUrl url;
        std::string error;
        ASSERT_FALSE(parseIscsiUrl(c.text, url, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        // The error must also quote the URL, in the form shownIscsiUrl gives. That function
        // therefore has to cope with text the parser refuses, such as a missing "]" or a broken
        // %XX.
        EXPECT_NE(error.find(shownIscsiUrl(c.text)), std::string::npos) << error;
    }
}

// The order of the list is the order of the result: "iqn.second" comes first because it was
// written first, with no sorting by host or target.
TEST(IscsiUrls, AListGivesOneAdapterPerUrlInOrder) {
    std::vector<IscsiUrl> urls;
    std::string error;
    ASSERT_TRUE(parseIscsiUrls("iscsi://b/iqn.second,iscsi://a:3261/iqn.first", urls, error)) << error;
    ASSERT_EQ(urls.size(), 2u);
    EXPECT_EQ(urls[0].target, "iqn.second");
    EXPECT_EQ(urls[1].portal(), "a:3261");
    // An empty list is an error, and so is an empty item at the start, in the middle or at the
    // end. A stray comma is not skipped.
    for (const char* bad : {"", "iscsi://a/iqn.x,", ",iscsi://a/iqn.x", "iscsi://a/iqn.x,,iscsi://b/iqn.y"})
        EXPECT_FALSE(parseIscsiUrls(bad, urls, error)) << bad;
}

// Two entries clash when portal and target agree once the default port is filled in and case is
// ignored; the LUN and the credentials do not set them apart. Another port, host or target does,
// and so does a portal to discover beside one target of that same portal.
TEST(IscsiUrls, ATargetOrPortalNamedTwiceIsRefused) {
    struct Case {
        const char* list;
        const char* error;  // empty: accepted
    } cases[] = {
        {"iscsi://h/iqn.x,iscsi://h/iqn.x",
         "\"iscsi://h/iqn.x\" names the same target as \"iscsi://h/iqn.x\": each is one host adapter, named once"},
        // iSCSI names and host names do not depend on case.
        {"iscsi://H/IQN.X,iscsi://h/iqn.x", "names the same target as \"iscsi://H/IQN.X\""},
        {"iscsi://h/iqn.x,iscsi://h:3260/iqn.x", "names the same target"},
        // Two LUNs of one target would be two sessions to it.
        {"iscsi://h/iqn.x/1,iscsi://h/iqn.x/2",
         "\"iscsi://h/iqn.x/2\" names the same target as \"iscsi://h/iqn.x/1\""},
        {"iscsi://q%secret@h/iqn.x,iscsi://h/iqn.x", "as \"iscsi://q@h/iqn.x\""},
        {"iscsi://h,iscsi://h:3260/", "\"iscsi://h:3260/\" names the same portal as \"iscsi://h\""},
        {"iscsi://h/iqn.x,iscsi://h:3261/iqn.x", ""},
        {"iscsi://h/iqn.x,iscsi://g/iqn.x", ""},
        {"iscsi://h/iqn.x,iscsi://h/iqn.y", ""},
        {"iscsi://h,iscsi://h/iqn.x", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        std::vector<IscsiUrl> urls;
        std::string error;
        const bool ok = parseIscsiUrls(c.list, urls, error);
        if (*c.error == '\0') {
            EXPECT_TRUE(ok) << error;
            // The accepted lists in the table hold two URLs each, so a count of two shows that
            // neither was dropped as a duplicate.
            EXPECT_EQ(urls.size(), 2u);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            EXPECT_EQ(error.find("secret"), std::string::npos) << error;
        }
    }
}

// Names are judged by their prefix: iqn. needs a year and month, a domain and, where there is a
// ":", something after it; eui. needs 16 hex digits and naa. 16 or 32. Capitals are accepted. A
// refused name must come with its reason.
TEST(IscsiNames, TheInitiatorNameMustBeAnIscsiName) {
    struct Case {
        const char* name;
        const char* why;  // empty: valid
    } cases[] = {
        {"iqn.2026-12.local.quenda:initiator", ""},
        {"iqn.1994-05.com.redhat:5a1f2b3c4d5e", ""},
        {"iqn.2001-04.com.example", ""},
        {"iqn.2007-10.com.github:sahlberg:libiscsi:iscsi-ls", ""},
        {"IQN.2026-12.Local.Quenda:Host", ""},
        {"eui.02004567A425678D", ""},
        {"naa.52004567BA64678D", ""},
        {"naa.62004567BA64678D0123456789ABCDEF", ""},
        {"", "it is empty"},
        {"initiator", "begins with iqn., eui. or naa."},
        {"iqn", "begins with iqn., eui. or naa."},
        {"iqn.", "YYYY-MM"},
        {"iqn.26-12.local.quenda", "YYYY-MM"},
        {"iqn.2026-13.local.quenda", "YYYY-MM"},
        {"iqn.2026-00.local.quenda", "YYYY-MM"},
        {"iqn.2026-12local.quenda", "YYYY-MM"},
        {"iqn.2026-12.", "a reversed domain name after its date"},
        {"iqn.2026-12.:host", "a reversed domain name after its date"},
        {"iqn.2026-12.local..quenda", "a reversed domain name after its date"},
        {"iqn.2026-12.local.:host", "a reversed domain name after its date"},
        {"iqn.2026-12.local.quenda:", "something after its \":\""},
        {"iqn.2026-12.local.quenda:my host", "letters, digits, \"-\", \".\" and \":\" only"},
        {"iqn.2026-12.local.quenda:a_b", "letters, digits"},
        {"iqn.2026-12.local.quenda:\x1b[2J", "letters, digits"},
        {"eui.02004567A425678", "16 hex digits"},
        {"eui.02004567A425678G", "16 hex digits"},
        {"naa.52004567BA64678D01", "16 or 32 hex digits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        const bool valid = validIscsiName(c.name, why);
        // An empty reason in the table marks a valid name, so this one comparison catches both a
        // good name refused and a bad one accepted.
        EXPECT_EQ(valid, *c.why == '\0') << why;
        if (!valid) {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
    std::string why;
    // The longest name allowed has 223 characters. The prefix "iqn.2026-12.local.quenda:" takes 25
    // of them, so 198 letters reach the limit and are accepted, and 199 make 224 and are refused
    // with the limit in the reason.
    EXPECT_TRUE(validIscsiName("iqn.2026-12.local.quenda:" + std::string(223 - 25, 'a'), why)) << why;
    EXPECT_FALSE(validIscsiName("iqn.2026-12.local.quenda:" + std::string(224 - 25, 'a'), why));
    EXPECT_NE(why.find("223"), std::string::npos) << why;
}

// The secret every credential case uses: it must never come back in a
// shown URL or an error.
constexpr const char* kSecret = "Zq7-secret";

// The first "%" ends the user name and the "@" ends the password, so "q%a%,b...@" gives the user
// "q" and a password that begins "a%,b". The target's own pair for mutual CHAP comes from the
// target_user and target_password options.
TEST(IscsiUrls, CredentialsAreTakenAsLibiscsiWritesThemAndNeverShown) {
    const std::string z = kSecret;
    struct Case {
        std::string text;
        std::string user, password, targetUser, targetPassword;
        const char* shown;
        const char* portal;
        const char* target;
    } cases[] = {
        {"iscsi://quser%" + z + "@127.0.0.1:3261/iqn.x:t", "quser", z, "", "",
         "iscsi://quser@127.0.0.1:3261/iqn.x:t", "127.0.0.1:3261", "iqn.x:t"},
        // A user name alone may be a password typed where the user goes.
        {"iscsi://quser@h/iqn.x", "quser", "", "", "", "iscsi://***@h/iqn.x", "h:3260", "iqn.x"},
        // A password may hold "%" and "," (no "iscsi://" follows that comma).
        {"iscsi://q%a%,b" + z + "@[::1]/iqn%3Ax", "q", "a%,b" + z, "", "", "iscsi://q@[::1]/iqn%3Ax", "[::1]:3260",
         "iqn:x"},
        {"iscsi://q%" + z + "@h/iqn.x?target_user=tgt&target_password=" + z, "q", z, "tgt", z, "iscsi://q@h/iqn.x",
         "h:3260", "iqn.x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        IscsiUrl url;
        std::string error;
        ASSERT_TRUE(parseIscsiUrl(c.text, url, error)) << error;
        EXPECT_EQ(url.chap.user, c.user);
        EXPECT_EQ(url.chap.password, c.password);
        EXPECT_EQ(url.chap.targetUser, c.targetUser);
        EXPECT_EQ(url.chap.targetPassword, c.targetPassword);
        EXPECT_EQ(url.text, c.shown);
        // There are two ways to a form fit for display: the text the parser stores, and
        // shownIscsiUrl on the raw string, which also serves URLs that do not parse. Both must
        // give the same result for these URLs, or an error and a listing would name one adapter
        // differently.
        EXPECT_EQ(shownIscsiUrl(c.text), c.shown);
        EXPECT_EQ(url.portal(), c.portal);
        EXPECT_EQ(url.target, c.target);
    }
}

// Refusals are where a secret could slip out, because the message quotes what was typed. The cases
// put it where the parser does not expect it: before a second "@", after a ":" instead of a "%",
// before a "/", or behind a misspelt option, whose key may be named but not its value.
TEST(IscsiUrls, AnAtOrCredentialThatCannotBeIsRefusedWithoutShowingTheSecret) {
    const std::string z = kSecret;
    struct Case {
        std::string text;
        const char* reason;
    } cases[] = {
        {"iscsi://h/iqn@x", "has an @ where it cannot be"},
        {"iscsi://h:3260/iqn.x@y", "has an @ where it cannot be"},
        {"iscsi://u%" + z + "@h/iqn@x", "has an @ where it cannot be"},
        {"iscsi://u%" + z + "@h@g/iqn", "has an @ where it cannot be"},
        {"iscsi://u%" + z + "/more@h/iqn", "has an @ where it cannot be"},  // a password holds no "/"
        {"iscsi://%" + z + "@h/iqn", "no CHAP user name"},
        {"iscsi://u:" + z + "@h/iqn", "the password follows a %"},
        {"iscsi://u%@h/iqn", "empty CHAP password"},
        {"iscsi://u%" + z + "@h/iqn?target_pasword=" + z, "not \"target_pasword\""},
        {"iscsi://u%" + z + "@h/iqn?target_user=", "empty target_user"},
        {"iscsi://u%" + z + "@h/iqn/x", "the LUN after the target name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        IscsiUrl url;
        std::string error;
        ASSERT_FALSE(parseIscsiUrl(c.text, url, error)) << c.text;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(error.find(kSecret), std::string::npos) << error;
        // shownIscsiUrl is checked apart from the error: it works on the raw text, and has to find
        // and drop the secret even where the parser gave up on the URL.
        EXPECT_EQ(shownIscsiUrl(c.text).find(kSecret), std::string::npos);
    }
}

// Two kinds of concealment are compared. shownAspiValue drops the password and the options, while
// concealedArgument keeps the shape of the argument and puts "***" in place of each secret part.
TEST(IscsiUrls, SecretsAreConcealedInTheArgumentAndInAnythingShown) {
    const std::string z = kSecret;
    const std::string value = "iscsi:iscsi://u%" + z + "@h/t1,iscsi://v%a," + z + "@g/t2?target_password=" + z;
    EXPECT_EQ(shownAspiValue(value), "iscsi:iscsi://u@h/t1,iscsi://v@g/t2");
    // The scheme is misspelt here, so this is no valid value, yet the password must go all the
    // same: a mistyped option is just what an error message would quote.
    EXPECT_EQ(shownAspiValue("isci://u%" + z + "@h/t"), "isci://u@h/t");
    EXPECT_EQ(shownAspiValue("sg"), "sg");
    std::vector<IscsiUrl> urls;
    std::string error;
    // substr(6) takes off the leading "iscsi:" that chooses the transport, since parseIscsiUrls
    // expects the bare list. This shows that the value concealed above is one that really parses,
    // into two adapters.
    ASSERT_TRUE(parseIscsiUrls(value.substr(6), urls, error)) << error;
    ASSERT_EQ(urls.size(), 2u);
    EXPECT_EQ(urls[1].chap.password, "a," + z);

    // The user before a "%" stays and the password becomes "***", and everything after the "?" is
    // masked as a whole, whichever options it holds. In the next check a lone user name is masked
    // entirely, as it may be a password.
    EXPECT_EQ(concealedArgument("--aspi=" + value), "--aspi=iscsi:iscsi://u%***@h/t1,iscsi://v%***@g/t2?***");
    EXPECT_EQ(concealedArgument("--aspi=iscsi:iscsi://" + z + "@h/t"), "--aspi=iscsi:iscsi://***@h/t");
    EXPECT_EQ(concealedArgument("--keys=u%" + z + "@h"), "--keys=u%" + z + "@h");  // only --aspi carries URLs
}

// The argument block as the kernel lays it out: the secrets concealed with a
// fixed mask whatever their length, the later arguments moved up and found
// by argv, the end of the block NULs.  A block laid out otherwise is masked
// byte by byte.
TEST(IscsiUrls, TheProcessArgumentsShowAFixedMask) {
    // The two secrets lie on either side of the mask's three characters: "s3" has two, the doubled
    // secret has twenty. The first cannot take the mask without growing the block, the second
    // leaves room over.
    for (const std::string& secret : {std::string("s3"), std::string(kSecret) + std::string(kSecret)}) {
        SCOPED_TRACE(secret);
        const std::vector<std::string> args = {"quenda", "--aspi=iscsi:iscsi://u%" + secret + "@h/t",
                                               "--screen=none", "--", "-s"};
        // One string holds the arguments end to end, a NUL after each, as a process finds them at
        // its start. The argv pointers below are taken only when the block is complete, because
        // appending to the string could move its storage and leave them dangling.
        std::string block;
        for (const std::string& a : args) block += a + '\0';
        const std::string original = block;
        std::vector<char*> argv;
        for (size_t at = 0; at < block.size(); at += std::strlen(block.data() + at) + 1)
            argv.push_back(block.data() + at);
        argv.push_back(nullptr);
        concealSecrets(int(args.size()), argv.data(), 1);
        EXPECT_EQ(block.size(), original.size());
        if (secret.size() < kSecretMask.size()) {
            // Shorter than the mask: the block cannot take it, so byte by byte.
            EXPECT_EQ(std::string(argv[1]), "--aspi=iscsi:iscsi://u%**@h/t");
        } else {
            EXPECT_EQ(std::string(argv[1]), "--aspi=iscsi:iscsi://u%***@h/t");
            // With the twenty-byte secret, a three-byte mask frees 17 bytes. The arguments behind
            // it move forward by that much, so the last 17 bytes of the block must be NULs, with
            // no remains of the old text.
            EXPECT_EQ(block.find_first_not_of('\0', block.size() - (secret.size() - kSecretMask.size())),
                      std::string::npos);
        }
        // The later arguments are read through argv, not at their old places: after the move,
        // these pointers must have been set to where the strings now begin. A stale pointer would
        // show the middle of an argument.
        EXPECT_EQ(std::string(argv[2]), "--screen=none");
        EXPECT_EQ(std::string(argv[3]), "--");
        EXPECT_EQ(std::string(argv[4]), "-s");
        // The whole block is searched, not just argv[1], so that a piece of the secret left behind
        // in full by the move would be found as well.
        EXPECT_EQ(block.find(secret), std::string::npos);
    }
    // Arguments that do not follow one another: each masked where it is.
    std::string a = "--aspi=iscsi:iscsi://u%" + std::string(kSecret) + "@h/t", gap = "x", b = "-s";
    // Here the strings have storage of their own, so they do not form one block, and nothing may
    // be moved from one to another. The ten-byte secret then becomes ten stars, which keeps the
    // length of the argument and leaves "-s" untouched.
    char* argv[] = {gap.data(), a.data(), b.data(), nullptr};
    concealSecrets(3, argv, 1);
    EXPECT_EQ(a, "--aspi=iscsi:iscsi://u%" + std::string(std::strlen(kSecret), '*') + "@h/t");
    EXPECT_EQ(b, "-s");
}

// A user name that stands alone before the "@" may be a password typed
// there: no message echoes it.
TEST(IscsiUrls, ALoneUserNameIsNeverEchoed) {
    const std::string z = kSecret;
    IscsiUrl url;
    std::string error;
    ASSERT_TRUE(parseIscsiUrl("iscsi://" + z + "@h/iqn.x", url, error)) << error;
    EXPECT_EQ(url.text, "iscsi://***@h/iqn.x");
    EXPECT_TRUE(url.chap.userUnshown);
    // Overlaying empty credentials must carry userUnshown along with the user name. If the mark
    // were lost, chapProblem would quote the name, and with it what may be a password, in its
    // complaint that the user has none.
    const ChapCredentials chap = overlay(url.chap, ChapCredentials{});
    EXPECT_EQ(chapProblem(chap).find(z), std::string::npos) << chapProblem(chap);
    EXPECT_NE(chapProblem(chap).find("the CHAP user given in the URL has no password"), std::string::npos);
    // The same holds when the URL is refused for something else, here a LUN that is not a number:
    // the error quotes the URL with "***" in place of the name.
    EXPECT_FALSE(parseIscsiUrl("iscsi://" + z + "@h/iqn.x/lun", url, error));
    EXPECT_EQ(error.find(z), std::string::npos) << error;
    // With its password after it, it is a user name and is shown.
    ASSERT_TRUE(parseIscsiUrl("iscsi://quser%" + z + "@h/iqn.x", url, error)) << error;
    EXPECT_EQ(url.text, "iscsi://quser@h/iqn.x");
    // The opposite case: credentials made without the mark are quoted by name, so that the hiding
    // above does not spread to user names that came from elsewhere.
    EXPECT_NE(chapProblem(ChapCredentials{"quser", ""}).find("\"quser\""), std::string::npos);
}

// The passwords of the environment are gone from it once read.
TEST(IscsiChap, TheEnvironmentsPasswordsAreOverwrittenOnceRead) {
    ::setenv("LIBISCSI_CHAP_USERNAME", "envuser", 1);
    ::setenv("LIBISCSI_CHAP_PASSWORD", kSecret, 1);
    ::setenv("LIBISCSI_CHAP_TARGET_PASSWORD", "targetsecret", 1);
    // The pointer and the length are taken before the environment is read. Afterwards getenv could
    // point elsewhere, and strlen would stop at the first NUL, so neither could show what became
    // of the old bytes.
    const char* password = std::getenv("LIBISCSI_CHAP_PASSWORD");
    const size_t length = std::strlen(password);
    const ChapCredentials c = chapFromEnvironment();
    EXPECT_EQ(c.user, "envuser");
    EXPECT_EQ(c.password, kSecret);
    EXPECT_EQ(c.targetPassword, "targetsecret");
    EXPECT_EQ(std::string(password, length), std::string(length, '\0'));  // the block itself
    // The variable still exists but is empty, since its bytes were overwritten in place and the
    // variable was not unset. The user name is no secret and stays as it was.
    EXPECT_STREQ(std::getenv("LIBISCSI_CHAP_TARGET_PASSWORD"), "");
    EXPECT_STREQ(std::getenv("LIBISCSI_CHAP_USERNAME"), "envuser");
    for (const char* name : {"LIBISCSI_CHAP_USERNAME", "LIBISCSI_CHAP_PASSWORD", "LIBISCSI_CHAP_TARGET_PASSWORD"})
        ::unsetenv(name);
}

// Blank lines and lines starting with "#" are passed over, spaces around a key are dropped and a
// carriage return at the line's end is not part of the value. Spaces in a value count, since a
// password may begin or end with one.
TEST(IscsiChap, TheChapFileGivesItsKeysAndNamesALineItCannotRead) {
    ChapCredentials c;
    std::string error;
    ASSERT_TRUE(
        parseChapText("# quenda's CHAP\n\n  user =quser\r\npassword= two words \ntarget_user=tgt\n"
                      "target_password=" +
                          std::string(kSecret) + "\n",
                      c, error))
        << error;
    EXPECT_EQ(c.user, "quser");
    EXPECT_EQ(c.password, " two words ");  // the rest of the line, as written
    EXPECT_EQ(c.targetUser, "tgt");
    EXPECT_EQ(c.targetPassword, kSecret);

    const std::string z = kSecret;
    struct Case {
        std::string text;
        const char* error;
    } bad[] = {
        {"user=q\n" + z + "\n", "line 2 is not KEY=VALUE"},
        {"pasword=" + z, "line 1: the keys are user, password, target_user and target_password, not \"pasword\""},
        {"password=" + z + "\npassword=" + z, "line 2: password is given twice"},
        {"user=q\npassword=", "line 2: password is empty"},
        {"# nothing\n\n", "it holds none of user, password, target_user and target_password"},
        // A NUL would cut the value where libiscsi reads it.
        {"user=q\npassword=" + z + std::string(1, '\0') + "rest\n",
         "line 2: password holds a NUL or another control byte"},
        {"user=q\x1b\npassword=" + z, "line 1: user holds a NUL or another control byte"},
        {"user=q\ntarget_password=a\tb", "line 2: target_password holds a NUL or another control byte"},
    };
    // The errors are compared whole, not searched for a part, so a message that went on to quote
    // the offending line, and so the secret, would fail. Line numbers start at 1 and count every
    // line, and a file with no key at all has no line to name.
    for (const auto& b : bad) {
        SCOPED_TRACE(b.error);
        EXPECT_FALSE(parseChapText(b.text, c, error));
        EXPECT_EQ(error, b.error);
    }
}

TEST(IscsiChap, TheChapFileMustBeTheOwnersAlone) {
    // The process id in the name keeps test processes that run at the same time from changing the
    // mode of one another's file.
    const std::string dir = ::testing::TempDir() + "quenda-chap-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/chap";
    { std::ofstream(path) << "user=quser\npassword=" << kSecret << "\n"; }
    struct Case {
        unsigned mode;
        const char* error;  // empty: read
    } cases[] = {
        {0600, ""},
        {0400, ""},
        {0640, "its mode is 0640: no one but its owner may read or write it (chmod 600 "},
        {0604, "its mode is 0604"},
        {0620, "its mode is 0620"},
    };
    for (const auto& c : cases) {
        // The trace prints the mode in decimal, so a failure at 0640 is shown as 416.
        SCOPED_TRACE(c.mode);
        ::chmod(path.c_str(), c.mode);
        ChapCredentials chap;
        std::string error;
        const bool ok = readChapFile(path, chap, error);
        if (!*c.error) {
            ASSERT_TRUE(ok) << error;
            EXPECT_EQ(chap.password, kSecret);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            // rfind with position 0 matches at the start only, so this asks that the message begin
            // with the option and the path, ahead of the reason.
            EXPECT_EQ(error.rfind("--iscsi-chap-file=" + path + ": ", 0), 0u) << error;
        }
    }
    ChapCredentials chap;
    std::string error;
    // A directory can be opened for reading on Linux, so being able to open the path is not
    // enough: its type has to be looked at too. A missing file gives the system's own words for
    // the error.
    EXPECT_FALSE(readChapFile(dir, chap, error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    EXPECT_FALSE(readChapFile(dir + "/none", chap, error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
    { std::ofstream(path) << "user=quser\n# " << std::string(kChapFileMaxBytes, 'x') << "\n"; }
    ::chmod(path.c_str(), 0600);
    // The file is "user=quser" and one long comment, which would parse, so its size is what
    // refuses it. The mode had to be set back to 0600 first: the loop above ends with 0620, and
    // that error would have hidden this one.
    EXPECT_FALSE(readChapFile(path, chap, error));
    EXPECT_NE(error.find("larger than a CHAP file can be"), std::string::npos) << error;
    std::filesystem::remove_all(dir);
}

TEST(IscsiChap, TheUrlGoesBeforeTheFileAndTheFileBeforeTheEnvironment) {
    const ChapCredentials url{"urluser", "", "", ""};
    const ChapCredentials file{"fileuser", "filepass", "", "filetargetpass"};
    const ChapCredentials env{"envuser", "envpass", "envtarget", "envtargetpass"};
    // overlay works field by field: an empty field on the left is filled from the right. The URL
    // gives just a user, so the password comes from the file, and the target user, missing from
    // both, from the environment. The result may thus mix three sources.
    const ChapCredentials got = overlay(url, overlay(file, env));
    EXPECT_EQ(got.user, "urluser");
    EXPECT_EQ(got.password, "filepass");
    EXPECT_EQ(got.targetUser, "envtarget");
    EXPECT_EQ(got.targetPassword, "filetargetpass");

    // chapProblem judges the merged credentials and returns an empty string when they can be used.
    // No credentials at all are fine, as are the initiator's pair alone and both pairs. Half a
    // pair is not, nor is a target's pair without the initiator's.
    struct Case {
        ChapCredentials chap;
        const char* problem;
    } cases[] = {
        {{}, ""},
        {{"u", "p", "", ""}, ""},
        {{"u", "p", "t", "tp"}, ""},
        {{"", "p", "", ""}, "a CHAP password needs a user name too"},
        {{"u", "", "", ""}, "the CHAP user \"u\" has no password"},
        {{"u", "p", "t", ""}, "mutual CHAP needs both"},
        {{"", "", "t", "tp"}, "mutual CHAP needs the initiator's own CHAP user name and password too"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.problem);
        const std::string problem = chapProblem(c.chap);
        if (!*c.problem) {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
        }
    }
}

// Builds a request for the tests below. For Out it also fills dataOut to exactly the stated
// length, because prepareIscsiTask refuses a request whose buffer is shorter; a test for that case
// has to cut the buffer itself.
ScsiRequest request(Bytes cdb, Direction dir = Direction::None, uint32_t length = 0) {
    ScsiRequest r;
    r.cdb = std::move(cdb);
    r.direction = dir;
    r.dataLength = length;
    if (dir == Direction::Out) r.dataOut.assign(length, 0x5A);
    r.senseLength = 14;
    return r;
}

// The time allowed depends on the command: 60 seconds for quick ones, 900 for those that may move
// the tape or take long, and for the vendor's opcode too. WRITE BUFFER is split by its mode in
// byte 1: mode 2 gets 60, mode 5 gets 900. The length 0x7BAA in its CDB is the 31658 given as data
// length.
TEST(IscsiTasks, RequestsBecomeTasksWithTheirDirectionLengthAndTimeout) {
    struct Case {
        const char* name;
        ScsiRequest request;
        XferDir direction;
        uint32_t length;
        int timeout;
    } cases[] = {
        {"test unit ready", request({0, 0, 0, 0, 0, 0}), XferDir::None, 0, 60},
        {"inquiry", request({0x12, 0, 0, 0, 40, 0}, Direction::In, 40), XferDir::Read, 40, 60},
        {"write buffer", request({0x3B, 2, 0, 0, 0, 0, 0, 0x7B, 0xAA, 0}, Direction::Out, 31658), XferDir::Write,
         31658, 60},
        {"write buffer mode 5", request({0x3B, 5, 0, 0, 0, 0, 0, 0, 0, 0}), XferDir::None, 0, 900},
        {"rewind", request({0x01, 0, 0, 0, 0, 0}), XferDir::None, 0, 900},
        {"unload", request({0x1B, 0, 0, 0, 0, 0}), XferDir::None, 0, 900},
        {"vendor", request({0xE0, 0x1B, 0, 0, 0, 0}), XferDir::None, 0, 900},
        {"in without length", request({0x12, 0, 0, 0, 0, 0}, Direction::In, 0), XferDir::None, 0, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IscsiTask desc;
        // kPending means that the task was filled in and can be sent. The other results are final
        // statuses for the caller, as with the empty CDB below. A data-in request of length 0 is
        // accepted, but becomes a task without a transfer.
        ASSERT_EQ(prepareIscsiTask(c.request, desc), kPending);
        EXPECT_EQ(desc.cdb, c.request.cdb);
        EXPECT_EQ(desc.direction, c.direction);
        EXPECT_EQ(desc.expectedLength, c.length);
        EXPECT_EQ(desc.timeoutSeconds, c.timeout);
    }
    IscsiTask desc;
    EXPECT_EQ(prepareIscsiTask(request({}), desc), kInvalidRequest);
    // The request states 8 bytes and holds 7 once one is taken off. Sent as it stands, it would
    // have the transport read past the end of the buffer.
    ScsiRequest shortOut = request({0x3B, 2, 0, 0, 0, 0, 0, 0, 8, 0}, Direction::Out, 8);
    shortOut.dataOut.pop_back();
    EXPECT_EQ(prepareIscsiTask(shortOut, desc), kInvalidRequest);
}

// The data-in of a CHECK CONDITION as the target sends it: the sense length
// in two bytes, then the sense data.
Bytes senseSegment(uint8_t key, uint8_t asc, uint8_t ascq) {
    // Fixed-format sense of 18 bytes: byte 7 counts the bytes that follow it, so 8 + 10 = 18. The
    // key is in byte 2 and the two additional codes in bytes 12 and 13.
    Bytes sense(18, 0);
    sense[0] = 0x70;
    sense[2] = key;
    sense[7] = 10;
    sense[12] = asc;
    sense[13] = ascq;
    Bytes seg(2 + sense.size(), 0);
    // The low byte of the big-endian length: 0x0012 is 18, the size of the sense data without
    // these two bytes.
    seg[1] = 0x12;
    std::copy(sense.begin(), sense.end(), seg.begin() + 2);
    return seg;
}

// The sense returned is bounded by three things: the room in the request, the length the target
// states, and the bytes that really arrived. The smallest one wins, and the two length bytes are
// never part of the result.
TEST(IscsiTasks, ACheckConditionCarriesTheSenseBytesWithoutTheirLength) {
    const Bytes seg = senseSegment(0x05, 0x20, 0x00);
    ScsiRequest wb = request({0x3B, 2, 0, 0, 0, 0, 0, 0x7B, 0xAA, 0}, Direction::Out, 31658);

    wb.senseLength = 14;
    ScsiCompletion c = completeIscsiTask(wb, kIscsiCheckCondition, seg.data(), seg.size());
    EXPECT_EQ(c.aspiStatus, kError);
    EXPECT_EQ(c.targetStatus, kTargetCheckCondition);
    EXPECT_EQ(c.hostStatus, kHostOk);
    // The request has room for 14 bytes, so of the 18 sent the first 14 are kept: positions 2 to
    // 15 of the segment.
    EXPECT_EQ(c.sense, Bytes(seg.begin() + 2, seg.begin() + 16));

    wb.senseLength = 64;  // room for more than the target sent
    c = completeIscsiTask(wb, kIscsiCheckCondition, seg.data(), seg.size());
    EXPECT_EQ(c.sense, Bytes(seg.begin() + 2, seg.end()));

    // A length that claims more than arrived: only what arrived.
    Bytes cut(seg.begin(), seg.begin() + 10);
    // Ten bytes arrived, two of them the length, which still says 18. The sense is then the 8
    // bytes that are there; trusting the stated length would read past the buffer.
    c = completeIscsiTask(wb, kIscsiCheckCondition, cut.data(), cut.size());
    EXPECT_EQ(c.sense, Bytes(seg.begin() + 2, seg.begin() + 10));
    // No segment at all: no sense.
    c = completeIscsiTask(wb, kIscsiCheckCondition, nullptr, 0);
    EXPECT_EQ(c.aspiStatus, kError);
    EXPECT_TRUE(c.sense.empty());
    // One byte cannot hold the two-byte length, so the segment counts as empty.
    c = completeIscsiTask(wb, kIscsiCheckCondition, seg.data(), 1);
    EXPECT_TRUE(c.sense.empty());
}

TEST(IscsiTasks, SenseDataEndsWhereItsAdditionalLengthSays) {
    // A target that sends its whole sense buffer (the kernel's target sends
    // 96 bytes) gives the 18 bytes the sense data holds, as SCSI generic does.
    Bytes padded = senseSegment(0x06, 0x29, 0x00);
    padded.resize(2 + 96, 0);
    padded[0] = 0;
    padded[1] = 96;
    ScsiRequest tur = request({0, 0, 0, 0, 0, 0});
    // Room for 19 bytes, one more than the 18 expected. The cut at 18 can therefore come only from
    // byte 7 of the sense data (8 + 10), not from the size of the request's buffer.
    tur.senseLength = 19;
    ScsiCompletion c = completeIscsiTask(tur, kIscsiCheckCondition, padded.data(), padded.size());
    EXPECT_EQ(c.sense, Bytes(padded.begin() + 2, padded.begin() + 20));
    // Descriptor format (0x72) by its byte 7 too; other data as sent.
    padded[2] = 0x72;
    // With no additional length, descriptor sense is just its 8-byte header. In the last check the
    // first byte is neither format, so byte 7 is not believed and the request's room of 19 is the
    // limit.
    padded[2 + 7] = 0;
    EXPECT_EQ(completeIscsiTask(tur, kIscsiCheckCondition, padded.data(), padded.size()).sense.size(), 8u);
    padded[2] = 0x00;
    EXPECT_EQ(completeIscsiTask(tur, kIscsiCheckCondition, padded.data(), padded.size()).sense.size(), 19u);
}

TEST(IscsiTasks, GoodDataInIsKeptWithinTheDataLength) {
    const ScsiRequest inq = request({0x12, 0, 0, 0, 36, 0}, Direction::In, 36);
    Bytes reply(40);
    // Each byte has a value of its own, so data taken from the wrong offset would be noticed, not
    // just data of the wrong length.
    for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<uint8_t>(0x40 + i);
    ScsiCompletion c = completeIscsiTask(inq, kIscsiGood, reply.data(), reply.size());
    EXPECT_EQ(c.aspiStatus, kDone);
    EXPECT_EQ(c.dataIn, Bytes(reply.begin(), reply.begin() + 36));
    // A short reply is still done without error, and dataIn has the 20 bytes that came, with no
    // padding up to 36. The caller learns the true length from its size.
    c = completeIscsiTask(inq, kIscsiGood, reply.data(), 20);
    EXPECT_EQ(c.dataIn, Bytes(reply.begin(), reply.begin() + 20));
    EXPECT_TRUE(c.sense.empty());
    const ScsiRequest tur = request({0, 0, 0, 0, 0, 0});
    // A request without a data phase gets no data, even if 40 bytes are handed in with its end.
    EXPECT_TRUE(completeIscsiTask(tur, kIscsiGood, reply.data(), reply.size()).dataIn.empty());
}

// Statuses of one byte come from the target and are passed on in targetStatus with the host status
// fine. The ends that libiscsi itself reports go the other way: the target status stays good and
// the host status tells what happened, except for a cancelled task, which is kAborted.
TEST(IscsiTasks, OtherEndsMapToTargetOrHostStatusAndAreNamed) {
    const ScsiRequest tur = request({0, 0, 0, 0, 0, 0});
    struct Case {
        const char* name;
        int status;
        uint8_t aspi, host, target;
        const char* text;  // how a failed INQUIRY of the listing names it
    } cases[] = {
        {"busy", 0x08, kError, kHostOk, kTargetBusy, "BUSY"},
        {"reservation conflict", 0x18, kError, kHostOk, 0x18, "RESERVATION CONFLICT"},
        {"task set full", 0x28, kError, kHostOk, 0x28, "TASK SET FULL"},
        {"a status without a name", 0x22, kError, kHostOk, 0x22, "status 0x22"},
        {"cancelled by a reset", kIscsiCancelled, kAborted, kHostOk, kTargetGood, "cancelled"},
        {"timed out", kIscsiTimeout, kError, kHostSelectionTimeout, kTargetGood, "time-out"},
        {"transport error", kIscsiError, kError, kHostBusFree, kTargetGood, "error"},
        {"an end libiscsi may add", 0x0f000003, kError, kHostBusFree, kTargetGood, "status 0xF000003"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScsiCompletion done = completeIscsiTask(tur, c.status, nullptr, 0);
        EXPECT_EQ(done.aspiStatus, c.aspi);
        EXPECT_EQ(done.hostStatus, c.host);
        EXPECT_EQ(done.targetStatus, c.target);
        // A status without a name is given in hex without leading zeros, so 0x0f000003 reads
        // "status 0xF000003". The same unknown end is completed above like a transport error, not
        // as a success.
        EXPECT_EQ(taskFailureText(c.status), c.text);
    }
    EXPECT_EQ(taskFailureText(kIscsiCheckCondition), "CHECK CONDITION");
    const ScsiCompletion lost = sessionLost();
    EXPECT_EQ(lost.aspiStatus, kError);
    EXPECT_EQ(lost.hostStatus, kHostBusFree);
    // The listing leaves a LUN out with the name, not the raw value.
    IscsiUrl url;
    url.text = "iscsi://127.0.0.1/iqn.2026-12.local.quenda:t";
    // No INQUIRY data is passed in, so the last argument explains why. The device is still
    // returned, with the reason in leftOut and the target -1, which lets the listing mention it.
    const FoundDevice d = describeLun(url, 0, 0, nullptr, 0, taskFailureText(kIscsiTimeout));
    EXPECT_EQ(d.leftOut, "no answer to INQUIRY (time-out)");
    EXPECT_EQ(d.target, -1);
}

// The first argument tells how the reset request itself ended, the second is the target's answer
// to it. The answer counts only if the request ended well: in the last two checks it is 0x00,
// which would mean done, and yet they fail with a host status.
TEST(IscsiTasks, LunResetAnswersMapToDoneNoDeviceOrError) {
    EXPECT_EQ(completeIscsiReset(kIscsiGood, 0x00).aspiStatus, kDone);
    EXPECT_EQ(completeIscsiReset(kIscsiGood, 0x02).aspiStatus, kNoDevice);
    EXPECT_EQ(completeIscsiReset(kIscsiGood, 0x05).aspiStatus, kError);  // not supported
    EXPECT_EQ(completeIscsiReset(kIscsiGood, 0xFF).aspiStatus, kError);  // rejected
    EXPECT_EQ(completeIscsiReset(kIscsiError, 0).hostStatus, kHostBusFree);
    EXPECT_EQ(completeIscsiReset(kIscsiTimeout, 0).hostStatus, kHostSelectionTimeout);
}

TEST(IscsiTasks, ReportLunsListsPeripheralAndFlatAddresses) {
    // The first four bytes are the list length, 32, for four entries of 8 bytes after an 8-byte
    // header. The top two bits of an entry choose the addressing: 0x00 0x02 is LUN 2, 0x40 0x05 is
    // flat LUN 5, and 0x01 0x03 names bus 1, so it is left out.
    Bytes reply = {0,    0,    0, 32, 0, 0, 0, 0, 0x00, 0x00, 0, 0, 0, 0, 0, 0,  // LUN 0
                   0x00, 0x02, 0, 0,  0, 0, 0, 0,                                // LUN 2
                   0x40, 0x05, 0, 0,  0, 0, 0, 0,                                // flat LUN 5
                   0x01, 0x03, 0, 0,  0, 0, 0, 0};                               // another bus: not one of ours
    EXPECT_EQ(lunsOfReport(reply.data(), reply.size()), (std::set<int>{0, 2, 5}));
    // Only as much as the list length says, and only whole entries.
    reply[3] = 16;
    // A list length of 16 covers two entries, so LUN 5 is not read although its bytes are still in
    // the buffer.
    EXPECT_EQ(lunsOfReport(reply.data(), reply.size()), (std::set<int>{0, 2}));
    reply[3] = 32;
    // Now the length says 32 but 21 bytes arrived: the header, one whole entry and five bytes of
    // the next. The LUN number of the second entry is among those five, yet a partial entry is not
    // used.
    EXPECT_EQ(lunsOfReport(reply.data(), 8 + 8 + 5), (std::set<int>{0}));
    EXPECT_TRUE(lunsOfReport(reply.data(), 4).empty());
}

// The unit attentions the login takes (a target's own for a new session)
// and those it leaves to the program (the drive's news), in fixed and
// descriptor format.
TEST(IscsiTasks, OnlyATargetsOwnUnitAttentionsOfANewSessionAreTheLogins) {
    // Fixed format has the key in byte 2 and the codes in bytes 12 and 13; descriptor format,
    // below, has them in bytes 1, 2 and 3. The checks must read the first byte before they know
    // where to look.
    const auto fixed = [](uint8_t key, uint8_t asc, uint8_t ascq) {
        return Bytes{0x70, 0, key, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, asc, ascq, 0, 0, 0, 0};
    };
    const auto descriptor = [](uint8_t key, uint8_t asc, uint8_t ascq) {
        return Bytes{0x72, key, asc, ascq, 0, 0, 0, 0};
    };
    Bytes shortFixed = fixed(0x06, 0x3F, 0x0E);
    // Thirteen bytes end at index 12, so the first additional code is there but the second, at
    // index 13, is not. Such sense counts as no unit attention at all, rather than being judged on
    // half its code.
    shortFixed.resize(13);
    struct Case {
        const char* what;
        Bytes sense;
        // unit says whether it is a unit attention, login whether the login may use it up. The
        // second is narrower and goes by both codes: 29/00, 29/01 and 29/07 are taken but 29/03 is
        // not, and 3F/0E is taken but 3F/03 is not.
        bool unit, login;
    } cases[] = {
        {"reported LUNs data has changed", fixed(0x06, 0x3F, 0x0E), true, true},
        {"power on, reset or bus device reset", fixed(0x06, 0x29, 0x00), true, true},
        {"power on", fixed(0x06, 0x29, 0x01), true, true},
        {"I_T nexus loss", fixed(0x06, 0x29, 0x07), true, true},
        {"descriptor format", descriptor(0x06, 0x3F, 0x0E), true, true},
        {"a reset someone sent", fixed(0x06, 0x29, 0x03), true, false},
        {"inquiry data has changed", fixed(0x06, 0x3F, 0x03), true, false},
        {"a cartridge loaded", fixed(0x06, 0x28, 0x00), true, false},
        {"mode parameters changed", descriptor(0x06, 0x2A, 0x01), true, false},
        {"not a unit attention", fixed(0x02, 0x29, 0x00), false, false},
        {"fixed sense cut short", shortFixed, false, false},
        {"no sense format", Bytes{0x06, 0x06, 0x3F, 0x0E}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(unitAttention(c.sense.data(), c.sense.size()), c.unit);
        EXPECT_EQ(loginAttention(c.sense.data(), c.sense.size()), c.login);
    }
    // INQUIRY, REPORT LUNS and REQUEST SENSE do not fail with a waiting unit attention, so their
    // success does not show that none is waiting. TEST UNIT READY and the others in the second
    // list would report it. The int casts make a failure print a number, not a character.
    for (uint8_t op : {0x12, 0xA0, 0x03}) EXPECT_TRUE(passesUnitAttention(op)) << int(op);
    for (uint8_t op : {0x00, 0x3B, 0x01, 0x1B, 0x5E, 0xE0}) EXPECT_FALSE(passesUnitAttention(op)) << int(op);
}

// Mutual CHAP's target user name reaches libiscsi as given, whatever its
// length, from the URL and from the CHAP file alike.
TEST(IscsiChap, ATargetUserNameOfAnyLengthIsTakenWhole) {
    const std::string letters = "tuvwxyzabcdefghijklmnopqrstuvwxyz";
    // The names are prefixes of a 33-letter string, so lengths 1 to 32 are covered in steps of
    // one, and a lost or added character at any of these lengths shows in the comparison. The same
    // name goes through the URL's options and then the file's lines, two separate parsers.
    for (size_t n = 1; n <= 32; ++n) {
        const std::string name = letters.substr(0, n);
        SCOPED_TRACE(name);
        IscsiUrl url;
        std::string error;
        ASSERT_TRUE(parseIscsiUrl(
            "iscsi://q%" + std::string(kSecret) + "@h/iqn.x?target_user=" + name + "&target_password=" + kSecret,
            url, error))
            << error;
        EXPECT_EQ(url.chap.targetUser, name);
        ChapCredentials file;
        ASSERT_TRUE(
            parseChapText("user=q\npassword=p\ntarget_user=" + name + "\ntarget_password=tp\n", file, error))
            << error;
        EXPECT_EQ(file.targetUser, name);
    }
}

}  // namespace

#endif  // QUENDA_HAVE_ISCSI
