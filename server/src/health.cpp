#include "api.h"
#include "db.h"

#include <iostream>

namespace palomir::server {

// For load balancers and orchestrators: no key, no rate limit, nothing but the store touched.
// Ready implies migrated, since the server listens only once its schema is current.
void registerHealth(httplib::Server& server, Context& ctx) {
    server.Get("/health/live", [](const httplib::Request&, httplib::Response& res) {
        sendJson(res, 200, {{"status", "ok"}});
    });
    server.Get("/health/ready", [&ctx](const httplib::Request&, httplib::Response& res) {
        try {
            // A store slower than this is as good as down to a balancer.
            StatementDeadline deadline(std::chrono::seconds(1));
            auto conn = ctx.db.acquire();
            Statement st(*conn, "SELECT 1");
            if (st.step() && st.integer(0) == 1)
                return sendJson(res, 200, {{"status", "ok"}});
        } catch (const std::exception& e) {
            std::cerr << "readiness check: " << e.what() << "\n";
        }
        sendJson(res, 503, {{"status", "unavailable"}});
    });
}

} // namespace palomir::server
