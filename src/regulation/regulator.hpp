#pragma once
// regulation/: tap changers, switched banks, STATCOM and SVC, generator reactive limits: the outer loops around
// the load flow. Uses core, network and loadflow; third party Eigen.
//
// What every regulating device of the load flow shares: the settings readers, the text settings, the
// device names of messages, the writer of result tags, and the step-by-step switching loop of the devices
// that move by whole steps.
//
// Settings come from the element's extra dictionary as the request reader left them: a double for a
// numeric text ("nan" and "inf" included), a boolean, a list, or a text. The readers never fail on a
// malformed value; they give the default instead. Each device's settings check (settings_check.hpp) has
// refused such a value before any reader takes it.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvolt::core {
class OrderedMap;
class Value;
}
namespace tarvolt::network {
class Dipole;
}

namespace tarvolt::regulation {


// Reader of the tap changers and the compensators: the value under `key` as a double; the default for an
// absent key, a value that does not convert (empty or non-numeric text, list, none) and a NaN. Infinite
// values pass.
[[nodiscard]] double f(const core::OrderedMap& ex, std::string_view key, double dflt);

// Reader of the generator capability: like f, but an absent key or the empty text gives the default
// unchanged and a NaN value is kept.
[[nodiscard]] double capability_f(const core::OrderedMap& ex, std::string_view key, double dflt);

// The text form of the setting (its default when absent), trimmed of surrounding white space and
// lower-cased.
[[nodiscard]] std::string setting_word(const core::OrderedMap& ex, std::string_view key, std::string_view dflt);

// The text form of the setting, lower-cased only.
[[nodiscard]] std::string lower_setting(const core::OrderedMap& ex, std::string_view key, std::string_view dflt);

// The step that a changer or a bank asks for now (+1, -1 or 0) and its voltage deviation from its band
// (pu, 0.0 when nothing is to be done; positive with a zero step at an end stop).
struct Move {
    int inc = 0;
    double gap = 0.0;
};

// The name of a device in messages: the element's name when it is set and not empty, else the prefix
// followed by the element's identifier (T7, CB12, SVC3, G1).
[[nodiscard]] std::string device_name(const network::Dipole& d, std::string_view prefix);

// The refusal of a device's setting: core::ValueError "<device> : réglage <key> : <what is wrong>".
[[noreturn]] void refuse_setting(std::string_view device, std::string_view key, std::string_view fault);

// A setting that counts something (a position, a number of steps): rounded to the nearest integer, halves
// to even. A value that no integer holds (NaN, infinite, beyond 64 bits) is the client's: refused as
// refuse_setting does.
[[nodiscard]] std::int64_t integer_setting(double value, std::string_view device, std::string_view key);

// Adds the tags to the element's result tags; keys written by other layers stay, a key written again keeps
// its place and takes the new value.
void write_tags(network::Dipole& d, std::initializer_list<std::pair<std::string_view, double>> tags);

// The most moves a switching loop accepts, whatever the request's end stops or step counts: a changer of
// ±16 positions needs 68, and a loop of this length is still a fraction of the pool's time limit.
inline constexpr int MOVE_CAP = 10000;

// A loop's budget of moves, `perDevice` × the sum of the devices' ranges + 4, capped at MOVE_CAP. The
// ranges come as doubles: their sum may exceed any integer type.
[[nodiscard]] int move_budget(double perDevice, double rangeSum);

// What the devices of an inner layer carry from one of its calls to the next. Each call starts from the
// request's settings (positions, steps) and records here the positions it ended at; while `resume` is set,
// the next call starts from the recorded ones instead. An outer layer whose passes go round a cycle, because
// each pass starts the inner devices afresh, sets it to let them keep their state from pass to pass.
struct CarriedPositions {
    bool resume = false;
    std::vector<std::int64_t> positions;  // one per device, in the order of their collection
};

struct SwitchingRun {
    int moves = 0;
    bool pumping = false;  // the loop stopped on a state met before, or on its budget
};

// The switching loop of the tap changers and the banks, one step of one device per pass. A pass applies the
// positions (`apply`) and runs the inner load flow (`solved`, which reads every device's voltage when it
// converged and says whether it did). The device whose move has the largest gap then takes one step, read
// and written through `position`. The loop ends when the inner load flow fails or no device asks to move;
// and, with that step undone and applied again, as pumping, when it leads back to a set of positions already
// met or the budget of `limit` moves is spent.
template <class Device, class Apply, class Solved>
SwitchingRun switch_step_by_step(std::vector<Device>& devices, std::int64_t Device::*position, int limit,
                                 Apply&& apply, Solved&& solved) {
    const auto positions = [&devices, position] {
        std::vector<std::int64_t> state;
        state.reserve(devices.size());
        for (const Device& d : devices) state.push_back(d.*position);
        return state;
    };
    std::set<std::vector<std::int64_t>> seen;
    SwitchingRun run;
    while (true) {
        apply();
        if (!solved()) break;
        seen.insert(positions());
        Device* best = nullptr;
        Move chosen;
        for (Device& d : devices) {
            const Move m = d.move();
            if (m.inc != 0 && m.gap > chosen.gap) {
                best = &d;
                chosen = m;
            }
        }
        if (best == nullptr) break;
        best->*position += chosen.inc;
        if (seen.contains(positions()) || run.moves >= limit) {
            best->*position -= chosen.inc;
            run.pumping = true;
            apply();
            break;
        }
        ++run.moves;
    }
    return run;
}

}  // namespace tarvolt::regulation
