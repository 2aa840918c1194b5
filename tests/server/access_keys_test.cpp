/*
 * Checks the server's access keys from both ends: reading and judging a key, and the commands that
 * edit the key file. A key is stored only as its SHA-256 fingerprint, on a line of the form
 * fingerprint;holder;expiry;active, and AccessKeys::check answers a presented key with a verdict
 * and a French message. One AccessKeys object outlives edits of its file, so several tests rewrite
 * the file under a live object and check again. new_key and set_active write that same format, and
 * their output is compared byte for byte or read back through AccessKeys. The messages are
 * compared in full, so a change of wording breaks these tests.
 */
#include "server/access_keys.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "server/server_harness.hpp"

namespace tarvolt::server {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(AccessKeys, FingerprintIsSha256OfTrimmedKey) {
    // Published SHA-256 test vector for "abc".
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(fingerprint("abc"), abc);
    EXPECT_EQ(fingerprint(" \t abc\r\n"), abc);
    // Trimming covers Unicode blanks too: a no-break space (C2 A0) before and an em space (E2 80
    // 83) after. The literal is split before "abc" because a, b and c are hex digits and would
    // otherwise be read as part of the \xA0 escape.
    EXPECT_EQ(fingerprint("\xC2\xA0" "abc\xE2\x80\x83"), abc);
}

// Only a lower-case tag without attributes, whose content has no blank left inside once trimmed,
// counts as an element. Anything else stays in the rest untouched and the search goes on behind
// it: in "a b" followed by k2, the key is k2 and the malformed element remains. A second
// well-formed element also remains.
TEST(AccessKeys, ExtractKeyCutsTheFirstWellFormedElement) {
    struct Case {
        std::string text;
        std::string key;
        std::string rest;
    };
    for (const Case& c : {
             Case{"<api-key>corv_abc</api-key><ping/>", "corv_abc", "<ping/>"},
             Case{"x<api-key>\n  k1 \n</api-key>y z", "k1", "xy z"},
             Case{"<api-key></api-key>rest", "", "rest"},
             Case{"<api-key>\xC2\xA0k\xE2\x80\x83</api-key>", "k", ""},
             Case{"<api-key>a b</api-key>", "", "<api-key>a b</api-key>"},
             Case{"<API-KEY>k</API-KEY>", "", "<API-KEY>k</API-KEY>"},
             Case{"<api-key id=\"1\">k</api-key>", "", "<api-key id=\"1\">k</api-key>"},
             Case{"<api-key>k1</api-key><api-key>k2</api-key>", "k1", "<api-key>k2</api-key>"},
             Case{"<api-key>a b</api-key><api-key>k2</api-key>", "k2", "<api-key>a b</api-key>"},
             Case{"<api-key>k", "", "<api-key>k"},
             Case{"no key at all", "", "no key at all"},
         }) {
        SCOPED_TRACE(c.text);
        const auto [key, rest] = extract_key(c.text);
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(rest, c.rest);
    }
}

// One file with a line of each form; each key is named after its line.
TEST(AccessKeys, FileLinesAndCheckMessages) {
    const TempDir dir;
    const std::string path = dir.file("keys");
    auto fp = [](const std::string& key) { return fingerprint(key); };
    // Fingerprints are lower-case hex and are matched as text, so a line holding the same digest
    // in capitals matches no key.
    std::string upper = fp("upper");
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // LF, CRLF and a lone CR all end a line: bob's line ends in a bare CR, and carol's key after
    // it is still found. A line without a holder field is no entry. In the fourth field only 0
    // revokes here: "oui", an empty field and a missing one all leave the key active. When a
    // fingerprint occurs twice the last line wins, so gil ends revoked and hal active.
    write_file(path, "# comment " + fp("comment") + ";x\n" +          //
                         fp("plain") + ";alice\r\n" +                  //
                         fp("revoked") + ";bob;;0\r" +                 //
                         fp("word") + ";carol;;oui\n" +                //
                         fp("empty4") + ";dan;;\n" +                   //
                         fp("baddate") + ";eve;31/12/2030\n" +         //
                         fp("alone") + "\n" +                          //
                         upper + ";up\n" +                             //
                         "  " + fp("spaced") + " ; frank ; 2030-01-01 ; 1  \n" +  //
                         "\n   \n" +                                   //
                         fp("twice") + ";gil;;1\n" + fp("twice") + ";gil;;0\n" +  //
                         fp("again") + ";hal;;0\n" + fp("again") + ";hal;;1\n" +  //
                         fp("both") + ";ida;2000-01-01;0\n");
    const AccessKeys keys(path);
    // A fixed day keeps the verdicts independent of when the test runs. It lies before 2030, so
    // frank's key is still valid.
    const Date today{2026, 12, 31};
    struct Case {
        std::string key;
        bool accepted;
        std::string message;
    };
    for (const Case& c : {
             Case{"plain", true, "clé valide : alice"},
             Case{"  plain \n", true, "clé valide : alice"},
             Case{"revoked", false, "clé d'accès révoquée (bob)"},
             Case{"word", true, "clé valide : carol"},
             Case{"empty4", true, "clé valide : dan"},
             Case{"baddate", false, "clé d'accès expirée le 0001-01-01 (eve)"},
             Case{"alone", false, "clé d'accès invalide"},
             Case{"upper", false, "clé d'accès invalide"},
             Case{"comment", false, "clé d'accès invalide"},
             Case{"spaced", true, "clé valide : frank, expire le 2030-01-01"},
             Case{"twice", false, "clé d'accès révoquée (gil)"},
             Case{"again", true, "clé valide : hal"},
             Case{"both", false, "clé d'accès révoquée (ida)"},
             Case{"unknown", false, "clé d'accès invalide"},
             Case{"", false, "clé d'accès absente : renseignez-la dans Simulation › Paramètres du calcul et du serveur"},
         }) {
        SCOPED_TRACE(c.key);
        const KeyCheck verdict = keys.check(c.key, today);
        EXPECT_EQ(verdict.accepted, c.accepted);
        EXPECT_EQ(verdict.message, c.message);
    }
    // An unknown key has no holder to report, while a refused key that is in the table still names
    // its own.
    EXPECT_FALSE(keys.check("unknown", today).holder.has_value());
    EXPECT_EQ(keys.check("revoked", today).holder, "bob");
}

TEST(AccessKeys, ExpiryDayItselfIsValid) {
    const TempDir dir;
    const std::string path = dir.file("keys");
    write_file(path, fingerprint("k") + ";zoé;2026-12-31;1\n");
    const AccessKeys keys(path);
    EXPECT_EQ(keys.check("k", Date{2026, 12, 31}).message, "clé valide : zoé, expire le 2026-12-31");
    EXPECT_EQ(keys.check("k", Date{2027, 1, 1}).message, "clé d'accès expirée le 2026-12-31 (zoé)");
    // Only the end of validity is bounded: a day long before the expiry passes.
    EXPECT_TRUE(keys.check("k", Date{2025, 6, 1}).accepted);
}

TEST(AccessKeys, TableFollowsTheFile) {
    const TempDir dir;
    const std::string path = dir.file("keys");
    const AccessKeys keys(path);  // a missing file is an empty table, not free access
    // No day is given to check in this test; the lines written below have no expiry, so the
    // verdicts do not depend on it.
    EXPECT_EQ(keys.check("k").message, "clé d'accès invalide");

    write_file(path, fingerprint("k") + ";alice\n");
    EXPECT_TRUE(keys.check("k").accepted);
    // Rewritten at once with the same size: the modification time may not have moved, the file has.
    write_file(path, fingerprint("k") + ";alicE\n");
    // Both versions of the line accept the key, so only the holder's name in the message shows
    // that the new content was read.
    EXPECT_EQ(keys.check("k").message, "clé valide : alicE");
    write_file(path, fingerprint("k") + ";alice;;0\n");
    EXPECT_FALSE(keys.check("k").accepted);
    ASSERT_EQ(std::remove(path.c_str()), 0);
    EXPECT_EQ(keys.check("k").message, "clé d'accès invalide");
}

TEST(AccessKeys, FileThatCannotBeExaminedIsAnEmptyTable) {
    const TempDir dir;
    const std::string folder = dir.file("sub");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "/keys";
    write_file(path, fingerprint("k") + ";alice\n");
    const AccessKeys keys(path);
    EXPECT_TRUE(keys.check("k").accepted);
    // The folder becomes a plain file: the key file's status cannot even be asked for any more.
    std::filesystem::remove_all(folder);
    write_file(folder, "");
    // Asking for the status now fails with ENOTDIR, not the ENOENT of a plain missing file. Both
    // must empty the table, or the key accepted above would go on being accepted from the old one.
    EXPECT_EQ(keys.check("k").message, "clé d'accès invalide");
}

TEST(AccessKeys, UnreadableFileIsAnErrorNotAnEmptyTable) {
    const TempDir dir;
    const std::string invalid = dir.file("latin1");
    // E9 is "é" in Latin-1, but in UTF-8 it opens a three-byte sequence, which the newline after
    // it cannot continue.
    write_file(invalid, fingerprint("k") + ";Andr\xE9\n");
    try {
        // The constructor already reads the file, so the error comes before any check.
        const AccessKeys keys(invalid);
        FAIL() << "an undecodable key file was accepted";
    } catch (const core::ServerError& error) {
        EXPECT_EQ(std::string(error.what()), "fichier des clés illisible (" + invalid + ") : texte UTF-8 invalide");
    }

    // A file that turns unreadable while the server runs: the check fails, the former table is kept
    // for the next attempt, and an empty key is still answered without touching the file.
    const std::string path = dir.file("keys");
    write_file(path, fingerprint("k") + ";alice\n");
    const AccessKeys keys(path);
    write_file(path, fingerprint("k") + ";Andr\xE9\n");
    EXPECT_THROW(static_cast<void>(keys.check("k")), core::ServerError);
    EXPECT_TRUE(keys.check("").message.starts_with("clé d'accès absente :"));
    write_file(path, fingerprint("k") + ";alice;;0\n");
    // The revoked verdict can only come from the repaired file, since the former table had alice
    // active.
    EXPECT_EQ(keys.check("k").message, "clé d'accès révoquée (alice)");
}

TEST(AccessKeys, NewKeyCreatesOwnerOnlyFileWithHeader) {
    const TempDir dir;
    const std::string path = dir.file("keys");
    const std::string first = new_key(path, "  Bureau d'études  ", std::nullopt);
    // 48 is the five characters of the prefix plus 43 from letters, digits, "-" and "_". None of
    // these is a blank, so a generated key passes unchanged through the trimming and through
    // extract_key.
    ASSERT_EQ(first.size(), 48U);
    EXPECT_EQ(first.substr(0, 5), "corv_");
    EXPECT_EQ(first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 5),
              std::string::npos);
    EXPECT_EQ(read_file(path), std::string(KEY_FILE_HEADER) + "\n" + fingerprint(first) + ";Bureau d'études;;1\n");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask drops the file type bits from st_mode and keeps the permissions with the setuid,
    // setgid and sticky bits.
    EXPECT_EQ(status.st_mode & 07777, 0600U);

