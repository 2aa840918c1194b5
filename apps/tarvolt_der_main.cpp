// The DER command line: the built-in demonstrations and the runner of JSON study files.

#include <exception>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "der/demo/command.hpp"
#include "der/economics/blas_threads.hpp"

namespace {

constexpr const char* DESCRIPTION =
    "Démonstrations et exécution d'une étude JSON.\n"
    "\n"
    "    tarvolt-der demo [static|dynamic|emt|dispatch|opf|sizing|all] [--plots DOSSIER]\n"
    "    tarvolt-der run etude.json [-o resultat.json]";

}  // namespace

int main(int argc, char** argv) {
    tarvolt::der::economics::one_blas_thread();
    CLI::App app{DESCRIPTION, "tarvolt-der"};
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
