// Freshness of signed content: the device keeps, per signed file and key, the highest serial it
// accepted (and the SHA-256 of those bytes), and refuses an older file ("rollback"), the same
// serial with other bytes, and a file past its "expires". The record lives in the data folder (the
// folder of the kept script package) as ".content-serials.json", written atomically before what
// the file guards is installed. Used only under a content key. Main thread only.
#pragma once

#include <string>

#include "update/ContentFormat.h"

namespace content_freshness {

// Checks `body`, the signed file at `url` verified with `key` (raw), whose freshness members are
// `fresh`, against the record and the device's clock. True when the device may use it; the
// record then holds its serial. False with `why` set to the reason ("rollback: ...", "expired
// ...", ...), to follow "URL: " in the caller's line; the record is left as it was.
bool Accept(const std::string& url, const std::string& key, const std::string& body,
            const content_format::Freshness& fresh, std::string* why);

// The catalogue the script descriptor accepted at this start binds ("" when none): its
// "catalogue_sha256". Set by the script step, read by the resource step. `previous`: when this
// device is outside the descriptor's staged rollout, the "catalogue_sha256" of the previous
// release it takes, which the previous catalogue the catalogue carries must match ("" for none).
void SetBoundCatalogue(const std::string& sha256, const std::string& previous = "");
const std::string& BoundCatalogue();
const std::string& BoundPrevious();

// The record's path for the current update settings.
std::string RecordPath();

}  // namespace content_freshness
