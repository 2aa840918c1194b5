// The program's entry. A process that the worker pool spawned runs the calculation loop and nothing
// else; every other run reads the command line: key commands, one-shot calculation, or the server.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "core/domain.hpp"
#include "core/large_block.hpp"
#include "core/number_text.hpp"
#include "core/value.hpp"
#include "der/economics/blas_threads.hpp"
#include "protocol/bench_worker.hpp"
#include "protocol/demo_request.hpp"
#include "protocol/solve.hpp"
#include "server/access_keys.hpp"
#include "server/framing.hpp"
#include "server/run_server.hpp"
#include "server/worker_main.hpp"

namespace {

using namespace tarvolt;

// Left-aligned in a field of `width` characters, counted as code points, as the key listing lines up.
std::string pad(std::string_view text, std::size_t width) {
    std::size_t characters = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++characters;
        }
    }
    std::string out(text);
    if (characters < width) {
        out.append(width - characters, ' ');
    }
    return out;
}

// The request file's text, read straight into its block: nothing clears the block first, and a large file
// is held in huge pages, which fault in at a fraction of the cost.
core::LargeText read_request_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error(fmt::format("fichier illisible : {}", path));
    }
    // A file of known size is read in one call into a block of that size; what a size cannot be had for
    // (a pipe) or what a growing file adds after it is read through the stream buffer.
    core::LargeText text;
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    file.seekg(0, std::ios::beg);
    if (size > 0 && file) {
        text.data.reset(static_cast<char*>(core::allocateLarge(static_cast<std::size_t>(size))));
        file.read(text.data.get(), size);
        text.size = static_cast<std::size_t>(file.gcount());
    } else {
        file.clear();
    }
    if (file.good()) {
        std::ostringstream rest;
        rest << file.rdbuf();
        const std::string more = std::move(rest).str();
        if (!more.empty()) {
            std::unique_ptr<char[], core::LargeFree> whole(
                static_cast<char*>(core::allocateLarge(text.size + more.size())));
            std::copy_n(text.data.get(), text.size, whole.get());
            std::copy_n(more.data(), more.size(), whole.get() + text.size);
            text.data = std::move(whole);
            text.size += more.size();
        }
    }
    if (!file.good() && !file.eof()) {
        throw std::runtime_error(fmt::format("fichier illisible : {}", path));
    }
    if (!server::is_valid_utf8(text.view())) {
        throw std::runtime_error(fmt::format("fichier {} : texte UTF-8 invalide", path));
    }
    return text;
}

