#pragma once

namespace palomir::backend {

class BackendClient;

// The process's one backend client, set once at start-up; services reach it through here.
BackendClient& shared();
void setShared(BackendClient* client);

} // namespace palomir::backend
