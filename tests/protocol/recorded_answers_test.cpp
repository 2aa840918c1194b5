// Whole answers compared byte for byte with answers recorded from an earlier build. The other protocol
// tests check values against hand calculations and published tables to a tolerance; these guard every digit
// and every line of the text, so that work on the speed of reading, building, solving and writing cannot
// change an answer unseen. A recorded answer is regenerated only when an answer is meant to change.

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.hpp"

#include "protocol/demo_request.hpp"
#include "protocol/solve.hpp"

namespace tarvolt::protocol {
namespace {

using tarvolt::testing::readFile;

// A shell command's output, through a file of the test's temporary folder. The folder is shared by the
// tests that run at the same time, so the file carries the process number.
std::string commandOutput(const std::string& command, const std::string& name) {
    const std::string file = fmt::format("{}{}-{}", ::testing::TempDir(), ::getpid(), name);
    const int status = std::system((command + " > '" + file + "'").c_str());
    std::string text = status == 0 ? readFile(file) : std::string();
    std::remove(file.c_str());
    return text;
}

// A stored text as gzip file or plain (gzip -dcf passes a plain file through); empty when missing.
std::string readStored(const std::string& path) { return commandOutput("gzip -dcf '" + path + "'", "stored.txt"); }

const std::string DATA = TARVOLT_TEST_DATA;
// The 2,869-bus case is kept once, with the benchmark data.
const std::string PEGASE = DATA + "/../../bench/data/case2869pegase-loadflow.xml.gz";

std::string withMethod(std::string request, std::string_view method) {
    const std::size_t at = request.find("newtonRaphson");
    if (at == std::string::npos) throw std::runtime_error("request without a method tag");
    return request.replace(at, 13, method);
}

// An AC ladder as a linear system: a source, then sections of a series element and a shunt element to the
// source's return, every kind of linear element once in a while, and a current source at the far end. The
// series element of section k has the ports 100k and 100k+1, its shunt 100k+2 and 100k+3.
std::string ladderRequest(int sections) {
    std::string text =
        "<solve>linearSystem</solve>\n<dipoles>\n"
        "<dipole><type>ACvoltageSource</type><Id>1</Id><name>E</name><E>230.0</E><f>50.0</f><phase>0.3</phase>"
        "<port><Id>1</Id></port><port><Id>2</Id></port></dipole>\n";
    for (int k = 1; k <= sections; ++k) {
        const int a = 100 * k;
        const int feed = k == 1 ? 2 : 100 * (k - 1) + 1;
        std::string series;
        switch (k % 9 == 0 ? 3 : k % 3) {
        case 0: series = fmt::format("<type>Impedance</type><R_X>[{}, {}]</R_X>", 0.01 * k, 0.05 + 0.001 * k); break;
        case 1: series = fmt::format("<type>Resistor</type><R>{}</R>", 0.02 + 0.003 * k); break;
        case 2: series = fmt::format("<type>Inductor</type><L>{}</L>", 1e-4 * k); break;
        default: series = "<type>Amperemeter</type>"; break;
        }
        std::string shunt;
        switch (k % 11 == 0 ? 3 : k % 3) {
        case 0: shunt = fmt::format("<type>Resistor</type><R>{}</R>", 50.0 + k); break;
        case 1: shunt = fmt::format("<type>Capacitor</type><C>{}</C>", 1e-6 * k); break;
        case 2: shunt = fmt::format("<type>Admittance</type><G>{}</G><B>{}</B>", 0.01 / k, -0.002 * k); break;
        default: shunt = "<type>Voltmeter</type>"; break;
        }
        text += fmt::format(
            "<dipole>{0}<Id>{1}</Id><name>S{1}</name><port><Id>{2}</Id><IdConnectedPorts>[{3}]</IdConnectedPorts>"
            "</port><port><Id>{4}</Id></port></dipole>\n"
            "<dipole>{5}<Id>{6}</Id><name>P{6}</name><port><Id>{7}</Id><IdConnectedPorts>[{4}]</IdConnectedPorts>"
            "</port><port><Id>{8}</Id><IdConnectedPorts>[1]</IdConnectedPorts></port></dipole>\n",
            series, 10 * k, a, feed, a + 1, shunt, 10 * k + 1, a + 2, a + 3);
    }
    const int end = 100 * sections + 1;
    text += fmt::format(
        "<dipole><type>ACcurrentSource</type><Id>9</Id><name>J</name><J>2.5</J><f>50.0</f><phase>-0.7</phase>"
        "<port><Id>3</Id><IdConnectedPorts>[1]</IdConnectedPorts></port>"
        "<port><Id>4</Id><IdConnectedPorts>[{}]</IdConnectedPorts></port></dipole>\n</dipoles>\n",
        end);
    return text;
}

// Where two texts first part, as a line number and both lines, instead of two megabytes of text. The
// actual answer is written out so that the whole difference can be read with diff.
void expectSameText(const std::string& actual, const std::string& expected, const std::string& name) {
    if (actual == expected) return;
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    const std::size_t lineStart = at == 0 ? 0 : expected.rfind('\n', at - 1) + 1;
    std::size_t line = 1;
    for (std::size_t i = 0; i < lineStart; ++i) line += expected[i] == '\n' ? 1 : 0;
    const auto lineOf = [&](const std::string& text) {
        const std::size_t end = text.find('\n', lineStart);
        return lineStart >= text.size() ? std::string("<end>") : text.substr(lineStart, end - lineStart);
    };
    const std::string written = ::testing::TempDir() + name + ".actual";
    if (std::FILE* out = std::fopen(written.c_str(), "wb")) {
        std::fwrite(actual.data(), 1, actual.size(), out);
        std::fclose(out);
    }
    ADD_FAILURE() << name << ": first difference at line " << line << " (sizes " << actual.size() << " and "
                  << expected.size() << ")\n  actual:   " << lineOf(actual) << "\n  recorded: " << lineOf(expected)
                  << "\n  whole actual answer in " << written;
}

TEST(RecordedAnswers, EveryByteOfTheAnswerIsAsRecorded) {
    struct Case {
        std::string name;  // also the stored file: protocol/answers/<name>.txt.gz
        std::string request;
    };
    const std::string ieee14 = readFile(DATA + "/ieee14-loadflow.xml");
    ASSERT_FALSE(ieee14.empty());
    const std::string pegase = readStored(PEGASE);
    ASSERT_FALSE(pegase.empty());
    const Case cases[] = {
        {"demo-newton", std::string(DEMO_XML)},
        {"demo-fast-decoupled", withMethod(std::string(DEMO_XML), "fastDecoupled")},
        {"demo-gauss-seidel", withMethod(std::string(DEMO_XML), "gaussSeidel")},
        {"ladder-linear-system", ladderRequest(40)},
        {"ieee14-newton", ieee14},
        {"ieee14-fast-decoupled", withMethod(ieee14, "fastDecoupled")},
        {"ieee14-gauss-seidel", withMethod(ieee14, "gaussSeidel")},
        {"case2869-newton", pegase},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string recorded = readStored(DATA + "/protocol/answers/" + c.name + ".txt.gz");
        EXPECT_FALSE(recorded.empty()) << "no recorded answer for " << c.name;
        expectSameText(solve(c.request).answer, recorded, c.name);
    }
}

// The command line reads the request file itself (its own read and UTF-8 check), then prints the bus table
// and the answer: the same answer as the request entry's, after the bus table recorded with it.
TEST(RecordedAnswers, FileCommandPrintsTheRecordedAnswer) {
    // The temporary folder is shared with every other run on the machine: the file carries the process number.
    const std::string request = fmt::format("{}{}-case2869-request.xml", ::testing::TempDir(), ::getpid());
    ASSERT_EQ(std::system(fmt::format("gzip -dc '{}' > '{}'", PEGASE, request).c_str()), 0);
    const std::string output =
        commandOutput(fmt::format("'{}' --file '{}'", TARVOLT_SERVER_EXE, request), "case2869-output.txt");
    std::remove(request.c_str());
    const std::string recorded = readStored(DATA + "/protocol/answers/case2869-newton.txt.gz");
    ASSERT_FALSE(recorded.empty());
    ASSERT_TRUE(output.starts_with("itérations : 6  convergence : True\n[10240, 'SlackBus', 399.34884, 0.0, "))
        << output.substr(0, 200);
    const std::size_t answerStart = output.find("<status>");
    ASSERT_NE(answerStart, std::string::npos);
    expectSameText(output.substr(answerStart), recorded + "\n", "case2869-file-command");
    const std::string rows = readStored(DATA + "/protocol/answers/case2869-bus-rows.txt.gz");
    ASSERT_FALSE(rows.empty());
    expectSameText(output.substr(0, answerStart), rows, "case2869-bus-rows");
}

}  // namespace
}  // namespace tarvolt::protocol
