#include "network/branch.hpp"

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include <fmt/format.h>

#include "core/domain.hpp"
#include "core/errors.hpp"
#include "core/number_text.hpp"
#include "network/dipole.hpp"
#include "network/network.hpp"

namespace tarvolt::network {

namespace {

using Complex = std::complex<double>;

constexpr Complex ONE{1.0, 0.0};
constexpr Complex ZERO{0.0, 0.0};

// A sense (or any real) times a complex value, formed as the complex product of (s, 0) and z so that the
// signs of zero parts are those of that product: −1·(5 + 0j) is −5 + 0j, not −5 − 0j.
Complex timesReal(double s, Complex z) { return {s * z.real() - 0.0 * z.imag(), s * z.imag() + 0.0 * z.real()}; }

// Walks a ratio chain whose element ratios ratioAt(k) gives: calls visit(k, Tcum[k]) for every element in
// order and returns T.
template <class RatioAt, class Visit>
Complex walkChain(std::size_t count, std::span<const int> senses, RatioAt&& ratioAt, Visit&& visit) {
    Complex cur = ONE;
    for (std::size_t k = 0; k < count; ++k) {
        const Complex t = ratioAt(k);
        if (t == ONE) {
            visit(k, cur);
        } else if (senses[k] > 0) {
            cur = cur * t;
            visit(k, cur);
        } else {
            visit(k, cur);
            cur = cur / t;
        }
    }
    return cur;
}

// Walks the ratio chain of a branch, each element's ratio looked up as it is met.
template <class Visit>
Complex walkRatios(const Network& network, std::span<const DipoleIndex> dipoles, std::span<const int> senses,
                   Visit&& visit) {
    return walkChain(
        dipoles.size(), senses, [&](std::size_t k) { return dipole_ratio(network.dipole(dipoles[k])); }, visit);
}

// |z| < 1e-12. The modulus is never below the larger part, so a part of at least 1e-12 settles it without
// the modulus (NaN parts fail both comparisons and still take it). Parts of at most 7e-13 give a modulus of
// at most 9.9e-13, below the bound even after its rounding: so is the exact zero current of every open
// branch, settled without the modulus too.
bool belowResidue(Complex z) {
    const double re = std::abs(z.real());
    const double im = std::abs(z.imag());
    if (re >= 1e-12 || im >= 1e-12) return false;
    if (re <= 7e-13 && im <= 7e-13) return true;
    return std::abs(z) < 1e-12;
}

}  // namespace

Complex dipole_ratio(const Dipole& dipole) {
    const core::OrderedMap& extra = dipole.extra();
    if (extra.empty()) return ONE;
    const core::Value* tap = extra.find("tapRatio");
    const core::Value* shift = extra.find("phaseShift");
    if (tap == nullptr && shift == nullptr) return ONE;
    const std::optional<double> a = tap != nullptr ? core::settingNumber(*tap) : std::optional<double>(1.0);
    if (!a) return ONE;
    const std::optional<double> phi = shift != nullptr ? core::settingNumber(*shift) : std::optional<double>(0.0);
    if (!phi) return ONE;
    // One unusable setting discards both: a ratio must be a positive finite magnitude at a known angle.
    if (!(*a > 0.0) || std::isinf(*a) || std::isnan(*phi)) return ONE;
    if (std::isinf(*phi)) {
        throw core::ValueError(
            fmt::format("déphasage infini sur le dipôle {} : {}", dipole.text(), core::numberText(*phi)));
    }
    const double radians = *phi * (std::numbers::pi / 180.0);
    const double c = std::cos(radians);
    const double s = std::sin(radians);
    return {*a * c - 0.0 * s, *a * s + 0.0 * c};
}

namespace {

// The ratio of every element of a chain, each looked up once: a look-up reads the element's settings and
// forms a cosine and a sine, and the stamp or the current of a ratio chain walks the chain several times.
// The look-ups go in chain order, so an infinite phase shift is reported for the element a walk would meet
// first. The network is only read when the chain holds elements.
class ElementRatios {
public:
    ElementRatios(const Network* network, std::span<const DipoleIndex> dipoles) : count_(dipoles.size()) {
        if (count_ > inline_.size()) spilled_.resize(count_);
        Complex* out = data();
        for (std::size_t k = 0; k < count_; ++k) {
            out[k] = dipole_ratio(network->dipole(dipoles[k]));
            if (out[k] != ONE) any_ = true;
        }
    }
    [[nodiscard]] bool any() const { return any_; }
    [[nodiscard]] Complex operator()(std::size_t k) const { return count_ > inline_.size() ? spilled_[k] : inline_[k]; }

private:
    Complex* data() { return count_ > inline_.size() ? spilled_.data() : inline_.data(); }
    std::size_t count_;
    bool any_ = false;
    std::array<Complex, 4> inline_{};
    std::vector<Complex> spilled_;
};

const auto noVisit = [](std::size_t, Complex) {};

// Zref of a closed chain with its ratios: each impedance referred to the output side, Z_k / |P_k|².
Complex referredImpedance(const Network& network, std::span<const DipoleIndex> dipoles, std::span<const int> senses,
                          const ElementRatios& ratios) {
    const Complex T = walkChain(dipoles.size(), senses, ratios, noVisit);
    Complex sum = ZERO;
    walkChain(dipoles.size(), senses, ratios, [&](std::size_t k, Complex tcum) {
        const double p = std::abs(T / tcum);
        sum += network.dipole(dipoles[k]).Z() / (p * p);
    });
    return sum;
}

// Eeq of a chain with its ratios: each source's s·Ephasor / P_k.
Complex referredEmf(const Network& network, std::span<const DipoleIndex> dipoles, std::span<const int> senses,
                    const ElementRatios& ratios) {
    Complex sum = ZERO;
    const Complex T = walkChain(dipoles.size(), senses, ratios, noVisit);
    walkChain(dipoles.size(), senses, ratios, [&](std::size_t k, Complex tcum) {
        const Dipole& d = network.dipole(dipoles[k]);
        if (d.isVoltageSource()) sum += timesReal(senses[k], d.Ephasor()) / (T / tcum);
    });
    return sum;
}

}  // namespace

Branch::Branch(Network& owner, std::initializer_list<DipoleIndex> dipoles) : owner_(&owner) {
    for (const DipoleIndex d : dipoles) insert(d);
}

namespace {

// Out of line and cold, so that the element reads of the hot passes stay small enough to inline.
[[noreturn]] void throwWithoutOwner() {
    throw core::ServerError("branche sans réseau : ses dipôles sont introuvables");
}

}  // namespace

void Branch::requireOwner() const {
    if (owner_ == nullptr && !dipoles().empty()) throwWithoutOwner();
}

const Dipole& Branch::element(std::size_t position) const {
    // A position names an element, so the branch holds some: only the owner is left to check.
    if (owner_ == nullptr) throwWithoutOwner();
    return owner_->dipole(dipoles()[position]);
}

void Branch::insert(DipoleIndex dipole, std::string_view sense) {
    const int s = sense == "reverse" ? -1 : 1;
    if (!spilled() && inlineCount_ < inlineCapacity) {
        inlineDipoles_[inlineCount_] = dipole;
        inlineSenses_[inlineCount_] = s;
        ++inlineCount_;
        return;
    }
    if (!spilled()) {
        spilledDipoles_.assign(inlineDipoles_.begin(), inlineDipoles_.begin() + inlineCount_);
        spilledSenses_.assign(inlineSenses_.begin(), inlineSenses_.begin() + inlineCount_);
        inlineCount_ = 0;
    }
    spilledDipoles_.push_back(dipole);
    spilledSenses_.push_back(s);
}

void Branch::remove(DipoleIndex dipole) {
    if (spilled()) {
        for (std::size_t k = 0; k < spilledDipoles_.size(); ++k) {
            if (spilledDipoles_[k] == dipole) {
                spilledDipoles_.erase(spilledDipoles_.begin() + static_cast<std::ptrdiff_t>(k));
                spilledSenses_.erase(spilledSenses_.begin() + static_cast<std::ptrdiff_t>(k));
                return;
            }
        }
    } else {
        for (std::size_t k = 0; k < inlineCount_; ++k) {
            if (inlineDipoles_[k] == dipole) {
                for (std::size_t j = k + 1; j < inlineCount_; ++j) {
                    inlineDipoles_[j - 1] = inlineDipoles_[j];
                    inlineSenses_[j - 1] = inlineSenses_[j];
                }
                --inlineCount_;
                return;
            }
        }
    }
    throw core::ValueError(fmt::format("le dipôle {} n'est pas dans la branche", static_cast<int>(dipole)));
}

// ---- sources ----

std::vector<std::pair<DipoleIndex, int>> Branch::currentSources() const {
    std::vector<std::pair<DipoleIndex, int>> sources;
    for (std::size_t k = 0; k < dipoles().size(); ++k) {
        if (element(k).isCurrentSource()) sources.emplace_back(dipoles()[k], senses()[k]);
    }
    return sources;
}

bool Branch::hasCurrentSource() const {
    for (std::size_t k = 0; k < dipoles().size(); ++k) {
        if (element(k).isCurrentSource()) return true;
    }
    return false;
}

Complex Branch::Eeq() const {
    Complex sum = ZERO;
    if (!hasRatio()) {
        for (std::size_t k = 0; k < dipoles().size(); ++k) {
            const Dipole& d = element(k);
            if (d.isVoltageSource()) sum += timesReal(senses()[k], d.Ephasor());
        }
        return sum;
    }
    // A source behind a transformer acts at the output side scaled by the ratio between it and the output.
    return referredEmf(*owner_, dipoles(), senses(), ElementRatios(owner_, dipoles()));
}

Complex Branch::Jeq() const {
    if (!hasRatio()) {
        for (std::size_t k = 0; k < dipoles().size(); ++k) {
            const Dipole& d = element(k);
            if (d.isCurrentSource()) return timesReal(senses()[k], d.Jphasor());
        }
        return ZERO;
    }
    // The source imposes its current on its own side of the ratios; the branch current is taken at the input.
    std::optional<Complex> first;
    walkRatios(*owner_, dipoles(), senses(), [&](std::size_t k, Complex tcum) {
        const Dipole& d = element(k);
        if (!first && d.isCurrentSource()) first = timesReal(senses()[k], d.Jphasor()) / std::conj(tcum);
    });
    return first.value_or(ZERO);
}

bool Branch::currentSourcesConflict() const {
    const Complex jeq = Jeq();
    const double bound = 1e-9 * (1.0 + std::abs(jeq));
    bool seenFirst = false;
    bool conflict = false;
    const bool ratios = hasRatio();
    const auto check = [&](std::size_t k, Complex tcum) {
        const Dipole& d = element(k);
        if (!d.isCurrentSource()) return;
        if (!seenFirst) {
            seenFirst = true;
            return;
        }
        Complex imposed = timesReal(senses()[k], d.Jphasor());
        if (ratios) imposed = imposed / std::conj(tcum);
        if (std::abs(imposed - jeq) > bound) conflict = true;
    };
    if (ratios) {
        walkRatios(*owner_, dipoles(), senses(), check);
    } else {
        for (std::size_t k = 0; k < dipoles().size() && !conflict; ++k) check(k, ONE);
    }
    return conflict;
}

bool Branch::isSelfLoop() const { return nodeIn_.has_value() && nodeIn_ == nodeOut_; }

// ---- passive equivalents ----

double Branch::Req() const {
    double sum = 0.0;
    for (std::size_t k = 0; k < dipoles().size(); ++k) {
        const Dipole& d = element(k);
        if (!d.isCurrentSource()) sum += d.R();
    }
    return sum;
}

double Branch::Leq() const {
    double sum = 0.0;
    for (std::size_t k = 0; k < dipoles().size(); ++k) sum += element(k).L();
    return sum;
}

double Branch::Ceq() const {
    double inverse = 0.0;
    bool any = false;
    for (std::size_t k = 0; k < dipoles().size(); ++k) {
        const double c = element(k).C();
        if (c != 0.0) {
            inverse += 1.0 / c;
            any = true;
        }
    }
    if (!any) return 0.0;
    if (inverse == 0.0) throw core::ServerError("division par zéro : capacités en série de somme inverse nulle");
    return 1.0 / inverse;
}

Complex Branch::seriesSum() const {
    Complex sum = ZERO;
    for (std::size_t k = 0; k < dipoles().size(); ++k) sum += element(k).Z();
    return sum;
}

Complex Branch::Zeq() const {
    // The open test and the sum in one pass: each element's impedance is formed once, in the same order
    // and with the same additions as the test followed by the sum.
    if (!portOut_) return Z_OPEN;
    Complex sum = ZERO;
    for (std::size_t k = 0; k < dipoles().size(); ++k) {
        const Dipole& d = element(k);
        const Complex z = d.Z();
        if (!d.isCurrentSource() && is_inf(z)) return Z_OPEN;
        sum += z;
    }
    return sum;
}

bool Branch::isOpen() const {
    if (!portOut_) return true;
    for (std::size_t k = 0; k < dipoles().size(); ++k) {
        const Dipole& d = element(k);
        // A current source reports an infinite impedance but drives its current: it never opens the chain.
        if (!d.isCurrentSource() && is_inf(d.Z())) return true;
    }
    return false;
}

bool Branch::isIdeal() const {
    // The load-flow check asks every branch: the chain is read once, its elements straight from the owner
    // (whose absence element() would report at the first one).
    const std::span<const DipoleIndex> chain = dipoles();
    if (!chain.empty() && owner_ == nullptr) throwWithoutOwner();
    for (const DipoleIndex d : chain) {
        if (owner_->dipole(d).isCurrentSource()) return false;
    }
    // No element is a current source here, so any infinite impedance opens the branch; the sum is formed
    // in the pass that looks for one.
    if (!portOut_) return false;
    Complex sum = ZERO;
    for (const DipoleIndex d : chain) {
        const Complex z = owner_->dipole(d).Z();
        if (is_inf(z)) return false;
        sum += z;
    }
    return sum == ZERO;
}

// ---- ratio chain and stamp ----

ChainRatios Branch::chain() const {
    ChainRatios result;
    result.Tcum.reserve(dipoles().size());
    requireOwner();
    result.T = walkRatios(*owner_, dipoles(), senses(), [&](std::size_t, Complex tcum) { result.Tcum.push_back(tcum); });
    result.P.reserve(dipoles().size());
    for (const Complex tcum : result.Tcum) result.P.push_back(result.T / tcum);
    return result;
}

bool Branch::hasRatio() const {
    for (std::size_t k = 0; k < dipoles().size(); ++k) {
        // Without extra settings the ratio is one: the look-up is only needed where there are some.
        const Dipole& d = element(k);
        if (!d.extra().empty() && dipole_ratio(d) != ONE) return true;
    }
    return false;
}

Complex Branch::ratio() const {
    if (!hasRatio()) return ONE;
    return walkRatios(*owner_, dipoles(), senses(), [](std::size_t, Complex) {});
}

Complex Branch::Zref() const {
    if (!hasRatio()) return Zeq();
    if (isOpen()) return Z_OPEN;
    return referredImpedance(*owner_, dipoles(), senses(), ElementRatios(owner_, dipoles()));
}

namespace {

Complex admittanceOf(Complex z) {
    if (is_inf(z)) return ZERO;
    if (z == ZERO) return {INF, 0.0};
    return 1.0 / z;
}

}  // namespace

Complex Branch::Yeq() const { return admittanceOf(Zref()); }

std::optional<Branch::SeriesPass> Branch::stampable() const {
    // isOpen: no far end, or an infinite impedance other than a current source's. hasCurrentSource and
    // isIdeal skip the branch as well; the sum is isIdeal's (no current source, no infinite term).
    if (!portOut_) return std::nullopt;
    SeriesPass pass{ZERO, false};
    bool currentSource = false;
    for (std::size_t k = 0; k < dipoles().size(); ++k) {
        const Dipole& d = element(k);
        if (!d.extra().empty()) pass.mayHaveRatio = true;
        if (d.isCurrentSource()) {
            currentSource = true;
            continue;
        }
        const Complex z = d.Z();
        if (is_inf(z)) return std::nullopt;
        pass.sum += z;
    }
    if (currentSource || pass.sum == ZERO) return std::nullopt;
    return pass;
}

TwoPortStamp Branch::stamp(const SeriesPass& pass) const {
    if (pass.mayHaveRatio) {
        requireOwner();
        const ElementRatios ratios(owner_, dipoles());
        if (ratios.any()) {
            // stamp() with each ratio looked up once. The pass found the branch closed, so Zref is the
            // referred sum (isOpen cannot hold, nor can its impedances fail to form).
            const Complex y = admittanceOf(referredImpedance(*owner_, dipoles(), senses(), ratios));
            const Complex T = walkChain(dipoles().size(), senses(), ratios, noVisit);
            const double magnitude = std::abs(T);
            return {y / (magnitude * magnitude), -y / std::conj(T), -y / T, y};
        }
    }
    // Without ratio Zref is Zeq, the sum of the pass.
    const Complex y = admittanceOf(pass.sum);
    return {y, -y, -y, y};
}

TwoPortStamp Branch::stamp() const {
    const Complex y = Yeq();
    if (!hasRatio()) return {y, -y, -y, y};
    const Complex T = ratio();
    const double magnitude = std::abs(T);
    return {y / (magnitude * magnitude), -y / std::conj(T), -y / T, y};
}

// ---- current and its sharing ----

Complex Branch::computeCurrent(Complex Vin, Complex Vout) {
    // Nearly every branch holds neither a current source nor a ratio: one pass over its impedances then
    // gives the open test and Zeq (the same sum, in the same order), and the current the expression below.
    // Any other branch leaves the pass and takes the general tests from the start.
    if (portOut_) {
        bool plain = true;
        Complex sum = ZERO;
        for (std::size_t k = 0; k < dipoles().size(); ++k) {
            const Dipole& d = element(k);
            if (d.isCurrentSource() || !d.extra().empty()) {
                plain = false;
                break;
            }
            const Complex z = d.Z();
            if (is_inf(z)) {
                I_ = ZERO;
                return I_;
            }
            sum += z;
        }
        if (plain) {
            Complex emf = ZERO;
            for (std::size_t k = 0; k < dipoles().size(); ++k) {
                const Dipole& d = element(k);
                if (d.isVoltageSource()) emf += timesReal(senses()[k], d.Ephasor());
            }
            I_ = (Vin - Vout + emf) * admittanceOf(sum);
            return I_;
        }
    }
    if (isOpen()) {
        // An open element blocks the branch whatever drives it, an imposed current included.
        I_ = ZERO;
    } else if (hasCurrentSource()) {
        I_ = Jeq();
    } else {
        // The chain is closed and holds no current source: each ratio is looked up once for T, Eeq and Zref.
        const ElementRatios ratios(owner_, dipoles());
        if (!ratios.any()) {
            I_ = (Vin - Vout + Eeq()) * Yeq();
        } else {
            const Complex T = walkChain(dipoles().size(), senses(), ratios, noVisit);
            const Complex eeq = referredEmf(*owner_, dipoles(), senses(), ratios);
            const Complex yeq = admittanceOf(referredImpedance(*owner_, dipoles(), senses(), ratios));
            I_ = (Vin / T - Vout + eeq) * yeq / std::conj(T);
        }
    }
    return I_;
}

namespace {

// updateDipoles from the branch current ib, the chain's element ratios and its ratio T (ONE without ratios).
void shareCurrent(Network& owner, std::span<const DipoleIndex> dipoles, std::span<const int> senses, Complex ib,
                  const ElementRatios& elementRatios, Complex T, Complex Vin, std::optional<Complex> Vout) {
    const bool ratios = elementRatios.any();

    // Voltage balance along the chain in the output frame: Vin/T − Vout = Σ s·U_k / P_k, which without
    // ratios is the plain Vin − Vout = Σ s·U_k. An element whose voltage its own impedance cannot give (a
    // current source, an open element) takes what the balance leaves when it is the only one.
    Complex known = ZERO;
    std::size_t undetermined = 0;
    std::size_t single = 0;
    Complex singleP = ONE;
    const auto share = [&](std::size_t k, Complex tcum) {
        Dipole& d = owner.dipole(dipoles[k]);
        const int s = senses[k];
        d.setI(ratios ? timesReal(s, std::conj(tcum)) * ib : timesReal(s, ib));
        const Complex p = ratios ? T / tcum : ONE;
        const Complex z = d.Z();
        if (d.isCurrentSource() || is_inf(z)) {
            if (undetermined == 0) {
                single = k;
                singleP = p;
            }
            ++undetermined;
            return;
        }
        const Complex u = d.isVoltageSource() ? -d.Ephasor() + z * d.I() : z * d.I();
        d.setU(u);
        known += ratios ? timesReal(s, u) / p : timesReal(s, u);
    };
    if (ratios) {
        walkChain(dipoles.size(), senses, elementRatios, share);
    } else {
        for (std::size_t k = 0; k < dipoles.size(); ++k) share(k, ONE);
    }

    if (undetermined == 1 && Vout) {
        Dipole& d = owner.dipole(dipoles[single]);
        const int s = senses[single];
        d.setU(ratios ? timesReal(s, singleP * (Vin / T - *Vout - known)) : timesReal(s, (Vin - *Vout) - known));
    } else if (undetermined > 0) {
        for (std::size_t k = 0; k < dipoles.size(); ++k) {
            Dipole& d = owner.dipole(dipoles[k]);
            if (d.isCurrentSource() || is_inf(d.Z())) d.setU(ZERO);
        }
    }

    // Rounding residue below 1e-12 V or A reads as an exact zero.
    for (std::size_t k = 0; k < dipoles.size(); ++k) {
        Dipole& d = owner.dipole(dipoles[k]);
        if (belowResidue(d.U())) d.setU(ZERO);
        if (belowResidue(d.I())) d.setI(ZERO);
    }
}

// The current of a closed chain without current source whose elements carry ratios, as computeCurrent
// forms it, then its sharing, which reuses the ratios rather than looking each one up again (with the same
// values); false, with nothing written, when no element has a ratio. Kept out of line: the few ratio
// chains would otherwise weigh on the plain chains' pass.
[[gnu::noinline]] bool writeThroughRatios(Network& owner, std::span<const DipoleIndex> chain,
                                          std::span<const int> senses, Complex Vin, Complex Vout, Complex& current) {
    const ElementRatios ratios(&owner, chain);
    if (!ratios.any()) return false;
    const Complex T = walkChain(chain.size(), senses, ratios, noVisit);
    const Complex eeq = referredEmf(owner, chain, senses, ratios);
    const Complex yeq = admittanceOf(referredImpedance(owner, chain, senses, ratios));
    current = (Vin / T - Vout + eeq) * yeq / std::conj(T);
    shareCurrent(owner, chain, senses, current, ratios, T, Vin, Vout);
    return true;
}

}  // namespace

void Branch::writeCurrents(Complex Vin, std::optional<Complex> Vout) {
    constexpr std::size_t shortChain = 4;
    const std::size_t count = dipoles().size();
    if (portOut_ && Vout && count <= shortChain) {
        // The chain read once: the elements' currents and voltages written below are not the branch's own.
        const std::span<const DipoleIndex> chain = dipoles();
        const std::span<const int> senseOf = senses();
        if (count > 0 && owner_ == nullptr) throwWithoutOwner();
        std::array<Complex, shortChain> z{};
        Complex sum = ZERO;
        bool plain = true;
        bool open = false;
        for (std::size_t k = 0; k < count && plain; ++k) {
            const Dipole& d = owner_->dipole(chain[k]);
            plain = !d.isCurrentSource() && d.extra().empty();
            if (!plain) break;
            z[k] = d.Z();
            open = open || is_inf(z[k]);
            sum += z[k];
        }
        if (plain) {
            // computeCurrent's plain pass: an open element blocks the chain, else the e.m.f.s drive it.
            if (open) {
                I_ = ZERO;
            } else {
                Complex emf = ZERO;
                for (std::size_t k = 0; k < count; ++k) {
                    const Dipole& d = owner_->dipole(chain[k]);
                    if (d.isVoltageSource()) emf += timesReal(senseOf[k], d.Ephasor());
                }
                I_ = (Vin - *Vout + emf) * admittanceOf(sum);
            }
            // updateDipoles without ratios, each impedance as formed above.
            Complex known = ZERO;
            std::size_t undetermined = 0;
            std::size_t single = 0;
            for (std::size_t k = 0; k < count; ++k) {
                Dipole& d = owner_->dipole(chain[k]);
                const int sense = senseOf[k];
                d.setI(timesReal(sense, I_));
                if (is_inf(z[k])) {
                    if (undetermined == 0) single = k;
                    ++undetermined;
                    continue;
                }
                const Complex u = d.isVoltageSource() ? -d.Ephasor() + z[k] * d.I() : z[k] * d.I();
                d.setU(u);
                known += timesReal(sense, u);
            }
            if (undetermined == 1) {
                owner_->dipole(chain[single]).setU(timesReal(senseOf[single], (Vin - *Vout) - known));
            } else if (undetermined > 0) {
                for (std::size_t k = 0; k < count; ++k) {
                    if (is_inf(z[k])) owner_->dipole(chain[k]).setU(ZERO);
                }
            }
            for (std::size_t k = 0; k < count; ++k) {
                Dipole& d = owner_->dipole(chain[k]);
                if (belowResidue(d.U())) d.setU(ZERO);
                if (belowResidue(d.I())) d.setI(ZERO);
            }
            return;
        }
        // computeCurrent's tests after its plain pass, which ends as this one did when no element before
        // its stop is open.
        if (!open && !isOpen() && !hasCurrentSource() && writeThroughRatios(*owner_, chain, senseOf, Vin, *Vout, I_)) {
            return;
        }
    }
    (void)computeCurrent(Vin, Vout.value_or(Vin));
    updateDipoles(Vin, Vout);
}

void Branch::updateDipoles(Complex Vin, std::optional<Complex> Vout) {
    const Complex ib = I_;
    requireOwner();
    const ElementRatios elementRatios(owner_, dipoles());
    const Complex T = elementRatios.any() ? walkChain(dipoles().size(), senses(), elementRatios, noVisit) : ONE;
    shareCurrent(*owner_, dipoles(), senses(), ib, elementRatios, T, Vin, Vout);
}

}  // namespace tarvolt::network