    const std::string second = new_key(path, "chantier", std::string("2030-05-06"));
    EXPECT_NE(first, second);
    // The second key is appended: the header is not repeated and the first line is unchanged.
    EXPECT_EQ(read_file(path), std::string(KEY_FILE_HEADER) + "\n" + fingerprint(first) + ";Bureau d'études;;1\n" +
                                   fingerprint(second) + ";chantier;2030-05-06;1\n");
    const AccessKeys keys(path);
    EXPECT_EQ(keys.check(second, Date{2030, 5, 6}).message, "clé valide : chantier, expire le 2030-05-06");
}

TEST(AccessKeys, NewKeyRefusesWhatWouldCorruptTheFile) {
    const TempDir dir;
    const std::string path = dir.file("keys");
    struct Case {
        std::string holder;
        std::optional<std::string> expires;
        // Empty when only the exception type is checked, not its text.
        std::string message;
    };
    const std::string holder_message = "un nom de titulaire ne peut contenir ni saut de ligne ni caractère de contrôle";
    for (const Case& c : {
             // Written as it stands, this holder would end its own line and add a second one that
             // makes "x" a valid key.
             Case{"evil\n" + fingerprint("x") + ";root", std::nullopt, ""},
             Case{"a\rb", std::nullopt, "titulaire refusé « a\rb » : " + holder_message},
             Case{"a\xE2\x80\xA8" "b", std::nullopt, ""},
             Case{"a\tb;c", std::nullopt, "titulaire refusé « a\tb;c » : " + holder_message},
             Case{"fin\n", std::nullopt, "titulaire refusé « fin\n » : " + holder_message},
             Case{"ok", std::string("06/05/2030"), "date d'expiration invalide « 06/05/2030 » (attendu : AAAA-MM-JJ)"},
             Case{"ok", std::string("2030-02-30"), "date d'expiration invalide « 2030-02-30 » (attendu : AAAA-MM-JJ)"},
         }) {
        SCOPED_TRACE(c.holder);
        try {
            static_cast<void>(new_key(path, c.holder, c.expires));
            ADD_FAILURE() << "accepted";
        } catch (const core::ValueError& error) {
            if (!c.message.empty()) {
                EXPECT_EQ(std::string(error.what()), c.message);
            }
        }
        EXPECT_FALSE(std::ifstream(path).good()) << "nothing may be written for a refused key";
    }
}

