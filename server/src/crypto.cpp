/*
 * Wraps libsodium and OpenSSL for the server's random values, encodings, password hashes, signed
 * tokens and encrypted stored values. init must run before the rest, as libsodium requires. Tokens
 * and sealed values both travel as unpadded URL-safe base64, written and read by the same pair of
 * functions. Hashing and sealing throw when the library fails, while decoding and opening answer
 * with no value on bad input.
 */
#include "crypto.h"

#include "json_input.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <semaphore>
#include <stdexcept>
#include <thread>

namespace palomir::server::crypto {

void init() {
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium could not be initialised");
}

std::string randomBytes(size_t n) {
    std::string out(n, '\0');
    randombytes_buf(out.data(), n);
    return out;
}

std::string uuidV4() {
    auto b = randomBytes(16);
    // The version and variant of a UUID overwrite six random bits: 0xFF becomes 0x4F in byte 6 and
    // 0xBF in byte 8, so the third group starts with 4 and the fourth with 8, 9, a or b.
    b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
    auto h = toHex(b);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20);
}

std::string numericCode(int digits) {
    std::string out;
    for (int i = 0; i < digits; ++i)
        out.push_back(static_cast<char>('0' + randombytes_uniform(10)));
    return out;
}

std::string randomAlnum(size_t n) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    // randombytes_uniform gives each character the same chance; a random byte modulo 62 would
    // favour the first 8, as 256 is 4 times 62 plus 8.
    for (size_t i = 0; i < n; ++i)
        out.push_back(alphabet[randombytes_uniform(alphabet.size())]);
    return out;
}

