// The account endpoints (login, registration, current user), API key management and the
// default administrator.
#include "auth/auth_handler.h"

#include "auth/auth_records.h"
#include "auth/password.h"
#include "base/instant.h"
#include "base/log.h"
#include "base/random.h"
#include "json/value.h"
#include "json/writer.h"
#include "security/api_key.h"
#include "security/email.h"

namespace auth {

namespace {

constexpr std::string_view kSelectUserByEmail =
    "\n\t\tSELECT id, email, password_hash, role, created_at\n\t\tFROM users WHERE email = $1\n\t";
constexpr std::string_view kFindEmail = "SELECT id FROM users WHERE email = $1";
constexpr std::string_view kCountUsers = "SELECT COUNT(*) FROM users";

// The first account becomes the administrator. Deciding that from a count read before the
// insert lets two registrations on an empty table both see 0, and a single statement cannot
// close the gap either: under READ COMMITTED its snapshot is taken before any lock it waits
// for, so it would miss a row committed meanwhile. So a transaction-scoped advisory lock
// comes first and the insert, a second statement of the same transaction with a fresh
// snapshot, decides the role from what is committed by then. The lock ends with the
// transaction; registrations and the default administrator's creation take it.
constexpr std::string_view kLockFirstUserDecision =
    "SELECT pg_advisory_xact_lock(hashtext('kelvra.users.first_user'))";
constexpr std::string_view kInsertUserDecidingRole =
    "\n\t\tINSERT INTO users (id, email, password_hash, role, created_at)\n\t\tVALUES ($1, $2, "
    "$3, CASE WHEN EXISTS (SELECT 1 FROM users) THEN 'user' ELSE 'admin' END, NOW())\n\t\t"
    "RETURNING role\n\t";

// Taken after kLockFirstUserDecision, in the same transaction: inserts only into an empty table.
constexpr std::string_view kInsertDefaultAdmin =
    "INSERT INTO users (id, email, password_hash, role, created_at) "
    "SELECT $1::uuid, $2::text, $3::text, 'admin', NOW() WHERE NOT EXISTS (SELECT 1 FROM users) "
    "ON CONFLICT (email) DO NOTHING";

constexpr std::string_view kInsertAPIKey =
    "\n\t\tINSERT INTO api_keys (id, key_hash, prefix, name, user_id, created_at)\n\t\tVALUES ($1, "
    "$2, $3, $4, $5, NOW())\n\t";
constexpr std::string_view kListAllAPIKeys =
    "\n\t\t\tSELECT id, prefix, name, user_id, created_at, last_used\n\t\t\tFROM api_keys ORDER BY "
    "created_at DESC\n\t\t";
constexpr std::string_view kListOwnAPIKeys =
    "\n\t\t\tSELECT id, prefix, name, user_id, created_at, last_used\n\t\t\tFROM api_keys WHERE "
    "user_id = $1 ORDER BY created_at DESC\n\t\t";
constexpr std::string_view kAPIKeyOwner = "SELECT user_id FROM api_keys WHERE id = $1";

// The login response always says a day, whatever lifetime the tokens are given.
constexpr int64_t kLoginExpiresIn = 86400;

void answerError(http::Context& c, int status, std::string_view error) {
    c.json(status, json::object({{"error", error}}));
}

// Decodes and checks the e-mail and password body that login and registration both take;
// answers the request itself and gives nothing when the body is not acceptable.
template <class Request>
std::optional<std::string> readCredentials(http::Context& c, Request& req) {
    if (c.decodeBody(req)) {
        answerError(c, 400, "Invalid request body");
        return std::nullopt;
    }
    if (req.Email.empty() || req.Password.empty()) {
        answerError(c, 400, "Email and password are required");
        return std::nullopt;
    }
    auto email = security::SanitizeEmail(req.Email);
    if (!email) {
        answerError(c, 400, "Invalid email format");
        return std::nullopt;
    }
    return std::string(*email);
}

// The address is locked: refused before the password is looked at.
void answerLocked(http::Context& c, int64_t leftNanos) {
    c.json(429, json::object({{"error", "Too many failed attempts"},
                              {"message", "Account temporarily locked. Try again in " +
                                              base::formatDuration(leftNanos)}}));
}

void answerWrongPassword(http::Context& c, bool lockedNow, int remaining) {
    if (lockedNow) {
        c.json(429, json::object({{"error", "Too many failed attempts"},
                                  {"message", "Account temporarily locked"}}));
    } else {
        c.json(401,
               json::object({{"error", "Invalid credentials"}, {"remaining_attempts", remaining}}));
    }
}

std::string localText(const http::Context& c, std::string_view key) {
    const std::string* value = c.local(key);
    return value ? *value : std::string();
}

}  // namespace

AuthHandler::AuthHandler(db::Database& db, std::string jwtSecret)
    : db_(db), authService_(AuthConfig{std::move(jwtSecret)}), apiKeys_(db), loginLockout_(db) {}

std::unique_ptr<AuthHandler> NewAuthHandler(db::Database& db, std::string jwtSecret) {
    return std::make_unique<AuthHandler>(db, std::move(jwtSecret));
}

boost::asio::awaitable<void> AuthHandler::Login(http::Context& c) {
    LoginRequest req;
    std::optional<std::string> email = readCredentials(c, req);
    if (!email) co_return;

    // Attempts for one address run one after another, so that parallel guesses cannot all
    // pass the lock test before the failure that locks the address is recorded. Another
    // instance's attempts can still pass it meanwhile, which is why each outcome is decided
    // again, under the address's lock in the database, when it is recorded.
    KeyedMutex::Guard turn = co_await loginLocks_.lock(*email);

    std::optional<LoginState> lock = co_await loginLockout_.lockState(*email);
    if (!lock) co_return answerError(c, 500, "Database error");
    if (lock->locked) co_return answerLocked(c, lock->lockLeftNanos);

    std::vector<db::Param> byEmail{db::Param::text(*email)};
    db::Result r = co_await db_.query(kSelectUserByEmail, std::move(byEmail));
    if (!r.ok()) co_return answerError(c, 500, "Database error");
    if (r.rows() == 0) co_return co_await refuseLogin(c, *email, false);
    std::string id, storedEmail, passwordHash, role;
    base::Instant createdAt;
    if (!r.row(0, id, storedEmail, passwordHash, role, createdAt)) {
        co_return answerError(c, 500, "Database error");
    }

    bool match = co_await comparePassword(passwordHash, req.Password);
    if (!match) co_return co_await refuseLogin(c, *email, true);
    const LoginUser user{id, storedEmail, role};
    co_await admitLogin(c, *email, user);
}

boost::asio::awaitable<void> AuthHandler::admitLogin(http::Context& c, const std::string& email,
                                                     const LoginUser& user) {
    std::optional<LoginState> success = co_await loginLockout_.recordSuccess(email);
    if (!success) co_return answerError(c, 500, "Database error");
    if (success->locked) co_return answerLocked(c, success->lockLeftNanos);

    auto token = authService_.GenerateTokenPair(user.ID, "", user.Email, user.Role);
    if (!token) co_return answerError(c, 500, "Failed to generate token");
    LoginResponse resp{*token, kLoginExpiresIn, user};
    c.json(200, json::record(resp));
}

boost::asio::awaitable<void> AuthHandler::refuseLogin(http::Context& c, const std::string& email,
                                                      bool knownAccount) {
    std::optional<LoginState> failure = co_await loginLockout_.recordFailure(email);
    if (!failure) co_return answerError(c, 500, "Database error");
    if (failure->locked) co_return answerLocked(c, failure->lockLeftNanos);
    // An address without an account hears neither the attempts left nor that it is locked now.
    if (!knownAccount) co_return answerError(c, 401, "Invalid credentials");
    answerWrongPassword(c, failure->lockedNow, failure->remaining);
}

boost::asio::awaitable<void> AuthHandler::Register(http::Context& c) {
    RegisterRequest req;
    std::optional<std::string> email = readCredentials(c, req);
    if (!email) co_return;
    if (req.Password.size() < 6) {
        co_return answerError(c, 400, "Password must be at least 6 characters");
    }

    std::vector<db::Param> byEmail{db::Param::text(*email)};
    db::Result existing = co_await db_.query(kFindEmail, std::move(byEmail));
    if (!existing.ok()) co_return answerError(c, 500, "Database error");
    if (existing.rows() > 0) co_return answerError(c, 409, "Email already registered");

    auto hash = co_await hashPassword(req.Password);
    if (!hash) co_return answerError(c, 500, "Failed to hash password");

    std::string id = base::newUUID();
    std::vector<db::Statement> statements;
    statements.push_back(db::Statement{kLockFirstUserDecision, {}});
    statements.push_back(
        db::Statement{kInsertUserDecidingRole,
                      {db::Param::text(id), db::Param::text(*email), db::Param::text(*hash)}});
    std::vector<db::Result> results = co_await db_.transaction(std::move(statements));
    std::string role;
    for (const db::Result& result : results) {
        if (!result.ok()) {
            base::log::printf("Error creating user: %s", result.error().c_str());
            co_return answerError(c, 500, "Failed to create user");
        }
    }
    if (results.size() != 2 || !results[1].row(0, role)) {
        base::log::printf("Error creating user: %s", "no role returned");
        co_return answerError(c, 500, "Failed to create user");
    }

    auto token = authService_.GenerateTokenPair(id, "", *email, role);
    if (!token) co_return answerError(c, 500, "Failed to generate token");
    c.json(201,
           json::object({{"message", "User registered successfully"},
                         {"token", *token},
                         {"user", json::object({{"email", *email}, {"id", id}, {"role", role}})}}));
}

boost::asio::awaitable<void> AuthHandler::Me(http::Context& c) {
    const std::string* email = c.local("email");
    c.json(200, json::object({{"email", email ? json::Value(*email) : json::Value(nullptr)},
                              {"id", localText(c, "user_id")},
                              {"role", localText(c, "role")}}));
    co_return;
}

boost::asio::awaitable<void> AuthHandler::CreateAPIKey(http::Context& c) {
    CreateAPIKeyRequest req;
    if (c.decodeBody(req)) co_return answerError(c, 400, "Invalid request body");
    if (req.Name.empty()) co_return answerError(c, 400, "Name is required");
    std::string userID = localText(c, "user_id");
    if (userID.empty()) co_return answerError(c, 401, "Unauthorized");

    security::GeneratedAPIKey key = security::GenerateAPIKey();
    std::string id = base::newUUID();
    std::vector<db::Param> row{db::Param::text(id), db::Param::text(key.hash),
                               db::Param::text(key.prefix), db::Param::text(req.Name),
                               db::Param::text(userID)};
    db::Result r = co_await db_.exec(kInsertAPIKey, std::move(row));
    if (!r.ok()) {
        base::log::printf("Error creating API key: %s", r.error().c_str());
        co_return answerError(c, 500, "Failed to create API key");
    }
    c.json(201, json::object({{"id", id},
                              {"key", key.key},
                              {"message", "API key created successfully"},
                              {"name", req.Name},
                              {"prefix", key.prefix}}));
}

boost::asio::awaitable<void> AuthHandler::ListAPIKeys(http::Context& c) {
    std::string userID = localText(c, "user_id");
    bool admin = localText(c, "role") == "admin";
    db::Result r;
    if (admin) {
        r = co_await db_.query(kListAllAPIKeys);
    } else {
        std::vector<db::Param> byOwner{db::Param::text(userID)};
        r = co_await db_.query(kListOwnAPIKeys, std::move(byOwner));
    }
    if (!r.ok()) co_return answerError(c, 500, "Database error");

    json::Array keys;
    for (int i = 0; i < r.rows(); ++i) {
        std::string id, prefix, name, owner;
        base::Instant createdAt;
        std::optional<base::Instant> lastUsed;
        if (!r.row(i, id, prefix, name, owner, createdAt, lastUsed)) continue;
        keys.push_back(
            json::object({{"created_at", createdAt},
                          {"id", id},
                          {"last_used", lastUsed ? json::Value(*lastUsed) : json::Value()},
                          {"name", name},
                          {"prefix", prefix},
                          {"user_id", owner}}));
    }
    // An empty listing is [], not null.
    json::Value list = keys.empty() ? json::Value(json::Raw{"[]"}) : json::Value(std::move(keys));
    c.json(200, json::object({{"api_keys", std::move(list)}}));
}

boost::asio::awaitable<void> AuthHandler::DeleteAPIKey(http::Context& c) {
    std::string id(c.param("id"));
    std::string userID = localText(c, "user_id");
    bool admin = localText(c, "role") == "admin";

    std::vector<db::Param> byID{db::Param::text(id)};
    db::Result owner = co_await db_.query(kAPIKeyOwner, byID);
    if (!owner.ok()) co_return answerError(c, 500, "Database error");
    if (owner.rows() == 0) co_return answerError(c, 404, "API key not found");
    std::string ownerID;
    if (!owner.row(0, ownerID)) co_return answerError(c, 500, "Database error");
    if (!admin && ownerID != userID) co_return answerError(c, 403, "Permission denied");

    db::Result deleted = co_await apiKeys_.remove(std::move(id));
    if (!deleted.ok()) co_return answerError(c, 500, "Failed to delete API key");
    c.json(200, json::object({{"message", "API key deleted"}}));
}

boost::asio::awaitable<std::optional<std::string>> CreateDefaultAdmin(db::Database& db,
                                                                      std::string password) {
    db::Result count = co_await db.query(kCountUsers);
    int64_t users = 0;
    if (!count.ok() || !count.row(0, users) || users >= 1) co_return std::nullopt;

    if (password.empty()) {
        base::log::printf("⚠ ADMIN_PASSWORD not set: no default admin user created");
        co_return std::nullopt;
    }
    auto hash = co_await hashPassword(password);
    if (!hash) co_return hash.error();

    std::vector<db::Statement> statements;
    statements.push_back(db::Statement{kLockFirstUserDecision, {}});
    statements.push_back(
        db::Statement{kInsertDefaultAdmin,
                      {db::Param::text(base::newUUID()), db::Param::text(kDefaultAdminEmail),
                       db::Param::text(*hash)}});
    std::vector<db::Result> results = co_await db.transaction(std::move(statements));
    for (const db::Result& result : results) {
        if (!result.ok()) co_return result.error();
    }
    // Nothing inserted: another instance or a registration made the first account meanwhile.
    if (results.size() == 2 && results[1].affectedRows() == 1) {
        base::log::printf("✓ Default admin user created: %s", kDefaultAdminEmail);
    }
    co_return std::nullopt;
}

}  // namespace auth