TEST(AccessKeys, NewKeyCleansTheHolderIntoOneField) {
    // Each ";" becomes ",", so that the holder stays the key line's second field, and the blanks around the
    // holder go, as the reader trims them anyway.
    const TempDir dir;
    const std::string path = dir.file("keys");
    struct Case {
        std::string holder;
        std::string cleaned;
    };
    // The file grows by one line per case, so each comparison also proves that the earlier lines
    // were left alone.
    std::string expected = std::string(KEY_FILE_HEADER) + "\n";
    // Trimming touches the ends only: " Bureau;A ; B " keeps its inner blanks and gives "Bureau,A
    // , B". A holder of blanks alone is accepted and leaves the field empty.
    for (const Case& c : {Case{" Bureau;A ; B ", "Bureau,A , B"}, Case{";x;", ",x,"}, Case{" ; ", ","},
                          Case{"\xC2\xA0zo\xC3\xA9;\xE2\x80\x83", "zo\xC3\xA9,"}, Case{"   ", ""}}) {
        SCOPED_TRACE(c.holder);
        const std::string key = new_key(path, c.holder, std::nullopt);
        expected += fingerprint(key) + ";" + c.cleaned + ";;1\n";
        EXPECT_EQ(read_file(path), expected);
        EXPECT_EQ(AccessKeys(path).check(key).message, "clé valide : " + c.cleaned);
    }
}