void print(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// One bus row as a listing shows it: "[id, 'type', V, phase, Pgen, Qgen, Pload, Qload]". A long case prints
// thousands of rows, so each is composed in place rather than through a format string and six texts; the
// quoted type, one of a few texts, is the caller's (typeRepr).
void append_bus_row(std::string& out, const protocol::BusRow& row, std::string_view typeRepr) {
    out += '[';
    const fmt::format_int id(row.id);
    out.append(id.data(), id.size());
    out += ", ";
    out += typeRepr;
    std::array<char, 6 * 2 + 6 * 24 + core::NUMBER_TEXT_MAX> numbers;
    char* p = numbers.data();
    for (const double value : {row.V, row.phase, row.Pgen, row.Qgen, row.Pload, row.Qload}) {
        *p++ = ',';
        *p++ = ' ';
        p = core::writeNumberText(p, value);
    }
    *p++ = ']';
    *p++ = '\n';
    out.append(numbers.data(), static_cast<std::size_t>(p - numbers.data()));
}

// The one-shot result lives until the process ends (main leaves through std::_Exit): the system takes
// its memory back at once, where taking a large network apart element by element costs milliseconds.
const protocol::SolveResult& kept_until_exit(protocol::SolveResult result) {
    static std::optional<protocol::SolveResult> kept;
    return kept.emplace(std::move(result));
}

void one_shot(protocol::SolveResult solved) {
    const protocol::SolveResult& result = kept_until_exit(std::move(solved));
    if (result.problemType == "loadFlow") {
        const std::string iterations = result.iterations ? fmt::format("{}", *result.iterations) : "None";
        const std::string converged = result.converged ? (*result.converged ? "True" : "False") : "None";
        std::string out = fmt::format("itérations : {}  convergence : {}\n", iterations, converged);
        if (result.network) {
            const std::vector<protocol::BusRow> rows = protocol::extractNetworkBusData(*result.network);
            out.reserve(out.size() + rows.size() * 128);
            std::string_view quotedType;
            std::string typeRepr;
            for (const protocol::BusRow& row : rows) {
                if (quotedType.data() == nullptr || row.type != quotedType) {
                    quotedType = row.type;
                    typeRepr = core::textRepr(row.type);
                }
                append_bus_row(out, row, typeRepr);
            }
        }
        print(out);
    }
    print(result.answer);
    print("\n");
}

// The usage error of a count's text: a whole number out of the option's range, or no whole number at all.
CLI::ValidationError count_fault(std::string_view name, const std::string& text, bool whole) {
    return CLI::ValidationError(fmt::format("{} : nombre entier {}, reçu {}", name, whole ? "hors limites" : "attendu",
                                            core::textRepr(text)));
}

// The number options are taken as texts and read here, as the request reader reads numbers: white space around a
// number is taken on both sides alike, and a text that is no number of the option's kind (an empty text, "1e3" or
// "0x10" for a count, "1,5" for a real) is a usage error in French that names the option and the value, where the
// parser's own conversion would take some of them ("0x10", " 7") and refuse others in English.
long long integer_option(std::string_view name, const std::string& text) {
    if (const std::optional<long long> value = core::parseInteger(text)) {
        return *value;
    }
    const std::optional<double> real = core::parseReal(text);
    const bool whole = real && std::isfinite(*real) && std::trunc(*real) == *real &&
                       std::string_view(core::trimText(text)).find_first_of(".eE") == std::string_view::npos;
    throw count_fault(name, text, whole);
}

// A count that only bounds something (a cap brought down to what the system allows): beyond the range of an int,
// the largest int, which any such bound brings down.
int bound_option(std::string_view name, const std::string& text) {
    return static_cast<int>(std::clamp<long long>(integer_option(name, text), std::numeric_limits<int>::min(),
                                                  std::numeric_limits<int>::max()));
}

// A count taken as it is (a port, a number of processes): beyond the range of an int it has no meaning.
int exact_option(std::string_view name, const std::string& text) {
    const long long value = integer_option(name, text);
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        throw count_fault(name, text, true);
    }
    return static_cast<int>(value);
}

// The parser takes "nan" and "inf" for numbers, and a NaN would slip through any range check: a limit that is no
// number would cut every connection, or none, without a word.
double real_option(std::string_view name, const std::string& text, core::Domain domain) {
    const std::optional<double> value = core::parseReal(text);
    if (!value) {
        throw CLI::ValidationError(fmt::format("{} : {}", name, core::notNumberPhrase(core::textRepr(text))));
    }
    if (const std::optional<std::string> fault = core::domainFault(*value, domain)) {
        throw CLI::ValidationError(fmt::format("{} : {}", name, *fault));
    }
    return *value;
}

// A grace shorter than a second cuts every connection: a transfer is behind the floor before its first bytes have
// crossed a slow link, and a TLS handshake alone takes round trips.
constexpr double LEAST_GRACE_SECONDS = 1.0;

