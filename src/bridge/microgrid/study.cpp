/*
 * Reads the settings of a microgrid study, carries out the requested tests and writes their
 * results as one XML section. Unusable settings are refused first, before any simulation starts.
 * The tests are then taken in request order, whether computed here or by a helper, and their rows,
 * indicators, log entries and curves gather in one set of records. A test's verdict rests on the
 * rows added since it began, so tests are merged one after another and never interleaved. The
 * summary is counted once every verdict is in, and the section is formatted last.
 */
#include "bridge/microgrid/study.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>
#include <variant>
#include <string_view>

#include <fmt/format.h>

#include "bridge/microgrid/bench.hpp"
#include "bridge/microgrid/dispatch_trial.hpp"
#include "bridge/microgrid/parallel.hpp"
#include "bridge/microgrid/scenarios.hpp"
#include "bridge/values.hpp"
#include "core/checked.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "core/request_tree.hpp"
#include "der/dynamics/grid_forming.hpp"
#include "der/dynamics/simulator.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"

namespace tarvolt::bridge {
namespace {

// A real gets the number formatting, whereas other values go through name_text.
std::string item_text(const core::Value& v) { return v.isReal() ? core::numberText(v.asReal()) : name_text(v); }

// Turns the requested tests into upper-case codes. A list is first joined with commas, so an item
// may itself hold several codes, and semicolons and spaces count as commas too: "t1; T3" becomes
// "t1,,T3" and yields T1 and T3, the empty piece being dropped. Order and duplicates are kept, and
// unknown codes are left for the caller to refuse.
std::vector<std::string> selected_codes(const core::Value& value) {
    std::string text;
    if (value.isList()) {
        const core::Value::List& items = value.asList();
        for (std::size_t k = 0; k < items.size(); ++k) {
            if (k > 0) text += ",";
            text += item_text(items[k]);
        }
    } else {
        text = item_text(value);
    }
    std::replace(text.begin(), text.end(), ';', ',');
    std::replace(text.begin(), text.end(), ' ', ',');
    std::vector<std::string> codes;
    std::size_t start = 0;
    // The bound includes text.size() so that text ending in a comma still gets its last, empty
    // piece; after the final piece start is size + 1 and the loop ends.
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        std::string piece(core::trimText(std::string_view(text).substr(start, comma - start)));
        if (!piece.empty()) {
            std::transform(piece.begin(), piece.end(), piece.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            codes.push_back(std::move(piece));
        }
        start = comma + 1;
    }
    return codes;
}

// The comparison is exact, which works because selected_codes has already upper-cased the codes.
bool known(std::string_view code) {
    return std::any_of(TESTS.begin(), TESTS.end(), [&](const TestEntry& e) { return e.code == code; });
}

std::string_view title_of(std::string_view code) {
    for (const TestEntry& e : TESTS) {
        if (e.code == code) return e.title;
    }
    return {};
}

}  // namespace

// Every setting is checked here so that the tests can rely on it: known codes, a duration that
// reaches past T_EVENT, a positive step, a point count that fits an int and a bounded number of
// steps. The first setting refused ends the study with a BridgeError.
StudyRequest read_study_request(const core::XmlTree& root) {
    if (hv(root, "mg-pcc").isNone()) {
        throw core::BridgeError("point de couplage du micro-réseau non indiqué (<mg-pcc>)");
    }
    StudyRequest req;
    const core::Value tests = hv(root, "mg-tests");
    if (tests.isNone()) {
        for (const TestEntry& e : TESTS) req.codes.emplace_back(e.code);
    } else {
        req.codes = selected_codes(tests);
        // Unknown codes are collected before throwing, so that one message names them all.
        std::vector<std::string> unknown;
        for (const std::string& code : req.codes) {
            if (!known(code)) unknown.push_back(code);
        }
        if (!unknown.empty()) {
            throw core::BridgeError(fmt::format("essai(s) inconnu(s) : {} (T1 à T6)", joined(unknown)));
        }
    }

    // A NaN passes every "below" test, and no infinite duration can be simulated: both are refused by name
    // first. The step and the number of points must be positive, and the points a whole number of at least one.
    using core::Domain;
    req.t_end = header_in(root, "mg-t-end", 12.0, Domain::Finite);
    if (req.t_end < T_EVENT + 2.0) {
        throw core::BridgeError(fmt::format("durée des essais trop courte : au moins {} s", fmt_number(T_EVENT + 2.0)));
    }
    req.dt = header_in(root, "dt", 0.001, Domain::Positive);
    const double points = header_in(root, "record-points", 600.0, Domain::Positive);
    // The range is tested before the cast: 1e9 still fits a 32-bit int, and a value such as 0.9,
    // which would truncate to 0 and later serve as a divisor, is refused. A fraction above 1 is
    // cut off, 600.7 giving 600.
    if (points < 1.0 || points > 1e9) {
        throw core::BridgeError(fmt::format("<record-points> de {} : un nombre de points de 1 à 1000000000 est attendu",
                                            core::numberText(points)));
    }
    req.n_pts = static_cast<int>(core::truncateToInteger(points));

    const double steps = std::nearbyint(req.t_end / req.dt);
    // Written as a negated "at most" so that a NaN would be refused too; a quotient that overflows
    // to infinity is also caught.
    if (!(req.t_end / req.dt <= der::dynamics::MAX_STEPS)) {
        throw core::BridgeError(fmt::format("<mg-t-end> de {} s au pas <dt> de {} s : plus de {} pas, refusé",
                                            core::numberText(req.t_end), core::numberText(req.dt),
                                            core::numberText(der::dynamics::MAX_STEPS)));
    }
    // One step in this many is counted as recorded. With 12 s, a step of 0.001 s and 600 points,
    // 12000 steps give a stride of 20 and 12000 / 20 + 1 = 601 instants, the start included. A
    // step of 30 s over 12 s rounds to 0 steps, hence a single instant, and is refused.
    const double every = std::max(1.0, std::nearbyint((req.t_end / req.dt) / req.n_pts));
    if (std::floor(steps / every) + 1.0 < 2.0) {
        throw core::BridgeError(fmt::format("<dt> de {} s : moins de deux instants enregistrés sur {} s",
                                            core::numberText(req.dt), core::numberText(req.t_end)));
    }
    return req;
}

// Judges only the rows from index from onwards: with from at 5 and 8 rows in all, rows 5 to 7
// decide. One failing row fails the test, and so does the absence of rows, since all_of alone
// would pass an empty range. The clamp keeps the start iterator within the list.
TestResult verdict(const Checks& checks, std::size_t from) {
    const bool any = checks.size() > from;
    const bool all = std::all_of(checks.begin() + static_cast<std::ptrdiff_t>(std::min(from, checks.size())),
                                 checks.end(), [](const Check& c) { return c.ok; });
    return {any && all ? "pass" : "fail", ""};
}

// Tests marked "na" count neither as passed nor as applicable: of six tests with one "na" and four
// passes, the rate is 100 * 4 / 5 = 80 %. When nothing applies the rate is 0, which avoids
// dividing by zero.
void add_summary(const Results& results, Kpi& kpi) {
    double applicable = 0.0;
    double passed = 0.0;
    for (const auto& [code, r] : results) {
        if (r.result == "na") continue;
        applicable += 1.0;
        if (r.result == "pass") passed += 1.0;
    }
    kpi.set("essais réussis", passed);
    kpi.set("essais applicables", applicable);
    kpi.set("taux de conformité (%)", applicable > 0.0 ? 100.0 * passed / applicable : 0.0);
}

// Formats the records in the order they were gathered. Names, reasons, values and labels are
// escaped because they can hold free text or network names. The time axis is left out when no
// dynamic test delivered series.
std::string write_section(const SectionHeader& header, const Results& results, const Checks& checks,
                          const std::vector<LogRow>& logs, const Kpi& kpi, const Curves& curves,
                          const std::optional<std::vector<double>>& t_axis) {
    std::string out = "<microgridTest>\n";
    if (t_axis) out += fmt::format("<t>{}</t>\n", list(*t_axis));
    out += fmt::format("<pcc>{}</pcc>\n", esc(header.pcc));
    out += fmt::format("<island-buses>{}</island-buses>\n", esc(joined(header.island_buses)));
    out += fmt::format("<p-pcc>{}</p-pcc>\n", fmt_number(header.p_pcc_mw));
    out += fmt::format("<island-load>{}</island-load>\n", fmt_number(header.load_mw));
    out += fmt::format("<island-forming>{}</island-forming>\n",
                       esc(header.forming.empty() ? std::string("—") : joined(header.forming)));
    for (const auto& [code, r] : results) {
        // The code goes in unescaped: read_study_request has let through only codes found in
        // TESTS.
        out += fmt::format("<test code=\"{}\" result=\"{}\" name=\"{}\">{}</test>\n", code, r.result,
                           esc(title_of(code)), esc(r.reason));
    }
    for (const Check& c : checks) {
        out += fmt::format("<check test=\"{}\" name=\"{}\" value=\"{}\" limit=\"{}\" ok=\"{}\"/>\n", c.code,
                           esc(c.name), esc(c.value), esc(c.limit), c.ok ? "true" : "false");
    }
    for (const LogRow& l : logs) {
        out += fmt::format("<event-log t=\"{}\">{} : {}</event-log>\n", fmt_number(l.t), l.code, esc(l.label));
    }
    for (const auto& [name, value] : kpi) {
        // Indicators are read as reals, so whatever is stored in kpi has to be a number.
        out += fmt::format("<kpi name=\"{}\">{}</kpi>\n", esc(name), fmt_number(value.asReal()));
    }
    for (const auto& [name, series] : curves) {
        out += fmt::format("<series name=\"{}\">{}</series>\n", esc(name), list(series, name));
    }
    out += "</microgridTest>\n";
    return out;
}

// Writes the run's waveforms onto the network's own bus dipoles, converted from per unit to
// physical units. It needs the bench that made the run, since the bus indices, the device
// positions and their names belong to that bench's model.
void bus_tags(const Bench& b1, const der::dynamics::RunResult& out) {
    const RmsModel& c = b1.model();
    const double vb = c.topo.kv();  // kV
    network::Network& net = c.topo.net();
    // One bus's voltage over the recorded instants, that is one column of the result matrix,
    // multiplied by scale.
    const auto column = [&](int k, double scale) {
        core::Value::List values;
        values.reserve(static_cast<std::size_t>(out.V.rows()));
        for (Eigen::Index r = 0; r < out.V.rows(); ++r) values.emplace_back(out.V(r, k) * scale);
        return core::Value(std::move(values));
    };
    const auto scaled = [](const std::vector<double>& series, double scale) {
        core::Value::List values;
        values.reserve(series.size());
        for (const double x : series) values.emplace_back(x * scale);
        return core::Value(std::move(values));
    };
    for (const network::DipoleIndex idx : c.topo.bus_dipoles()) {
        network::Dipole& d = net.dipole(idx);
        const std::optional<int> node = c.topo.node_of(d);
        if (!node) continue;
        const int k = c.ix.at(static_cast<std::size_t>(*node));
        // A negative index marks a node without a column in the voltage matrix, so its dipole is
        // left untouched.
        if (k < 0) continue;
        core::OrderedMap tags;
        tags.set("Vt", column(k, vb));
        if (const std::optional<std::size_t> p = c.device_of(idx)) {
            const der::dynamics::Device& dev = c.sim->device(*p);
            const double s = dev.s_mva();
            // Base current from the device's own rating: 10 MVA at 20 kV gives 10 / (1.732 * 20) *
            // 1000, about 289 A. P and Q are scaled by the same rating.
            const double ib = s / (std::numbers::sqrt3 * vb) * 1000.0;  // A
            if (const der::dynamics::DeviceSeries* o = out.device(dev.name())) {
                if (const auto* pv = o->find("P")) tags.set("Pt", scaled(*pv, s));
                if (const auto* qv = o->find("Q")) tags.set("Qt", scaled(*qv, s));
                if (const auto* iv = o->find("I")) tags.set("It", scaled(*iv, ib));
                if (const auto* fv = o->find("f")) tags.set("ft", scaled(*fv, c.rn().f()));
                const auto* gf = dynamic_cast<const der::dynamics::GridForming*>(&dev);
                // The state of charge is published only for a grid-forming device that has a
                // battery, even if the series exists.
                if (const auto* soc = o->find("soc"); soc != nullptr && gf != nullptr && gf->battery) {
                    tags.set("socT", scaled(*soc, 1.0));
                }
            }
        }
        // The dipole keeps the magnitude at the last instant, in volts and with a zero angle: 0.98
        // pu at 20 kV gives 19600 V. The guard matters because an empty result has no last row.
        if (out.V.rows() > 0) d.setU(std::complex<double>(out.V(out.V.rows() - 1, k) * vb * 1000.0, 0.0));
        // Replaces whatever output tags the dipole held before, rather than adding to them.
        d.out_tags() = std::move(tags);
    }
}

std::string solve_microgrid_test(network::Network& net, const core::XmlTree& root) {
    const StudyRequest req = read_study_request(root);
    // This bench is never run here: it supplies the frequency for the limits and the figures of
    // the section's header. Each dynamic test builds another one.
    const Bench b0(net, root);
    const Limits lim = Limits::from_request(root, b0.model().rn().f());
    // Settings no test can answer from are refused before any test runs, not booked as one test's verdict.
    const auto requested = [&](std::string_view code) {
        return std::find(req.codes.begin(), req.codes.end(), code) != req.codes.end();
    };
    // Called only for the error it may throw; the value is read again when T4 runs.
    if (requested("T4")) (void)load_step_fraction(root);
    if (requested("T6")) check_dispatch_settings(root);

    Checks checks;
    Kpi kpi;
    std::vector<LogRow> logs;
    Curves curves;
    Results results;
    std::optional<std::vector<double>> t_axis;
    const auto as_list = [](const std::vector<double>& xs) {
        core::Value::List values(xs.begin(), xs.end());
        return core::Value(std::move(values));
    };

    // Every dynamic test but the first goes to the helpers when they can be had; the first stays here, and
    // so do its bench and simulation result.
    std::vector<std::string> dyn;
    for (const std::string& code : req.codes) {
        if (code != "T6") dyn.push_back(code);
    }
    std::optional<Submission> handed;
    if (dyn.size() >= 2) {
        // The first dynamic test is left out of the list. Since run_parallel declines fewer than
        // two codes, helpers start only from three dynamic tests up. Should an error leave this
        // function later, destroying handed ends the helpers.
        handed = run_parallel(std::vector<std::string>(dyn.begin() + 1, dyn.end()), root, lim, req.t_end, req.dt,
                              req.n_pts);
    }
    const auto keep_series = [&](const std::string& code, const std::vector<double>& t,
                                 const std::optional<std::vector<double>>& f, const std::vector<double>& vmin) {
        // The section has a single time axis, taken from the last dynamic test that delivered
        // series; all of them run with the same duration, step and number of points.
        t_axis = t;
        if (f) curves.set(code + " fréquence (Hz)", as_list(*f));
        curves.set(code + " Vmin îlot (pu)", as_list(vmin));
    };

    // A test's rows, indicators and log entries join the study's once the test has run, in the order it wrote them.
    const auto merge = [&](const Checks& own_checks, const Kpi& own_kpi, const std::vector<LogRow>& own_logs) {
        checks.insert(checks.end(), own_checks.begin(), own_checks.end());
        for (const auto& [name, value] : own_kpi) kpi.set(name, value);
        logs.insert(logs.end(), own_logs.begin(), own_logs.end());
    };

    bool first_dynamic = true;
    for (const std::string& code : req.codes) {
        // Must be read before the test adds its rows, because verdict starts from this index.
        const std::size_t from = checks.size();
        if (code == "T6") {
            try {
                // T6 always runs in the calling process and is given the study's records directly.
                dispatch_test(net, root, lim, checks, kpi);
            } catch (const core::BridgeError& e) {
                results.push_back({code, {"na", e.what()}});
                continue;
            }
            results.push_back({code, verdict(checks, from)});
            continue;
        }
        // A dynamic test that raises the bridge's error (a voltage window that outlasts its run, say) does not
        // apply, its message the reason, and the others still run. It writes into records of its own, so that
        // nothing of it reaches the section.
        const auto not_applicable = [&](const core::BridgeError& e) { results.push_back({code, {"na", e.what()}}); };
        // The order of the conditions matters: handed is tested before it is dereferenced. T6 has
        // left the loop body earlier, so it does not use up first_dynamic.
        const bool here = first_dynamic || !handed || !handed->pending.contains(code);
        first_dynamic = false;
        if (!here) {
            // Declared outside the try block because o may point into it until the merge below is
            // done.
            std::optional<IsolatedOutcome> recomputed;
            const IsolatedOutcome* o = nullptr;
            try {
                // Waits for the helper, so results join in request order whichever finishes first.
                // The outcome stays owned by the shared future, which can be read again when a
                // code was given twice.
                o = &handed->pending.at(code).get();
            } catch (...) {
                // Whatever kept the helper from delivering, the test's own error among them, the test is
                // computed here again from empty records.
                try {
                    // Only a BridgeError makes the test not applicable; another error from this
                    // second attempt ends the whole study.
                    recomputed = scenario_isolated(code, net, root, lim, req.t_end, req.dt, req.n_pts);
                } catch (const core::BridgeError& e) {
                    not_applicable(e);
                    continue;
                }
                o = &*recomputed;
            }
            // Merged before the kind of result is looked at: a test that stopped early has neither
            // series nor reason, and its single failing row is what verdict must find.
            merge(o->checks, o->kpi, o->logs);
            if (const auto* na = std::get_if<NotApplicable>(&o->result)) {
                results.push_back({code, {"na", na->reason}});
                continue;
            }
            if (const auto* s = std::get_if<TestSeries>(&o->result)) keep_series(code, s->t, s->f, s->vmin);
            results.push_back({code, verdict(checks, from)});
            continue;
        }
        Checks own_checks;
        Kpi own_kpi;
        std::vector<LogRow> own_logs;
        ScenarioResult r;
        try {
            r = scenario(code, net, root, lim, req.t_end, req.dt, req.n_pts, own_checks, own_kpi, own_logs);
        } catch (const core::BridgeError& e) {
            not_applicable(e);
            continue;
        }
        // Reached only when scenario returned normally, so records half filled by a throwing test
        // are dropped with their scope.
        merge(own_checks, own_kpi, own_logs);
        if (const auto* na = std::get_if<NotApplicable>(&r)) {
            results.push_back({code, {"na", na->reason}});
            continue;
        }
        if (auto* run = std::get_if<ScenarioRun>(&r)) {
            keep_series(code, run->t, run->f, run->vmin);
            // The bench and the run result exist only for a test run in this process, hence both
            // are tested before use.
            if (code == "T1" && run->bench && run->out) bus_tags(*run->bench, *run->out);
        }
        results.push_back({code, verdict(checks, from)});
    }
    // Each pending result has been read by now, so the helpers can be ended in order rather than
    // killed by the pool's destructor.
    if (handed) handed->pool->shutdown();
    add_summary(results, kpi);

    // The bench works in per unit, so power and load are multiplied by the model's base sb to give
    // MW.
    SectionHeader header{.pcc = b0.model().topo.series_name(b0.key()),
                         .island_buses = {},
                         .p_pcc_mw = b0.p_pcc() * b0.model().sb,
                         .load_mw = b0.load_pu() * b0.model().sb,
                         .forming = {}};
    const der::dynamics::RNetwork& rn = b0.model().rn();
    for (const int bus : b0.island()) {
        // A bus without a name is listed by its number, the same fallback as in the labels of the
        // log.
        header.island_buses.push_back(rn.names && static_cast<std::size_t>(bus) < rn.names->size()
                                          ? (*rn.names)[static_cast<std::size_t>(bus)]
                                          : std::to_string(bus));
    }
    for (const std::size_t p : b0.forming()) header.forming.push_back(b0.model().sim->device(p).name());
    std::string section = write_section(header, results, checks, logs, kpi, curves, t_axis);
    if (header.p_pcc_mw < 0.0 && header.forming.empty()) {
        net.addWarning("îlot sans source formant le réseau : la fréquence n'est pas tenue après l'îlotage");
    }
    return section;
}

}  // namespace tarvolt::bridge
