/*
 * Keeps a plain pointer to the client without owning it; shared() throws while that pointer is
 * null.
 */
#include "platform/backend/shared.h"

#include <stdexcept>

namespace palomir::backend {

namespace {
BackendClient* g_client = nullptr;
}

BackendClient& shared() {
    if (!g_client)
        throw std::logic_error("the backend client is used before start-up created it");
    return *g_client;
}

void setShared(BackendClient* client) {
    g_client = client;
}

} // namespace palomir::backend
