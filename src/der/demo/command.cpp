/*
 * Offers and runs the demonstrations, and runs a study file from disk. The choices and the runner
 * both walk the DEMOS table, so a new entry there is listed and run without a change here.
 */
#include "der/demo/command.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "core/errors.hpp"
#include "der/api/study_entry.hpp"
#include "der/json_text.hpp"

namespace tarvolt::der::demo {

std::vector<std::string> demo_choices() {
    std::vector<std::string> out;
    for (const Demo& d : DEMOS) out.emplace_back(d.key);
    out.emplace_back("all");
    return out;
}

void run_demos(std::string_view which, std::ostream& out, const std::string& plots) {
    bool ran = false;
    for (const Demo& d : DEMOS) {
        if (which == "all" || which == d.key) {
            d.run(out, plots);
            ran = true;
        }
    }
    if (!ran) throw core::ValueError(fmt::format("démonstration inconnue : '{}'", which));
}

int run_study_file(const std::string& file, const std::string& output, std::ostream& out) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw core::ServerError(fmt::format("fichier d'étude illisible : {}", file));
    std::ostringstream text;
    text << in.rdbuf();
    const nlohmann::ordered_json result = api::run(read_json(text.str()));
    // Built in full before the output is opened, so unreadable JSON leaves an existing result file
    // untouched. An error result is still written like any other.
    const std::string written = json_text_indented(result);
    if (!output.empty()) {
        std::ofstream to(output, std::ios::binary | std::ios::trunc);
        if (!to) throw core::ServerError(fmt::format("fichier de résultat impossible à écrire : {}", output));
        to << written;
        // Closing flushes the buffer, so a full disk may show only now; the destructor would hide
        // that failure.
        to.close();
        if (!to) throw core::ServerError(fmt::format("fichier de résultat impossible à écrire : {}", output));
    } else {
        out << written << '\n';
    }
    const auto status = result.find("status");
    return status != result.end() && *status == "ok" ? 0 : 1;
}

}  // namespace tarvolt::der::demo
