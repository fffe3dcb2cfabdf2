// bcrypt through libxcrypt, run on a shared thread pool.
//
// libxcrypt's "$2a$" keeps a countermeasure against an old sign-extension bug that makes it
// disagree with every other bcrypt for some passwords with bytes above 0x7f. Its "$2b$" is
// the standard algorithm, which other implementations compute for "$2a$" too, so hashes are
// computed as "$2b$" and written as "$2a$", and a stored "$2a$" hash is checked as "$2b$".
#include "auth/password.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <thread>

#include "base/random.h"

namespace auth {

namespace {

constexpr size_t kSaltRandomBytes = 16;

boost::asio::thread_pool& hashingPool() {
    static boost::asio::thread_pool pool(
        std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u));
    return pool;
}

// "$2a$", "$2b$", "$2x$" and "$2y$" all name the standard algorithm elsewhere.
std::optional<std::string> standardSetting(std::string_view hash) {
    if (hash.size() < 4 || hash.substr(0, 2) != "$2" || hash[3] != '$') return std::nullopt;
    if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'x' && hash[2] != 'y') return std::nullopt;
    std::string setting(hash);
    setting[2] = 'b';
    return setting;
}

bool hashable(std::string_view password) {
    return password.size() <= kBcryptMaxPasswordBytes &&
           password.find('\0') == std::string_view::npos;
}

// A burst of logins must not slow the reactors: the hashing threads run under SCHED_IDLE,
// which any reactor thread preempts at once on wake-up; they take the cores the reactors
// leave idle (and a small share even on a saturated machine, so logins still progress).
void yieldToReactors() {
    thread_local bool lowered = false;
    if (lowered) return;
    lowered = true;
    sched_param idle{};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
}

struct HashOutcome {
    std::string hash;
    std::string error;
};

boost::asio::awaitable<HashOutcome> hashOnPool(std::string password) {
    yieldToReactors();
    auto result = hashPasswordBlocking(password);
    if (!result) co_return HashOutcome{{}, result.error()};
    co_return HashOutcome{*result, {}};
}

boost::asio::awaitable<bool> compareOnPool(std::string storedHash, std::string password) {
    yieldToReactors();
    co_return comparePasswordBlocking(storedHash, password);
}

}  // namespace

Expected<std::string> hashPasswordBlocking(std::string_view password, int cost) {
    if (password.size() > kBcryptMaxPasswordBytes) {
        return Failure{"bcrypt: password length exceeds 72 bytes"};
    }
    // A C string ends at NUL: what follows it would silently not count.
    if (!hashable(password)) return Failure{"bcrypt: password contains a NUL byte"};
    std::string salt;
    try {
        salt = base::randomBytes(kSaltRandomBytes);
    } catch (const base::RandomSourceError& e) {
        return Failure{e.what()};
    }
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$2b$", cost, salt.data(), static_cast<int>(salt.size()), setting,
                         sizeof setting) == nullptr) {
        return Failure{"bcrypt: cannot make a salt"};
    }
    auto data = std::make_unique<crypt_data>();
    std::string phrase(password);
    const char* hashed = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
    if (hashed == nullptr) return Failure{"bcrypt: hashing failed"};
    std::string out(hashed);
    out[2] = 'a';
    return out;
}

bool comparePasswordBlocking(std::string_view storedHash, std::string_view password) {
    if (!hashable(password)) return false;
    auto setting = standardSetting(storedHash);
    if (!setting) return false;
    auto data = std::make_unique<crypt_data>();
    std::string phrase(password);
    const char* hashed = crypt_rn(phrase.c_str(), setting->c_str(), data.get(), sizeof(crypt_data));
    if (hashed == nullptr) return false;
    std::string_view computed(hashed);
    return computed.size() == setting->size() &&
           CRYPTO_memcmp(computed.data(), setting->data(), computed.size()) == 0;
}

boost::asio::awaitable<Expected<std::string>> hashPassword(std::string password) {
    HashOutcome outcome = co_await boost::asio::co_spawn(
        hashingPool(), hashOnPool(std::move(password)), boost::asio::use_awaitable);
    if (!outcome.error.empty()) co_return Failure{outcome.error};
    co_return std::move(outcome.hash);
}

boost::asio::awaitable<bool> comparePassword(std::string storedHash, std::string password) {
    bool match = co_await boost::asio::co_spawn(
        hashingPool(), compareOnPool(std::move(storedHash), std::move(password)),
        boost::asio::use_awaitable);
    co_return match;
}

}  // namespace auth
