#pragma once
// A series branch: the chain of elements between two nodes, or from a node to a free end.
//
// The chain is walked from its portIn end (node nodeIn) to its portOut end (node nodeOut). An element has
// sense +1 when the walk enters it through its own portIn, -1 otherwise; branch quantities (Eeq, Jeq, the
// branch current) are in the walking direction.
//
// Ideal transformers. An element whose extra settings carry tapRatio and/or phaseShift (degrees) acts, in
// its own direction, as an ideal transformer t:1 at its portIn side followed by its impedance: across it the
// voltage is divided by t and the current multiplied by conj(t). Walked through the chain, a forward element
// contributes t with its impedance behind it, a reversed one 1/t with its impedance in front. Tcum[k] is the
// ratio passed before element k's impedance, T the ratio of the whole chain, P[k] = T / Tcum[k] the ratio
// between element k and the output. Quantities of element k referred to the output side: impedance
// Z_k / |P_k|², e.m.f. E_k / P_k; the current through element k's impedance is conj(Tcum_k) times the
// current entering the branch.
//
// Nothing is cached: every quantity is computed from the elements' present values at each call, and the
// getters of this header other than chain() and currentSources() allocate nothing.
#include <array>
#include <complex>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/large_block.hpp"
#include "network/port.hpp"

namespace tarvolt::network {

class Network;
class Dipole;

// Nodal stamp of a two-port, a = nodeIn, c = nodeOut: the current leaving node a into the branch is
// yff·Va + yft·Vc, the current leaving node c into the branch is ytf·Va + ytt·Vc.
struct TwoPortStamp {
    std::complex<double> yff, yft, ytf, ytt;
};

// The complex ratio tapRatio·e^(j·phaseShift) of one element, phaseShift in degrees; exactly 1+0j when the
// settings are absent or unusable (a tapRatio not above 0, infinite or NaN, a NaN phaseShift, a value that is
// neither a number nor a text that reads as one). An infinite phaseShift is a core::ValueError.
[[nodiscard]] std::complex<double> dipole_ratio(const Dipole& dipole);

struct ChainRatios {
    std::complex<double> T{1.0, 0.0};
    std::vector<std::complex<double>> Tcum;
    std::vector<std::complex<double>> P;
};

class Branch {
public:
    Branch() = default;
    // A branch of `dipoles`, each with sense +1.
    Branch(Network& owner, std::initializer_list<DipoleIndex> dipoles);

    [[nodiscard]] std::span<const DipoleIndex> dipoles() const {
        if (spilled()) return spilledDipoles_;
        return std::span<const DipoleIndex>(inlineDipoles_.data(), inlineCount_);
    }
    [[nodiscard]] std::span<const int> senses() const {  // +1 or -1, by position
        if (spilled()) return spilledSenses_;
        return std::span<const int>(inlineSenses_.data(), inlineCount_);
    }

    [[nodiscard]] Network* owner() const { return owner_; }
    void setOwner(Network* owner) { owner_ = owner; }
    [[nodiscard]] std::optional<PortIndex> portIn() const { return portIn_; }
    void setPortIn(std::optional<PortIndex> port) { portIn_ = port; }
    [[nodiscard]] std::optional<PortIndex> portOut() const { return portOut_; }  // none: an open chain
    void setPortOut(std::optional<PortIndex> port) { portOut_ = port; }
    [[nodiscard]] std::optional<int> nodeIn() const { return nodeIn_; }
    void setNodeIn(std::optional<int> node) { nodeIn_ = node; }
    [[nodiscard]] std::optional<int> nodeOut() const { return nodeOut_; }
    void setNodeOut(std::optional<int> node) { nodeOut_ = node; }
    [[nodiscard]] int branchNumber() const { return branchNumber_; }
    void setBranchNumber(int number) { branchNumber_ = number; }

    // Appends the element; sense -1 when `sense` is exactly "reverse", +1 for anything else.
    void insert(DipoleIndex dipole, std::string_view sense = "forward");
    // Removes the first position holding the element; core::ValueError when it is not in the chain.
    void remove(DipoleIndex dipole);

    // The current sources of the chain with their senses, in walking order.
    [[nodiscard]] std::vector<std::pair<DipoleIndex, int>> currentSources() const;
    [[nodiscard]] bool hasCurrentSource() const;
    // Total e.m.f. of the voltage sources in the walking direction, referred to the output side of the
    // ratio chain (each source's s·Ephasor / P[k]); the plain sum s·Ephasor when no element has a ratio.
    [[nodiscard]] std::complex<double> Eeq() const;
    // The current that the first current source imposes at the branch input, in the walking direction:
    // s·Jphasor / conj(Tcum[k]), which is s·Jphasor when no element has a ratio. At the output end the
    // branch current is conj(ratio()) times it.
    [[nodiscard]] std::complex<double> Jeq() const;
    // True when a later current source imposes (referred to the input) a current that differs from Jeq by
    // more than 1e-9·(1 + |Jeq|).
    [[nodiscard]] bool currentSourcesConflict() const;
    [[nodiscard]] bool isSelfLoop() const;  // nodeIn is a number equal to nodeOut

