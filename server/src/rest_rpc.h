// The remote procedures of the REST layer.
#pragma once

#include "context.h"

namespace palomir::server::rest {

void handleRpc(Context& ctx, const Caller& caller, const std::string& name,
               const httplib::Request& req, httplib::Response& res);

} // namespace palomir::server::rest
