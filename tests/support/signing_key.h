#pragma once

#include "platform/update_signature.h"

#include <QString>

#include <sodium.h>

#include <stdexcept>
#include <string>

namespace palomir::test {

// An Ed25519 key pair made for one test run, standing in for the update publisher's key.
class SigningKey {
public:
    SigningKey() {
        if (sodium_init() < 0)
            throw std::runtime_error("libsodium cannot start");
        crypto_sign_keypair(m_public, m_secret);
    }

    std::string publicHex() const {
        std::string out(sizeof m_public * 2 + 1, '\0');
        sodium_bin2hex(out.data(), out.size(), m_public, sizeof m_public);
        out.pop_back();
        return out;
    }
    // The raw 64-byte detached signature of `body`.
    std::string sign(const std::string& body) const {
        std::string signature(crypto_sign_BYTES, '\0');
        crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                             m_secret);
        return signature;
    }
    // Makes this the key the program accepts updates from.
    void trust() const { update_signature::trustForTesting(QString::fromStdString(publicHex())); }

private:
    unsigned char m_public[crypto_sign_PUBLICKEYBYTES];
    unsigned char m_secret[crypto_sign_SECRETKEYBYTES];
};

} // namespace palomir::test
