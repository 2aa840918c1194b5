#pragma once
// der/demo/: the demonstrations of the DER command line and their figures. Uses core, circuits and der with its
// sub-folders; third party Eigen, and PLplot, which only this folder includes.
//
// The DER demonstrations and the JSON study file runner of the DER command line. Every demonstration prints
// its French lines on `out` and, when `plots` names a directory, draws its figure there.

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace tarvolt::der::demo {

using DemoFunction = void (*)(std::ostream& out, const std::string& plots);

struct Demo {
    std::string_view key;
    DemoFunction run;
};

void demo_static(std::ostream& out, const std::string& plots);
void demo_dynamic(std::ostream& out, const std::string& plots);
void demo_emt(std::ostream& out, const std::string& plots);
void demo_dispatch(std::ostream& out, const std::string& plots);
void demo_opf(std::ostream& out, const std::string& plots);
void demo_sizing(std::ostream& out, const std::string& plots);

// In the order in which "all" runs them and the command line offers them.
inline constexpr Demo DEMOS[] = {{"static", demo_static},     {"dynamic", demo_dynamic}, {"emt", demo_emt},
                                 {"dispatch", demo_dispatch}, {"opf", demo_opf},         {"sizing", demo_sizing}};

// The keys followed by "all".
[[nodiscard]] std::vector<std::string> demo_choices();

// Runs one demonstration, or all of them for "all"; ValueError for another key.
void run_demos(std::string_view which, std::ostream& out, const std::string& plots);

// Reads the study file, runs it and writes the indented result: to `output` without a final line feed when
// it is not empty, else to `out` with one. 0 when the result's status is "ok", 1 otherwise. An unreadable file,
// text that is not JSON or an output that cannot be written fails.
[[nodiscard]] int run_study_file(const std::string& file, const std::string& output, std::ostream& out);

}  // namespace tarvolt::der::demo
