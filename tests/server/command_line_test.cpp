// The program's command line: key commands, one-shot calculation, usage errors.

#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/large_block.hpp"
#include "protocol/demo_request.hpp"
#include "protocol/solve.hpp"
#include "server/access_keys.hpp"
#include "server/admission.hpp"
#include "server/server_harness.hpp"

namespace tarvolt::server {
namespace {

using testing::read_file;
using testing::run_program;
using testing::TempDir;

TEST(CommandLine, Version) {
    const testing::RunResult run = run_program({"--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Corvane TarvoltNetwork 2.0.0\n");
}

TEST(CommandLine, KeyCommandsNeedTheKeyFile) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--new-key", "alice"},
                                                 {"--revoke", "alice"}, {"--reactivate", "a"}, {"--list-keys"},
                                                 {"--list-keys", "--demo"}}) {
        SCOPED_TRACE(args[0]);
        const testing::RunResult run = run_program(args);
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.err.find("--keys FICHIER est nécessaire pour gérer les clés"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

TEST(CommandLine, KeyCommandsRunInOrderAndPrintTheirBlocks) {
    const TempDir dir;
    const std::string file = dir.file("keys");
    const testing::RunResult made = run_program({"--keys", file, "--new-key", "Bureau Sud", "--expires", "2030-01-31"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string header = "Clé créée pour « Bureau Sud » (expire le 2030-01-31) :\n\n    corv_";
    ASSERT_EQ(made.out.substr(0, header.size()), header);
    const std::string key = made.out.substr(header.size() - 5, 48);
    EXPECT_EQ(made.out.substr(header.size() - 5 + 48),
              "\n\nTransmettez-la au titulaire : elle n'est pas conservée sur le serveur (seule son empreinte l'est).\n");
    EXPECT_NE(read_file(file).find(fingerprint(key) + ";Bureau Sud;2030-01-31;1\n"), std::string::npos);
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600U);

    const testing::RunResult plain = run_program({"--keys", file, "--new-key", "zoé"});
    EXPECT_EQ(plain.out.substr(0, plain.out.find('\n')), "Clé créée pour « zoé » :");
    // An empty expiry is no expiry: nothing to announce, an empty field in the file.
    const testing::RunResult undated = run_program({"--keys", file, "--new-key", "nul", "--expires", ""});
    ASSERT_EQ(undated.status, 0) << undated.err;
    EXPECT_EQ(undated.out.substr(0, undated.out.find('\n')), "Clé créée pour « nul » :");
    EXPECT_NE(read_file(file).find(";nul;;1\n"), std::string::npos);

    // New key, then revoke, then list: the listing already shows the revocation.
    const testing::RunResult combined =
        run_program({"--list-keys", "--revoke", "Bureau Sud", "--keys", file, "--new-key", "tiers"});
    ASSERT_EQ(combined.status, 0) << combined.err;
    const std::vector<KeyRow> rows = list_keys(file);
    ASSERT_EQ(rows.size(), 4U);
    std::string listing;
    const std::vector<std::string> holders{"Bureau Sud", "zoé", "nul", "tiers"};
    const std::vector<std::string> expiries{"2030-01-31", "", "", ""};
    const std::vector<std::string> states{"révoquée", "active", "active", "active"};
    for (std::size_t i = 0; i < holders.size(); ++i) {
        // Columns of 40, 10 and 9 characters, counted as characters, not bytes.
        const auto width = [](const std::string& s) {
            std::size_t n = 0;
            for (const char c : s) {
                n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
            }
            return n;
        };
        listing += holders[i] + std::string(40 - width(holders[i]), ' ') + " expire : " + expiries[i] +
                   std::string(10 - expiries[i].size(), ' ') + " " + states[i] + std::string(9 - width(states[i]), ' ') +
                   " " + rows[i].fingerprint + "\n";
    }
    const std::size_t block_end = combined.out.find("1 clé(s) révoquée(s)\n");
    ASSERT_NE(block_end, std::string::npos) << combined.out;
    EXPECT_EQ(combined.out.substr(block_end), "1 clé(s) révoquée(s)\n" + listing);
    EXPECT_EQ(combined.out.find("Clé créée pour « tiers » :"), 0U);

    EXPECT_EQ(run_program({"--keys", file, "--reactivate", "personne"}).out, "0 clé(s) réactivée(s)\n");
}

TEST(CommandLine, NewKeyShowsTheHolderAsTypedAndFilesItCleaned) {
    const TempDir dir;
    const std::string file = dir.file("keys");
    const testing::RunResult made = run_program({"--keys", file, "--new-key", " Bureau;A ; B "});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string header = "Clé créée pour «  Bureau;A ; B  » :\n\n    corv_";
    ASSERT_EQ(made.out.substr(0, header.size()), header);
    const std::string key = made.out.substr(header.size() - 5, 48);
    const std::string text = read_file(file);
    EXPECT_NE(text.find("\n" + fingerprint(key) + ";Bureau,A , B;;1\n"), std::string::npos) << text;
}

TEST(CommandLine, FailedKeyCommandChangesNothing) {
    const TempDir dir;
    const std::string file = dir.file("keys");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--new-key", "alice", "--expires", "31/01/2030"},
          {"--new-key", "alice\nadmin"}, {"--revoke", "alice"}}) {
        SCOPED_TRACE(args[1]);
        std::vector<std::string> full = args;
        full.insert(full.end(), {"--keys", file});
        const testing::RunResult run = run_program(full);
        EXPECT_NE(run.status, 0);
        EXPECT_FALSE(run.err.empty());
        EXPECT_FALSE(std::ifstream(file).good());
    }
}

TEST(CommandLine, OneShotCalculation) {
    const protocol::SolveResult demo = protocol::solve(protocol::DEMO_XML);
    const testing::RunResult run = run_program({"--demo", "--file", "/nonexistent/never-read.xml"});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(run.out.ends_with(demo.answer + "\n"));
    if (demo.problemType == "loadFlow") {
        // The iteration line, then the slack, PV and PQ rows of the demonstration, then the answer.
        const std::string head = run.out.substr(0, run.out.size() - demo.answer.size() - 1);
        const std::string iterations = demo.iterations ? std::to_string(*demo.iterations) : "None";
        const std::string converged = demo.converged ? (*demo.converged ? "True" : "False") : "None";
        EXPECT_TRUE(head.starts_with("itérations : " + iterations + "  convergence : " + converged + "\n[1, 'SlackBus', "))
            << head;
        EXPECT_NE(head.find("]\n[2, 'PVbus', "), std::string::npos) << head;
        EXPECT_NE(head.find("]\n[3, 'PQbus', "), std::string::npos) << head;
        EXPECT_EQ(std::count(head.begin(), head.end(), '\n'), 4);
    }

    const TempDir dir;
    const std::string file = dir.file("request.xml");
    const std::string request = "<solve>linearSystem</solve><dipoles></dipoles>";
    testing::write_file(file, request);
    const testing::RunResult from_file = run_program({"--file", file});
    EXPECT_EQ(from_file.status, 0);
    EXPECT_EQ(from_file.out, protocol::solve(request).answer + "\n");

    // An empty file is an empty request; a file that is not UTF-8 is refused before any calculation.
    testing::write_file(dir.file("empty.xml"), "");
    const testing::RunResult empty = run_program({"--file", dir.file("empty.xml")});
    EXPECT_EQ(empty.status, 0);
    EXPECT_TRUE(empty.out.ends_with(protocol::solve("").answer + "\n")) << empty.out;
    testing::write_file(dir.file("latin1.xml"), "<solve>linearSystem</solve><!-- \xE9 --><dipoles></dipoles>");
    const testing::RunResult latin1 = run_program({"--file", dir.file("latin1.xml")});
    EXPECT_NE(latin1.status, 0);
    EXPECT_EQ(latin1.out, "");
    EXPECT_NE(latin1.err.find("fichier " + dir.file("latin1.xml") + " : texte UTF-8 invalide"), std::string::npos)
        << latin1.err;

    const testing::RunResult missing = run_program({"--file", dir.file("missing.xml")});
    EXPECT_NE(missing.status, 0);
    EXPECT_EQ(missing.out, "");
    EXPECT_NE(missing.err.find("fichier illisible"), std::string::npos);

    // With a key command the demonstration is not computed.
    const testing::RunResult keys_only = run_program({"--demo", "--keys", dir.file("keys"), "--new-key", "x"});
    EXPECT_TRUE(keys_only.out.starts_with("Clé créée pour « x » :")) << keys_only.out;
    EXPECT_EQ(keys_only.out.find("<status>"), std::string::npos);
}

// The request file is read whole whatever its size (both sides of the switch to huge-page blocks) and
// whatever its kind (a pipe has no size and is read through the stream): the answer is the one of the same
// text solved in this process, and a fault in the file's last byte is still seen.
TEST(CommandLine, RequestFilesAreReadWholeAtAnySize) {
    const TempDir dir;
    const std::string head = "<solve>linearSystem</solve><dipoles></dipoles><!-- ";
    const std::string tail = " -->";
    const auto padded = [&](std::size_t total) {
        return head + std::string(total - head.size() - tail.size(), 'x') + tail;
    };
    for (const std::size_t total : {core::LARGE_BLOCK_BYTES - 1, core::LARGE_BLOCK_BYTES,
                                    3 * core::HUGE_PAGE_BYTES + 1}) {
        SCOPED_TRACE(total);
        const std::string request = padded(total);
        testing::write_file(dir.file("large.xml"), request);
        const testing::RunResult run = run_program({"--file", dir.file("large.xml")});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, protocol::solve(request).answer + "\n");

        std::string broken = request;
        broken.back() = '\xE9';
        testing::write_file(dir.file("broken.xml"), broken);
        const testing::RunResult refused = run_program({"--file", dir.file("broken.xml")});
        EXPECT_NE(refused.status, 0);
        EXPECT_NE(refused.err.find("texte UTF-8 invalide"), std::string::npos) << refused.err;
    }

    // Much more than a pipe holds at once, so the reader must go on until the writer closes its end.
    const std::string request = padded(core::LARGE_BLOCK_BYTES + 12345);
    const std::string pipe = dir.file("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::thread writer([&] { std::ofstream(pipe, std::ios::binary) << request; });
    const testing::RunResult piped = run_program({"--file", pipe});
    writer.join();
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, protocol::solve(request).answer + "\n");
}

// The usage error names the option at fault, the options left out of the help included.
TEST(CommandLine, MalformedOptionsAreUsageErrors) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--port", "abc"}, {"--workers", "2.5x"}, {"--max-calc-seconds", "vite"},
          {"--unknown"}, {"--max-connections", "inf"}, {"--max-connections-per-address", "nan"},
          {"--max-connections", "1e3"}, {"--rate-floor", "abc"}, {"--rate-floor-grace-seconds"},
          {"--rate-floor", "1", "--rate-floor", "2"}}) {
        SCOPED_TRACE(args[0]);
        const testing::RunResult run = run_program(args);
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.err.find(args[0]), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("en attente"), std::string::npos);
    }
}