TEST(AccessKeys, NewKeyNeverGluesOntoAnUnfinishedLastLine) {
    const TempDir dir;
    const std::string path = dir.file("keys");
    // The last line has no newline. Were the new line appended directly, its fingerprint would run
    // on from the "1" of the old line and the new key would have no entry of its own.
    write_file(path, fingerprint("old") + ";ancien;;1");
    const std::string key = new_key(path, "nouveau", std::nullopt);
    const AccessKeys keys(path);
    EXPECT_TRUE(keys.check("old").accepted);
    EXPECT_EQ(keys.check(key).message, "clé valide : nouveau");
}

// The key commands are typically run by an administrator on the file of a server that runs under an
// account of its own: the file that replaces the old one must stay that account's, or the server could no
// longer read its keys.
TEST(AccessKeys, KeyCommandsKeepTheFileOwner) {
    const TempDir dir;
    const std::string path = dir.file("keys");
    write_file(path, fingerprint("a") + ";alice\n");
    constexpr uid_t service_user = 4321;
    constexpr gid_t service_group = 4322;
    // Giving a file to another user normally takes root, so an ordinary run skips the test instead
    // of failing it.
    if (::chown(path.c_str(), service_user, service_group) != 0) {
        GTEST_SKIP() << "changing a file's owner needs privileges this test run does not have";
    }
    auto owner = [&] {
        struct stat status {};
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // lambda that returns one.
        EXPECT_EQ(::stat(path.c_str(), &status), 0);
        return std::pair(status.st_uid, status.st_gid);
    };
    EXPECT_EQ(set_active(path, "alice", false), 1);
    EXPECT_EQ(owner(), std::pair(service_user, service_group));
    static_cast<void>(new_key(path, "bob", std::nullopt));
    EXPECT_EQ(owner(), std::pair(service_user, service_group));
    EXPECT_EQ(list_keys(path).size(), 2U);
}

