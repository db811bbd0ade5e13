// The programme guide's procedures on the caller's own list: what is on its channels now and
// next, the programmes of a time window, the address of a past programme in a channel's archive,
// and the owner's correction of a shifted guide. Failures are thrown as RestError.
#pragma once

#include "context.h"

namespace palomir::server::rest {

class Visibility;

// guide_now_next(catalog_ids)
json guideNowNext(Context& ctx, Connection& conn, Visibility& vis, const json& body);
// guide_grid(catalog_ids, from, to)
json guideGrid(Context& ctx, Connection& conn, Visibility& vis, const json& body);
// guide_programme_url(catalog_id, start)
json guideProgrammeUrl(Context& ctx, Connection& conn, Visibility& vis, const json& body);
// guide_correction(minutes)
json guideCorrection(Context& ctx, Connection& conn, Visibility& vis, const json& body);

} // namespace palomir::server::rest