std::string base64UrlEncode(std::string_view data) {
    std::string out(
        sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()),
                      data.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

std::optional<std::string> base64UrlDecode(std::string_view text) {
    std::string out(text.size(), '\0');
    size_t len = 0;
    // No characters are ignored and no end pointer is given, so one stray character or a padding
    // sign fails the whole text. Empty text gives an empty string, not nullopt.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    // Padding and line breaks are dropped, so padded and unpadded text decode alike: YQ== becomes
    // YQ and gives a.
    for (char c : text)
        if (c != '=' && c != ' ' && c != '\t' && c != '\r' && c != '\n')
            clean.push_back(c);
    std::string out(clean.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), clean.data(),
                          clean.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

std::string toHex(std::string_view data) {
    std::string out(data.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()),
                   data.size());
    out.pop_back();
    return out;
}

std::string sha256Hex(std::string_view data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    return toHex(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

bool equalConstantTime(std::string_view a, std::string_view b) {
    // sodium_memcmp needs equal lengths. Returning early reveals that the lengths differ, but not
    // where the contents do.
    if (a.size() != b.size())
        return false;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

// Each hash takes 64 MiB for a moment: as many at once as there are cores, the rest wait.
class HashSlot {
public:
    HashSlot() { slots().acquire(); }
    ~HashSlot() { slots().release(); }

private:
    static std::counting_semaphore<>& slots() {
        // One semaphore for the process, made on first use. hardware_concurrency may answer 0, and
        // a semaphore of 0 would leave the first hash waiting forever.
        static std::counting_semaphore<> s(
            static_cast<std::ptrdiff_t>(std::max(1u, std::thread::hardware_concurrency())));
        return s;
    }
};

} // namespace

std::string hashPassword(std::string_view password) {
    HashSlot slot;
    // The result carries its salt and cost settings, so verifyPassword needs nothing but this
    // string and the password, and hashes made before a change of the limits still verify.
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(
            out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("out of memory while hashing a password");
    return out;
}

bool verifyPassword(const std::string& hash, std::string_view password) {
    HashSlot slot;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

namespace {

std::string hmacSha256(std::string_view key, std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
    return std::string(reinterpret_cast<char*>(md), len);
}

} // namespace

std::string signJwt(const nlohmann::json& claims, std::string_view secret) {
    static const std::string header = base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");
    std::string input = header + "." + base64UrlEncode(claims.dump());
    // The signature covers the encoded text, not the JSON, so verifyJwt can check the bytes as
    // received without writing the claims again.
    return input + "." + base64UrlEncode(hmacSha256(secret, input));
}

JwtResult verifyJwt(std::string_view token, std::string_view secret, long long now) {
    JwtResult r;
    auto d1 = token.find('.');
    // A missing first dot carries npos on to d2, so one test refuses too few dots and the other
    // refuses a third dot.
    auto d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
    if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos)
        return r;
    auto header = base64UrlDecode(token.substr(0, d1));
    auto payload = base64UrlDecode(token.substr(d1 + 1, d2 - d1 - 1));
    auto signature = base64UrlDecode(token.substr(d2 + 1));
    if (!header || !payload || !signature)
        return r;
    // Compared as JSON values: an "alg" of another type is a wrong token, not a failure.
    auto h = parseOutside(*header);
    // The algorithm is fixed here rather than taken from the token, so a header naming none or
    // another one is refused before the signature is compared.
    if (!h.is_object() || h.value("alg", nlohmann::json()) != "HS256")
        return r;
    if (!equalConstantTime(*signature, hmacSha256(secret, token.substr(0, d2))))
        return r;
    auto claims = parseOutside(*payload);
    if (!claims.is_object() || !claims.contains("exp") || !claims["exp"].is_number() ||
        !claims.contains("sub") || !claims["sub"].is_string())
        return r;
    r.claims = std::move(claims);
    // An expired token keeps its claims. exp equal to now is already expired: 1000 is valid at 999
    // and not at 1000.
    r.status = r.claims["exp"].get<double>() <= static_cast<double>(now) ? JwtStatus::Expired
                                                                         : JwtStatus::Valid;
    return r;
}

std::string seal(std::string_view plain, std::string_view key, std::string_view owner) {
    if (key.size() != 32)
        throw std::runtime_error("the at-rest key must be 32 bytes");
    // GCM must not meet the same nonce twice under one key, so each call draws a new one; sealing
    // a text twice gives two different results.
    std::string nonce = randomBytes(12);
    std::string cipher(plain.size(), '\0');
    unsigned char tag[16];
    int len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // With no output buffer, EVP_EncryptUpdate takes owner as data that is authenticated but not
    // encrypted. It is not stored, so open needs the same owner again. The tag can be read only
    // after the final step.
    bool ok =
        ctx &&
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(nonce.data())) &&
        EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(owner.data()),
                          static_cast<int>(owner.size())) &&
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &len,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) &&
        EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher.data()) + len, &len) &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        throw std::runtime_error("encryption failed");
    // Nonce, ciphertext and tag in that order: 10 bytes of text become 12 + 10 + 16 = 38, then 51
    // characters after the prefix.
    return "enc:v1:" +
           base64UrlEncode(nonce + cipher + std::string(reinterpret_cast<char*>(tag), 16));
}

std::optional<std::string> open(std::string_view sealed, std::string_view key,
                                std::string_view owner) {
    constexpr std::string_view prefix = "enc:v1:";
    if (key.size() != 32 || !sealed.starts_with(prefix))
        return std::nullopt;
    auto raw = base64UrlDecode(sealed.substr(prefix.size()));
    // 12 bytes of nonce and 16 of tag are the least a sealed value holds; an empty text seals to
    // exactly 28.
    if (!raw || raw->size() < 28)
        return std::nullopt;
    std::string_view nonce(raw->data(), 12);
    std::string_view cipher(raw->data() + 12, raw->size() - 28);
    std::string tag = raw->substr(raw->size() - 16);
    std::string plain(cipher.size(), '\0');
    int len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The tag has to be set before the final step, which compares it. Until that succeeds plain
    // holds unverified bytes, so a changed value, another key or another owner gives nullopt, not
    // partial text.
    bool ok =
        ctx &&
        EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(nonce.data())) &&
        EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(owner.data()),
                          static_cast<int>(owner.size())) &&
        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                          reinterpret_cast<const unsigned char*>(cipher.data()),
                          static_cast<int>(cipher.size())) &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) &&
        EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) > 0;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok)
        return std::nullopt;
    return plain;
}

} // namespace palomir::server::crypto
