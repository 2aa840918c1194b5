// The DER command line: the built-in demonstrations and the runner of JSON study files.

#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "der/demo/command.hpp"
#include "der/economics/blas_threads.hpp"

namespace {

constexpr std::string_view USAGE =
    "    tarvolt-der demo [static|dynamic|emt|dispatch|opf|sizing|all] [--plots DOSSIER]\n"
    "    tarvolt-der run etude.json [-o resultat.json]";

// A usage error shows how the command is written before what was wrong with this one.
std::string usage_error(const CLI::App* app, const CLI::Error& e) {
    return std::string(USAGE) + "\n" + CLI::FailureMessage::simple(app, e);
}

}  // namespace

int main(int argc, char** argv) {
    tarvolt::der::economics::one_blas_thread();
    CLI::App app{"Démonstrations et exécution d'une étude JSON.\n\n" + std::string(USAGE), "tarvolt-der"};
    app.failure_message(usage_error);
    app.require_subcommand(1);
    std::string which = "all";
    std::string plots;
    std::string file;
    std::string output;
    CLI::App* demo = app.add_subcommand("demo", "démonstrations");
    demo->add_option("which", which, "démonstration à lancer")
        ->check(CLI::IsMember(tarvolt::der::demo::demo_choices()));
    demo->add_option("--plots", plots, "dossier des figures");
    CLI::App* run = app.add_subcommand("run", "exécute une étude JSON");
    run->add_option("file", file, "fichier de l'étude")->required();
    run->add_option("-o,--output", output, "fichier du résultat");
    CLI11_PARSE(app, argc, argv);
    // Failures end the command with their message and a non-zero status; printed lines stay.
    try {
        if (demo->parsed()) {
            tarvolt::der::demo::run_demos(which, std::cout, plots);
            return 0;
        }
        return tarvolt::der::demo::run_study_file(file, output, std::cout);
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "erreur : " << e.what() << '\n';
        return 1;
    }
}
