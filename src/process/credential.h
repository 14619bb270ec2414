// Credential resolution: turns the user and group texts of a SpawnConfig
// (names or decimal IDs) into the numeric IDs a child runs under.
//
// A credential carries no supplementary groups: when one is applied to a
// child, its supplementary group list is emptied first, then its group ID and
// its user ID are set. Resolution reads the system's user and group databases
// and holds no lock of its own.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace hux::process {

struct Credential {
  uint32_t Uid = 0;
  uint32_t Gid = 0;
};

// Sentinels, recognised with Is().
const Error& ErrNoCredentialSpecified();      // "no credential specified"
const Error& ErrInvalidUserSpecification();   // "invalid user specification"
const Error& ErrInvalidGroupSpecification();  // "invalid group specification"
const Error& ErrInvalidNumericID();           // "invalid numeric ID"
const Error& ErrNumericIDOutOfRange();        // "numeric ID out of range"

// Resolves user and group (each a name or a decimal ID; either may be empty).
//  - both empty: "resolve credential: no credential specified" (Spawn runs the
//    child without a switch);
//  - a user: its ID and, unless a group is given, its primary group; a numeric
//    user must exist in the user database;
//  - only a group: the daemon's real user ID and that group; a numeric group
//    need not exist.
// Failures read "resolve user %q: ..." or "resolve group %q: ...".
Result<Credential> ResolveCredential(std::string_view user, std::string_view group);

// A decimal ID in 0..4294967295 ("invalid numeric ID", "numeric ID out of
// range" otherwise).
Result<uint32_t> ParseID(std::string_view text);

}  // namespace hux::process