    // Passive equivalents (ohm, H, F).
    [[nodiscard]] double Req() const;  // current sources left out
    [[nodiscard]] double Leq() const;
    [[nodiscard]] double Ceq() const;  // series combination of the non-zero capacitances; 0.0 when none
    [[nodiscard]] std::complex<double> Zeq() const;  // Z_OPEN when open
    [[nodiscard]] double Xeq() const { return Zeq().imag(); }
    // No far end, or an element other than a current source whose impedance is infinite.
    [[nodiscard]] bool isOpen() const;
    // Closed, without current source, and of impedance exactly 0.
    [[nodiscard]] bool isIdeal() const;

    // Ratio chain and stamp.
    [[nodiscard]] ChainRatios chain() const;
    [[nodiscard]] bool hasRatio() const;
    [[nodiscard]] std::complex<double> ratio() const;  // T; exactly 1+0j without ratio
    [[nodiscard]] std::complex<double> Zref() const;   // series impedance referred to the output side
    [[nodiscard]] std::complex<double> Yeq() const;    // 1 / Zref; 0 when infinite, INF + 0j when zero
    // (y, −y, −y, y) without ratio, (y/|T|², −y/conj T, −y/T, y) with one. The caller leaves out branches
    // that are open, hold a current source, are ideal or self-loops.
    [[nodiscard]] TwoPortStamp stamp() const;
    // The nodal matrix asks of every branch whether it is open, holds a current source or is ideal, and
    // then for its stamp: this answers the three tests in one pass over the elements, each impedance formed
    // once. None when any test holds; else the series sum (the one isIdeal and Zeq form) and whether an
    // element carries extra settings at all (without any, no element has a ratio).
    struct SeriesPass {
        std::complex<double> sum;
        bool mayHaveRatio = false;
    };
    [[nodiscard]] std::optional<SeriesPass> stampable() const;
    // stamp() of a branch that stampable() accepted, from what that pass found.
    [[nodiscard]] TwoPortStamp stamp(const SeriesPass& pass) const;

    // Branch current (A), entering at nodeIn, on the input side of the ratio chain.
    [[nodiscard]] std::complex<double> I() const { return I_; }
    void setCurrent(std::complex<double> current) { I_ = current; }
    // From the end potentials (V): 0 for an open branch (even with a current source in it: the open element
    // blocks the imposed current), Jeq with a current source, else (Vin/T − Vout + Eeq)·Yeq / conj(T).
    std::complex<double> computeCurrent(std::complex<double> Vin, std::complex<double> Vout);
    // Writes every element's I and U from the stored branch current. Vout is none for an open chain.
    void updateDipoles(std::complex<double> Vin, std::optional<std::complex<double>> Vout);
    // computeCurrent(Vin, Vout or Vin) then updateDipoles(Vin, Vout), with the same values bit for bit. A
    // short closed chain of plain elements (no current source, no extra settings, finite impedances), as
    // nearly every branch of a large network is, takes one pass that forms each impedance once.
    void writeCurrents(std::complex<double> Vin, std::optional<std::complex<double>> Vout);

private:
    // Elements are indices into the owner network: a branch that holds some needs one.
    void requireOwner() const;
    [[nodiscard]] const Dipole& element(std::size_t position) const;
    // The sum of the elements' impedances, for a branch already known not to be open.
    [[nodiscard]] std::complex<double> seriesSum() const;

    [[nodiscard]] bool spilled() const { return !spilledDipoles_.empty(); }

    // Nearly every branch holds one or two elements, and a load flow traces all its branches three times:
    // kept inline, those chains cost no heap allocation. A longer chain moves whole into the vectors, and
    // the inline part is then unused (inlineCount_ is 0).
    static constexpr std::size_t inlineCapacity = 2;
    std::array<DipoleIndex, inlineCapacity> inlineDipoles_{};
    std::array<int, inlineCapacity> inlineSenses_{};
    std::size_t inlineCount_ = 0;
    std::vector<DipoleIndex> spilledDipoles_;
    std::vector<int> spilledSenses_;
    std::optional<PortIndex> portIn_;
    std::optional<PortIndex> portOut_;
    Network* owner_ = nullptr;  // not owned; the network that traced the branch
    std::complex<double> I_{0.0, 0.0};
    std::optional<int> nodeIn_;
    std::optional<int> nodeOut_;
    int branchNumber_ = 0;
};

// A network's traced branches: one record per series chain, a few megabytes on a large network, so the
// list is held in huge-page blocks.
using BranchList = std::vector<Branch, core::LargeAllocator<Branch>>;

}  // namespace tarvolt::network