TEST(AccessKeys, SetActiveRewritesTheHolderLines) {
    const TempDir dir;
    const std::string path = dir.file("keys");
    const std::string a = fingerprint("a");
    const std::string b = fingerprint("b");
    write_file(path, "# titulaires\r\n" + a + ";alice\r\n" + b + "; bob ;2030-01-01;0;extra\n#" + a + ";alice\n");
    ::chmod(path.c_str(), 0640);

    EXPECT_EQ(set_active(path, "alice", false), 1);
    // The changed line is filled up to four fields and CRLF becomes LF. Other lines keep their
    // blanks and extra fields, and the commented-out line for alice is neither changed nor
    // counted, hence the result 1.
    EXPECT_EQ(read_file(path), "# titulaires\n" + a + ";alice;;0\n" + b + "; bob ;2030-01-01;0;extra\n#" + a + ";alice\n");
    // A line already at the asked value still counts; the holder is compared trimmed on both sides.
    EXPECT_EQ(set_active(path, "  bob", false), 1);
    EXPECT_EQ(set_active(path, "bob", true), 1);
    EXPECT_EQ(set_active(path, "nobody", true), 0);
    EXPECT_EQ(read_file(path), "# titulaires\n" + a + ";alice;;0\n" + b + "; bob ;2030-01-01;1;extra\n#" + a + ";alice\n");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // An existing file keeps its own mode; 0600 is only for a file that new_key creates.
    EXPECT_EQ(status.st_mode & 07777, 0640U);

    // Changing a holder in a missing file is an error, whereas list_keys takes such a file as an
    // empty list.
    EXPECT_THROW(static_cast<void>(set_active(dir.file("missing"), "alice", false)), core::ServerError);
}

TEST(AccessKeys, ListKeysRows) {
    const TempDir dir;
    const std::string path = dir.file("keys");
    EXPECT_TRUE(list_keys(path).empty());
    write_file(path, fingerprint("a") + ";alice;2001-02-03\n" + fingerprint("b") + ";bob;;0\n");
    const std::vector<KeyRow> rows = list_keys(path);
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].holder, "alice");
    EXPECT_EQ(rows[0].expiry, "2001-02-03");
    EXPECT_EQ(rows[0].state, "active");  // expired but not revoked
    // A row shows only the first 12 of the 64 hex digits, followed by an ellipsis.
    EXPECT_EQ(rows[0].fingerprint, fingerprint("a").substr(0, 12) + "…");
    EXPECT_EQ(rows[1].expiry, "");
    EXPECT_EQ(rows[1].state, "révoquée");
}

}  // namespace
}  // namespace tarvolt::server