// A limit in seconds or a rate that is no number, infinite or negative, or a grace of none, would cut every
// connection or calculation at once, or never: it is a usage error that names the option. With --demo a program
// that took the value would end at once with the demonstration's answer instead of serving.
TEST(CommandLine, LimitsThatAreNoFiniteNumberAreUsageErrors) {
    struct Case {
        std::string option;
        std::string value;
        std::string fault;
    };
    const std::string negative = " refusée : elle doit être positive ou nulle";
    const std::string below_a_second = " refusée : elle doit valoir au moins 1 s";
    for (const Case& c : {Case{"--rate-floor-grace-seconds", "nan", "valeur non finie (nan)"},
                          Case{"--rate-floor-grace-seconds", "-2", "valeur -2.0" + below_a_second},
                          Case{"--rate-floor-grace-seconds", "0", "valeur 0.0" + below_a_second},
                          Case{"--rate-floor", "inf", "valeur non finie (inf)"},
                          Case{"--rate-floor", "-nan", "valeur non finie (nan)"},
                          Case{"--max-calc-seconds", "nan", "valeur non finie (nan)"},
                          Case{"--max-calc-seconds", "1e999", "valeur non finie (inf)"},
                          Case{"--max-wait-seconds", "-inf", "valeur non finie (-inf)"},
                          Case{"--max-wait-seconds", "-0.5", "valeur -0.5" + negative}}) {
        SCOPED_TRACE(c.option + " " + c.value);
        const testing::RunResult run = run_program({c.option, c.value, "--demo"});
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.err.find(c.option + " : " + c.fault + "\n"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    // These bounds are limits that mean something: no floor, no wait. No grace does not: a transfer would be
    // behind the floor before its first byte, so that every connection, a ping's included, is cut at once.
    for (const std::string option : {"--rate-floor", "--max-wait-seconds"}) {
        SCOPED_TRACE(option);
        EXPECT_EQ(run_program({option, "0", "--demo"}).status, 0);
    }
}

// A number option is read as its kind is, the same whatever the option: an empty text, a text that is no number
// of the kind, or a grace that would cut every connection before its first bytes is a usage error in French that
// names the option and shows the value; white space around a number is taken on both sides alike.
TEST(CommandLine, NumberOptionsAreReadAsTheirKind) {
    struct Case {
        std::string option;
        std::string value;
        std::string fault;
    };
    const std::string count = "nombre entier attendu, reçu ";
    for (const Case& c : {Case{"--rate-floor", "", "nombre attendu, reçu ''"},
                          Case{"--rate-floor", "32 Kio", "nombre attendu, reçu '32 Kio'"},
                          Case{"--max-calc-seconds", "1,5", "nombre attendu, reçu '1,5'"},
                          Case{"--max-wait-seconds", "", "nombre attendu, reçu ''"},
                          Case{"--rate-floor-grace-seconds", "", "nombre attendu, reçu ''"},
                          Case{"--rate-floor-grace-seconds", "1e-9", "valeur 1e-09 refusée : elle doit valoir au "
                                                                     "moins 1 s"},
                          Case{"--rate-floor-grace-seconds", "0.5",
                               "valeur 0.5 refusée : elle doit valoir au moins 1 s"},
                          Case{"--max-connections", "", count + "''"},
                          Case{"--max-connections", "1e3", count + "'1e3'"},
                          Case{"--max-connections", "2.5", count + "'2.5'"},
                          Case{"--max-connections", "0x10", count + "'0x10'"},
                          Case{"--max-connections-per-address", " ", count + "' '"},
                          Case{"--max-connections-per-address", "8.0", count + "'8.0'"},
                          Case{"--workers", "2.5x", count + "'2.5x'"},
                          Case{"--workers", "99999999999", "nombre entier hors limites, reçu '99999999999'"},
                          Case{"--port", "", count + "''"},
                          Case{"--port", "huit mille", count + "'huit mille'"}}) {
        SCOPED_TRACE(c.option + " [" + c.value + "]");
        const testing::RunResult run = run_program({c.option, c.value, "--demo"});
        EXPECT_NE(run.status, 0);
        EXPECT_NE(run.err.find(c.option + " : " + c.fault + "\n"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("Could not convert"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    // Taken: the cap, with white space on either side, and a cap beyond any count, brought down to the room that
    // the descriptors leave; the least grace.
    struct Taken {
        std::vector<std::string> options;
        std::string shown;  // in the start-up line of the caps
    };
    for (const Taken& t : {Taken{{"--max-connections", " 7"}, "connexions simultanées : 7 au plus, 32 par adresse"},
                           Taken{{"--max-connections", "7 "}, "connexions simultanées : 7 au plus, 32 par adresse"},
                           Taken{{"--max-connections-per-address", "\t3\n"}, " au plus, 3 par adresse"},
                           Taken{{"--max-connections", "99999999999"}, "ramené à "},
                           Taken{{"--rate-floor-grace-seconds", " 1 "}, "connexions simultanées : "}}) {
        SCOPED_TRACE(t.options[0] + " [" + t.options[1] + "]");
        std::vector<std::string> options{"--workers", "0"};
        options.insert(options.end(), t.options.begin(), t.options.end());
        testing::ServerProcess server(options);
        EXPECT_TRUE(server.process().wait_out(t.shown)) << server.process().out();
    }
}

TEST(CommandLine, ConnectionCapsAdmitAtLeastOne) {
    for (const std::string option : {"--max-connections", "--max-connections-per-address"}) {
        for (const std::string value : {"0", "-3"}) {
            SCOPED_TRACE(option + " " + value);
            const testing::RunResult run = run_program({"--host", "127.0.0.1", "--port", "0", option, value});
            EXPECT_NE(run.status, 0);
            EXPECT_NE(run.err.find(option + " doit valoir au moins 1 (" + value + " donné)"), std::string::npos)
                << run.err;
            EXPECT_EQ(run.out.find("en attente"), std::string::npos);
        }
    }
    const testing::RunResult help = run_program({"--help"});
    for (const std::string line :
         {"--max-connections INT=256   connexions simultanées au plus, toutes adresses confondues : chacune tient un "
          "descripteur, un thread du serveur et sa requête (20 Mio au plus) jusqu'à sa réponse, et le défaut borne "
          "ainsi les requêtes en mémoire à 5 Gio (maximum : la limite de descripteurs du processus, relevée à sa "
          "limite dure, moins la réserve des processus de calcul, du fichier des clés et des refus)\n",
          "--max-connections-per-address INT=32\n                              connexions simultanées au plus "
          "depuis une même adresse, pour qu'un seul client ne puisse pas occuper tout le serveur\n",
          "Rythme exigé des clients : 30 s au plus sans données ; passé les 60 premières secondes, un débit moyen "
          "d'au moins 32 Kio/s depuis le début, pour la requête (20 Mio au plus) comme pour la réponse, mesurée à ce "
          "que le client en a reçu. Une connexion refusée à un plafond reçoit l'erreur « serveur saturé : … ; "
          "réessayez dans un instant ». Au plafond de toutes les connexions, une nouvelle connexion a une seconde pour "
          "montrer qu'elle travaille (sa requête arrive, ou suit le débit exigé) : elle prend alors la place de celle "
          "qui a le moins envoyé pour son âge (rien, ou sa requête sous le débit exigé), fermée avec cette erreur, "
          "jamais d'une connexion dont la requête est arrivée ; sinon elle est refusée. Sous TLS, cette erreur passe par une négociation, que 4 refus au "
          "plus attendent par adresse (64 en tout) : au-delà, la connexion refusée est fermée sans réponse, aucune ne "
          "pouvant lui parvenir sans l'attendre.",
          "--max-held-mib-per-address INT=512\n                              octets (Mio) que les connexions d'une "
          "même adresse tiennent au plus, requêtes et réponses, avant qu'un nouveau calcul de cette adresse "
          "n'attende (au plus --max-wait-seconds) qu'ils s'écoulent ; une adresse qui ne tient rien d'autre calcule "
          "toujours, même une réponse plus grande\n",
          "--max-held-mib INT          octets (Mio) que les connexions tiennent au plus, toutes adresses confondues "
          "(défaut : 8192, ou la moitié de la mémoire de la machine si c'est moins) ; quand beaucoup d'adresses en "
          "tiennent, chacune n'en a qu'une part égale\n"}) {
        EXPECT_NE(help.out.find(line), std::string::npos) << line << "\n" << help.out;
    }
    EXPECT_EQ(help.out.find("--rate-floor"), std::string::npos) << "the test scale of the floor is not shown";
}

// A cap above what the descriptors allow is brought down to it, and the start-up says so; without one the cap
// is the default, which bounds the memory the requests hold, or the room the descriptors leave where that is
// less. The server starts under limits set here, below the test's own, so that the room is known whatever the
// machine allows; its soft limit below the hard one shows that the server raises it.
TEST(CommandLine, ConnectionCapStaysWithinTheDescriptors) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 2048) {
        GTEST_SKIP() << "the test's own hard limit on open files is below 2048";
    }
    struct Case {
        std::string name;
        rlim_t limit;
        std::vector<std::string> options;
        std::string cap;  // as the start-up line gives it
    };
    const std::string beyond = fmt::format("{0} au plus, 32 par adresse (limite de descripteurs : 2048) ; "
                                           "--max-connections 100000000 ramené à {0}",
                                           connections_within(2048, 1));
    const std::string tight =
        fmt::format("{} au plus, 32 par adresse (limite de descripteurs : 300)", connections_within(300, 1));
    for (const Case& c :
         {Case{"a cap beyond the room", 2048, {"--max-connections", "100000000"}, beyond},
          Case{"a cap within the room", 2048, {"--max-connections", "5"},
               "5 au plus, 32 par adresse (limite de descripteurs : 2048)"},
          Case{"the default within the room", 2048, {}, "256 au plus, 32 par adresse (limite de descripteurs : 2048)"},
          Case{"the default beyond the room", 300, {}, tight}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options{"--workers", "1"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        testing::ServerProcess server(options, rlimit{.rlim_cur = 256, .rlim_max = c.limit});
        EXPECT_TRUE(server.process().wait_out("\nconnexions simultanées : " + c.cap + "\n")) << server.process().out();
    }
}

}  // namespace
}  // namespace tarvolt::server
