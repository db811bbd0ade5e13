#pragma once

#include "context.h"

namespace palomir::server {

enum class TokenState { Absent, Valid, Expired, Invalid };

// Reads the Bearer token of a request; a token whose session has ended counts as expired so
// that the client's refresh learns the session is gone.
TokenState readBearer(Context& ctx, const httplib::Request& req, Caller& caller);

// Checks the apikey header; answers the error itself when it is missing or wrong.
bool checkApiKey(Context& ctx, const httplib::Request& req, httplib::Response& res);

void registerAuth(httplib::Server& server, Context& ctx);
void registerRest(httplib::Server& server, Context& ctx);
void registerFunctions(httplib::Server& server, Context& ctx);
// GET /health/live (the process answers) and /health/ready (its store answers).
void registerHealth(httplib::Server& server, Context& ctx);

// Parses a JSON request body; answers the error itself and gives nullopt when it cannot.
std::optional<json> parseBody(const httplib::Request& req, httplib::Response& res,
                              bool emptyIsObject);

} // namespace palomir::server
