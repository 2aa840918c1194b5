#pragma once
// The two roots of every failure the system reports, and the typed failures that callers catch by type.
// A ValueError means the request itself is malformed ("requête invalide : ..."); anything else is a
// ServerError ("erreur serveur : ..."), except a BridgeError, whose message is answered as it stands.

#include <stdexcept>
#include <string>

namespace tarvolt::core {

class ValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A DER study refused the request; its message is written to the client unchanged.
class BridgeError : public ValueError {
public:
    using ValueError::ValueError;
};

// A position past the end of a list, such as an empty complex pair [].
class IndexError : public ValueError {
public:
    using ValueError::ValueError;
};

// A setting that a record does not take, a missing required setting, or a value of the wrong kind.
class TypeError : public ValueError {
public:
    using ValueError::ValueError;
};

// A value of the wrong structure where a map is needed (a list given for a record).
class AttributeError : public ValueError {
public:
    using ValueError::ValueError;
};

class ShortCircuitError : public ServerError {
public:
    using ServerError::ServerError;
};

class LoadFlowError : public ServerError {
public:
    using ServerError::ServerError;
};

class InfeasibleError : public ServerError {
public:
    using ServerError::ServerError;
};

class CalcError : public ServerError {
public:
    using ServerError::ServerError;
};

// A lookup by name or key that found nothing (a phase letter, a bus, a device); the text is the key's quoted
// form ('N9'), so that a caller can name what was missing.
class KeyError : public ServerError {
public:
    using ServerError::ServerError;
};

// A run-time failure of a dynamic simulation (divergence, a singular network, an impossible initialisation).
class SimulationError : public ServerError {
public:
    using ServerError::ServerError;
};

// A number too large for its target (an infinite identifier): not a malformed request, a server error.
class OverflowError : public ServerError {
public:
    using ServerError::ServerError;
};

}  // namespace tarvolt::core
