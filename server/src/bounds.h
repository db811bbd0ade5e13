#pragma once

#include <chrono>
#include <cstddef>

namespace palomir::server {

// Bounds on what the outside may make the server do; each has a command-line option.
struct Limits {
    long long requestTimeoutSeconds = 20;        // to receive one whole request, head and body
    size_t maxHeaderCount = 100;                 // header lines of one request
    size_t maxHeaderBytes = 64 * 1024;           // request line and headers together
    long long statementTimeoutMs = 5000;         // one request's SQL statements together
    size_t maxWriteRows = 1000;                  // rows one write request may insert
    size_t maxFavoritesPerAccount = 5000;        // rows of my_list per account
    size_t maxHistoryPerAccount = 20000;         // rows of watch_history per account
    size_t maxProfilesPerAccount = 10;           // rows of profiles per account
    size_t requestsPerAccount = 200;             // content requests (pedido) per account per day
    size_t maxProviderAnswerBytes = 64ull << 20; // a provider's login, categories or series answer
    size_t maxListBytes = 512ull << 20;   // one list (movies, series or channels) of a provider
    long long providerAnswerSeconds = 60; // to receive a provider's login, categories or series
    long long providerListSeconds = 600;  // to receive one list of a provider
    size_t maxSeriesEpisodes = 10000;     // episodes kept of one series answer
    size_t importThreads = 4;             // lists imported at once
    size_t signUpsPerAddress = 30;        // per hour
    size_t connectsPerAccount = 10;       // per 10 minutes
    size_t connectsPerAddress = 30;       // per 10 minutes
    long long sessionIdleDays = 60;       // a session not refreshed for this long ends
    unsigned long long maxGuideBytes = 2ull << 30; // a programme guide, uncompressed; cut past it
    long long maxGuideSeconds = 600;               // to read a whole guide; cut past it

    std::chrono::milliseconds statementBudget() const {
        return std::chrono::milliseconds(statementTimeoutMs);
    }
};

} // namespace palomir::server
