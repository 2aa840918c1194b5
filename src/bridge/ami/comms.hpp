#pragma once
// Metering study, fifth stage: the daily collection of the load-profile records, DLMS/COSEM volume per meter,
// the chance that a meter's whole day arrives, hop count and frame latency, and the collection time per zone,
// over G3-PLC (meters relaying one another) or cellular (one direct link per meter).

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/request_tree.hpp"
#include "der/numpy_random.hpp"

namespace tarvolt::bridge {

struct ObisObject {
    std::string_view code;
    std::string_view label;
    int bytes;
};

// The objects captured at every metering step; the fourth label carries a true minus sign (U+2212).
inline constexpr ObisObject OBIS[] = {
    {"0.0.1.0.0.255", "horloge (date et heure de l'enregistrement)", 14},
    {"0.0.96.10.1.255", "mot d'état du compteur (statut)", 3},
    {"1.0.1.8.0.255", "index énergie active importée A+ (Wh)", 5},
    {"1.0.2.8.0.255", "index énergie active exportée A\u2212 (Wh)", 5},
    {"1.0.32.7.0.255", "tension instantanée phase L1 (V)", 3},
};
inline constexpr int DLMS_OVERHEAD = 60;  // bytes per frame
inline constexpr int FRAME_RECORDS = 16;  // records per frame

struct CommsSettings {
    double hop_m = 400.0;
    double radius = 600.0;
    double p_hop = 0.93;
    double retries = 3.0;  // a whole number of retransmissions
    double rate_kbps = 20.0;
    double cell_ok = 0.985;
};

// BridgeError "<tag> : …" for a hop reach or bit rate that is not positive, a negative radius or retry count,
// a probability outside [0, 1], or a value that is not finite.
[[nodiscard]] CommsSettings read_comms_settings(const core::XmlTree& root, std::string_view tech);

struct Comms {
    int rec_bytes = 0;
    int frames = 0;
    double bytes_day = 0.0;
    double air = 0.0;  // s of channel per meter and day
    std::vector<double> hops_all, ok_day, lat;
    std::vector<double> t_collect;  // s per zone
    std::vector<double> zone_ok_pct;  // 100 × mean ok_day of the zone
    double completeness = 0.0;  // %
    double mean_hops = 0.0;
    double mean_lat = 0.0;
};

// One U[0, 1) draw per customer for G3-PLC (after every fleet draw); none for cellular.
[[nodiscard]] Comms size_comms(const CommsSettings& s, std::string_view tech, int per_day,
                               const std::vector<int>& bus_of, std::size_t zones, der::NumpyRandom& rng);

}  // namespace tarvolt::bridge
