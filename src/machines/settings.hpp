#pragma once
// machines/: induction machines and doubly-fed induction generators in the load flow. Uses core, network,
// loadflow and circuits; third party Eigen.
//
// How the machine models read their settings from an element's extra dictionary, name themselves in
// messages and leave their result tags. Both machine modules share these rules; only their fall-backs differ.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/domain.hpp"

namespace tarvolt::core {
class OrderedMap;
class Value;
}  // namespace tarvolt::core
namespace tarvolt::network {
class Dipole;
}

namespace tarvolt::machines {

// An entry of a machine module's table of defaults.
struct SettingDefault {
    std::string_view key;
    double value;
};

// The table's value for `key`; 0.0 for a key without a default.
[[nodiscard]] double default_of(std::span<const SettingDefault> table, std::string_view key);

// A machine's number setting as its constructor takes it: the value under `key` read as core::settingNumber reads
// it, `fallback` when it is absent or left empty. The refusals are core::ValueError, the machine named `who`
// ("machine asynchrone M7", "DFIG DFIG7"): "<who> : réglage <key> : nombre attendu, reçu 'x'" for a word, a
// list or a complex number, whose default would be taken without a word; with a domain, "<who> : réglage <key>
// non fini (inf)" for a value that is not finite and "<who> : réglage <key> : valeur -1.0 refusée : …" for one
// outside the domain. Without one, the value goes to a check of the caller's own. The infinities `kept`, each
// standing for no limit (+inf above, −inf below) or for one more value of 0 or less, pass beside the domain.
[[nodiscard]] double checked_setting(const core::OrderedMap& ex, std::string_view key, double fallback,
                                     std::string_view who, std::optional<core::Domain> domain,
                                     core::Infinity kept = core::Infinity::None);


// True when the element's extra entry `derType`, as lower-cased text, is `word`.
[[nodiscard]] bool der_type_is(const network::Dipole& d, std::string_view word);

// The element's name when it has one, else the prefix followed by its identifier (M7, DFIG7).
[[nodiscard]] std::string machine_name(const network::Dipole& d, std::string_view prefix);

// Adds the tags to the element's result tags: entries of other writers stay, a key written again keeps its
// place and takes the new value.
void merge_tags(network::Dipole& d, const core::OrderedMap& tags);

}  // namespace tarvolt::machines
