#pragma once

namespace palomir {

// Prepares libmpv for the process; players can be created afterwards. Later calls do nothing.
class MediaEngine {
public:
    // Throws std::runtime_error when the library is unusable.
    static void initialize();
    static bool isInitialized();
};

} // namespace palomir