int run(int argc, char** argv) {
    CLI::App app{fmt::format("Serveur de calcul Corvane {}", server::VERSION), "tarvoltnetwork"};
    app.set_version_flag("--version", fmt::format("Corvane TarvoltNetwork {}", server::VERSION));

    std::string host;
    std::string port_text;
    std::string file;
    bool demo = false;
    std::string tls_cert;
    std::string tls_key;
    std::string keys;
    std::string new_key;
    std::string expires;
    std::string revoke;
    std::string reactivate;
    bool list_keys = false;
    std::string workers_text;
    std::string max_calc_text;
    std::string max_wait_text;
    std::string max_connections_text;
    std::string max_connections_per_address_text;
    std::string max_held_per_address_text;
    std::string max_held_text;
    std::string floor_text;
    std::string grace_text;
    const server::PaceRule usual;

    app.add_option("--host", host)->default_str("");
    app.add_option("--port", port_text)->type_name("INT")->default_val("8500");
    CLI::Option* file_option =
        app.add_option("--file", file, "calculer le réseau décrit dans ce fichier XML et afficher la réponse");
    app.add_flag("--demo", demo, "calculer le load flow de démonstration");
    CLI::Option* cert_option = app.add_option(
        "--tls-cert", tls_cert, "certificat TLS (PEM, chaîne complète, ex. fullchain.pem de Let's Encrypt)");
    CLI::Option* key_option = app.add_option("--tls-key", tls_key, "clé privée du certificat TLS (PEM)");
    CLI::Option* keys_option =
        app.add_option("--keys", keys, "fichier des clés d'accès (exigées si ce fichier est donné)");
    CLI::Option* new_key_option =
        app.add_option("--new-key", new_key, "créer une clé d'accès pour ce titulaire et l'afficher (avec --keys)")
            ->type_name("TITULAIRE");
    CLI::Option* expires_option =
        app.add_option("--expires", expires, "date d'expiration de la nouvelle clé")->type_name("AAAA-MM-JJ");
    CLI::Option* revoke_option =
        app.add_option("--revoke", revoke, "révoquer les clés de ce titulaire (avec --keys)")->type_name("TITULAIRE");
    CLI::Option* reactivate_option =
        app.add_option("--reactivate", reactivate, "réactiver les clés de ce titulaire (avec --keys)")
            ->type_name("TITULAIRE");
    app.add_flag("--list-keys", list_keys, "lister les clés (avec --keys)");
    CLI::Option* workers_option = app.add_option(
        "--workers", workers_text, "processus de calcul (défaut : nombre de cœurs ; 0 = calcul dans les threads)")
        ->type_name("INT");
    app.add_option("--max-calc-seconds", max_calc_text, "durée maximale d'un calcul (s)")
        ->type_name("FLOAT")
        ->default_val("40");
    app.add_option("--max-wait-seconds", max_wait_text, "attente maximale d'un processus libre (s)")
        ->type_name("FLOAT")
        ->default_val("15");
    CLI::Option* max_connections_option =
        app.add_option("--max-connections", max_connections_text,
                       fmt::format("connexions simultanées au plus, toutes adresses confondues : chacune tient un "
                                   "descripteur, un thread du serveur et sa requête ({} Mio au plus) jusqu'à sa "
                                   "réponse, et le défaut borne ainsi les requêtes en mémoire à {:g} Gio (maximum : "
                                   "la limite de descripteurs du processus, relevée à sa limite dure, moins la "
                                   "réserve des processus de calcul, du fichier des clés et des refus)",
                                   server::MAX_REQUEST_BYTES >> 20,
                                   static_cast<double>(server::DEFAULT_MAX_CONNECTIONS) *
                                       static_cast<double>(server::MAX_REQUEST_BYTES) / (1 << 30)))
            ->type_name("INT")
            ->default_val(fmt::format("{}", server::DEFAULT_MAX_CONNECTIONS));
    app.add_option("--max-connections-per-address", max_connections_per_address_text,
                   "connexions simultanées au plus depuis une même adresse, pour qu'un seul client ne puisse pas "
                   "occuper tout le serveur")
        ->type_name("INT")
        ->default_val(fmt::format("{}", server::DEFAULT_MAX_CONNECTIONS_PER_ADDRESS));
    app.add_option("--max-held-mib-per-address", max_held_per_address_text,
                   "octets (Mio) que les connexions d'une même adresse tiennent au plus, requêtes et réponses, avant "
                   "qu'un nouveau calcul de cette adresse n'attende (au plus --max-wait-seconds) qu'ils s'écoulent ; "
                   "une adresse qui ne tient rien d'autre calcule toujours, même une réponse plus grande")
        ->type_name("INT")
        ->default_val(fmt::format("{}", server::DEFAULT_HELD_PER_ADDRESS >> 20));
    CLI::Option* max_held_option =
        app.add_option("--max-held-mib", max_held_text,
                       fmt::format("octets (Mio) que les connexions tiennent au plus, toutes adresses confondues "
                                   "(défaut : {}, ou la moitié de la mémoire de la machine si c'est moins) ; quand "
                                   "beaucoup d'adresses en tiennent, chacune n'en a qu'une part égale",
                                   server::DEFAULT_HELD >> 20))
            ->type_name("INT");
    app.footer(fmt::format(
        "Rythme exigé des clients : {:g} s au plus sans données ; passé les {:g} premières secondes, un débit moyen "
        "d'au moins {:g} Kio/s depuis le début, pour la requête (20 Mio au plus) comme pour la réponse, mesurée à ce "
        "que le client en a reçu. Une connexion refusée à un plafond reçoit l'erreur « serveur saturé : … ; réessayez "
        "dans un instant ». Au plafond de toutes les connexions, une nouvelle connexion a une seconde pour montrer "
        "qu'elle travaille (sa requête arrive, ou suit le débit exigé) : elle prend alors la place de celle qui a le "
        "moins envoyé pour son âge (rien, ou sa requête sous le débit exigé), fermée avec cette erreur, jamais d'une "
        "connexion dont la requête est arrivée ; sinon elle est refusée. Sous TLS, cette erreur passe par une négociation, que {} refus au plus attendent par "
        "adresse ({} en tout) : au-delà, la connexion refusée est fermée sans réponse, aucune ne pouvant lui parvenir "
        "sans l'attendre. Les processus de calcul libres vont d'abord aux adresses qui en ont le moins en cours. "
        "Chaque sorte de ligne du journal sur une connexion (coupures, refus, tests, réponses non envoyées) est écrite "
        "une fois par seconde au plus, avec son nombre.",
        usual.silence_seconds, usual.grace_seconds, usual.floor_bytes_per_second / 1024.0,
        server::REFUSALS_HELD_PER_ADDRESS, server::REFUSALS_HELD));
    // The rate floor at another scale, so that the tests prove it in seconds rather than minutes; not shown. A
    // nameless group hides them from the help; hidden one by one, they would lose their names in the parser's
    // own refusals too.
    CLI::Option_group* unlisted = app.add_option_group("");
    unlisted->add_option("--rate-floor", floor_text)->default_val(fmt::format("{}", usual.floor_bytes_per_second));
    unlisted->add_option("--rate-floor-grace-seconds", grace_text)->default_val(fmt::format("{}", usual.grace_seconds));

    int port = 0;
    std::optional<int> workers;
    double max_calc_seconds = 0.0;
    double max_wait_seconds = 0.0;
    int max_connections = 0;
    int max_connections_per_address = 0;
    int max_held_per_address = 0;
    int max_held = 0;
    server::PaceRule pace;
    try {
        app.parse(argc, argv);
        port = exact_option("--port", port_text);
        if (workers_option->count() > 0) {
            workers = exact_option("--workers", workers_text);
        }
        max_calc_seconds = real_option("--max-calc-seconds", max_calc_text, core::Domain::NonNegative);
        max_wait_seconds = real_option("--max-wait-seconds", max_wait_text, core::Domain::NonNegative);
        pace.floor_bytes_per_second = real_option("--rate-floor", floor_text, core::Domain::NonNegative);
        pace.grace_seconds = real_option("--rate-floor-grace-seconds", grace_text, core::Domain::Finite);
        if (pace.grace_seconds < LEAST_GRACE_SECONDS) {
            throw CLI::ValidationError(fmt::format("--rate-floor-grace-seconds : valeur {} refusée : elle doit valoir "
                                                   "au moins {:g} s",
                                                   core::numberText(pace.grace_seconds), LEAST_GRACE_SECONDS));
        }
        if (max_held_option->count() == 0) {
            max_held_text = "1";  // read as every count is, then left to the machine's memory
        }
        for (const auto& [name, text, value] :
             {std::tuple{"--max-connections", &max_connections_text, &max_connections},
              std::tuple{"--max-connections-per-address", &max_connections_per_address_text,
                         &max_connections_per_address},
              std::tuple{"--max-held-mib-per-address", &max_held_per_address_text, &max_held_per_address},
              std::tuple{"--max-held-mib", &max_held_text, &max_held}}) {
            *value = bound_option(name, *text);
            if (*value < 1) {
                throw CLI::ValidationError(fmt::format("{} doit valoir au moins 1 ({} donné)", name, *value));
            }
        }
    } catch (const CLI::ParseError& error) {
        return app.exit(error);
    }

    const bool key_commands = new_key_option->count() > 0 || revoke_option->count() > 0 ||
                              reactivate_option->count() > 0 || list_keys;
    if (key_commands) {
        if (keys_option->count() == 0) {
            return app.exit(CLI::ValidationError("--keys FICHIER est nécessaire pour gérer les clés"));
        }
        if (new_key_option->count() > 0) {
            const std::optional<std::string> expiry =
                expires_option->count() > 0 ? std::optional<std::string>(expires) : std::nullopt;
            const std::string key = server::new_key(keys, new_key, expiry);
            print(fmt::format("Clé créée pour « {} »{} :\n\n    {}\n\nTransmettez-la au titulaire : elle n'est pas "
                              "conservée sur le serveur (seule son empreinte l'est).\n",
                              new_key, expiry && !expiry->empty() ? fmt::format(" (expire le {})", *expiry) : "",
                              key));
        }
        if (revoke_option->count() > 0) {
            print(fmt::format("{} clé(s) révoquée(s)\n", server::set_active(keys, revoke, false)));
        }
        if (reactivate_option->count() > 0) {
            print(fmt::format("{} clé(s) réactivée(s)\n", server::set_active(keys, reactivate, true)));
        }
        if (list_keys) {
            std::string out;
            for (const server::KeyRow& row : server::list_keys(keys)) {
                out += fmt::format("{} expire : {} {} {}\n", pad(row.holder, 40), pad(row.expiry, 10),
                                   pad(row.state, 9), row.fingerprint);
            }
            print(out);
        }
        return 0;
    }

    if (demo || file_option->count() > 0) {
        if (demo) {
            one_shot(protocol::solve(protocol::DEMO_XML));
        } else {
            // The file's text is handed over: the calculation lets it go once it is read.
            one_shot(protocol::solve(read_request_file(file)));
        }
        return 0;
    }

    server::ServerOptions options{
        .host = host,
        .port = port,
        .tls_cert = cert_option->count() > 0 ? std::optional<std::string>(tls_cert) : std::nullopt,
        .tls_key = key_option->count() > 0 ? std::optional<std::string>(tls_key) : std::nullopt,
        .keys_file = keys_option->count() > 0 ? std::optional<std::string>(keys) : std::nullopt,
        .n_workers = workers,
        .max_calc = max_calc_seconds,
        .max_wait = max_wait_seconds,
        .max_connections = max_connections_option->count() > 0 ? std::optional<int>(max_connections) : std::nullopt,
        .max_connections_per_address = max_connections_per_address,
        .pace = pace,
        .max_held_per_address = std::uint64_t{static_cast<unsigned>(max_held_per_address)} << 20,
        .max_held = max_held_option->count() > 0
                        ? std::optional<std::uint64_t>(std::uint64_t{static_cast<unsigned>(max_held)} << 20)
                        : std::nullopt,
    };
    server::run_server(options);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // First, while this is the only thread: the worker and helper processes inherit it.
    tarvolt::der::economics::one_blas_thread();
    // The program a calculation spawns for its helper processes, whichever way this one was started.
    tarvolt::protocol::rememberSelfExecutable();
    if (tarvolt::protocol::isBenchWorkerInvocation(argc, argv)) {
        return tarvolt::protocol::benchWorkerMain(argc, argv);
    }
    if (tarvolt::server::is_worker_invocation(argc, argv)) {
        return tarvolt::server::worker_main(argc, argv);
    }
    try {
        const int status = run(argc, argv);
        std::fflush(stdout);
        // Connection threads still running are not waited for: end without running static destructors
        // under their feet.
        std::_Exit(status);
    } catch (const std::exception& failure) {
        std::fflush(stdout);
        std::fprintf(stderr, "tarvoltnetwork : erreur : %s\n", failure.what());
        std::_Exit(1);
    }
}
