/*
 * Checks the loaded libmpv against the headers and sets the numeric locale, once per process.
 */
#include "platform/media/media_engine.h"

#include <mpv/client.h>

#include <QLoggingCategory>

#include <clocale>
#include <stdexcept>

Q_LOGGING_CATEGORY(lcMedia, "palomir.media")

namespace palomir {

namespace {
bool g_initialized = false;
}

void MediaEngine::initialize() {
    if (g_initialized)
        return;
    unsigned long version = mpv_client_api_version();
    if (MPV_CLIENT_API_VERSION > version)
        throw std::runtime_error("libmpv is older than the one this program was built with");
    // libmpv refuses to create players under any other numeric locale.
    std::setlocale(LC_NUMERIC, "C");
    qCDebug(lcMedia) << "libmpv client API" << (version >> 16) << "." << (version & 0xffff);
    // Set only after the version check has passed, so a call that threw leaves it false and the
    // next one checks again.
    g_initialized = true;
}

bool MediaEngine::isInitialized() {
    return g_initialized;
}

} // namespace palomir
