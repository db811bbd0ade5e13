#pragma once

#include "platform/backend/backend_client.h"
#include "server_fixture.h"

#include <memory>

namespace palomir::test {

// A backend client for a test server, its session kept in memory.
inline backend::BackendClient::Settings settingsFor(const ServerProcess& server) {
    return {QUrl(QString::fromStdString(server.baseUrl())), kTestKey};
}

inline std::unique_ptr<backend::BackendClient> clientFor(const ServerProcess& server) {
    return std::make_unique<backend::BackendClient>(settingsFor(server),
                                                    std::make_shared<MemoryStore>());
}

} // namespace palomir::test
