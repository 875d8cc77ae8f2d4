#pragma once
// The learned writing preferences in the key/value table, key "profile".
#include <sqlite3.h>

#include "core/base/result.hpp"
#include "core/profile/profile.hpp"

namespace kiv {

// Reads the stored profile. Never fails: no row, a database error or a text
// that does not read as a profile all give the default profile.
Profile load_profile(sqlite3* db);

// As load_profile, but a database error is answered instead of the default
// profile, for callers that write the profile back: only a missing row or an
// unreadable text gives the default.
Result<Profile> load_profile_checked(sqlite3* db);

// Writes the profile's JSON text under "profile" (creating or replacing the
// row); the engine's message on failure. Runs inside the caller's
// transaction when there is one.
Status store_profile(sqlite3* db, const Profile& profile);

}  // namespace kiv
