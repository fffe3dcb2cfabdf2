// API-key lookups through the cache, and deletions that every listening instance hears of.
#include "auth/api_key_directory.h"

#include "base/log.h"

namespace auth {

namespace {

// Lookups try the cache first and fall back to the database, storing what they find under a ticket
// taken beforehand. Removal deletes and announces in one statement, then drops the key from the
// local cache. The listener's callbacks switch the cache on and off with the connection and pass
// on the ids of keys deleted elsewhere.
constexpr std::string_view kFindAPIKey =
    "\n\t\tSELECT id, name, user_id FROM api_keys WHERE key_hash = $1\n\t";

// One statement, so one transaction: pg_notify's message is delivered at commit, or never.
constexpr std::string_view kDeleteAndAnnounce =
    "WITH gone AS (DELETE FROM api_keys WHERE id = $1 RETURNING id::text AS id) "
    "SELECT id, pg_notify($2, id) FROM gone";

}  // namespace

APIKeyDirectory::APIKeyDirectory(db::Database& db) : db_(db) {}

APIKeyDirectory::~APIKeyDirectory() = default;

boost::asio::awaitable<APIKeyLookup> APIKeyDirectory::find(std::string keyHash) {
    if (std::optional<APIKeyIdentity> hit = cache_.find(keyHash)) {
        co_return APIKeyLookup{std::move(hit), false};
    }
    // Must come before the query: a deletion heard while the coroutine is suspended voids the
    // ticket, so the row read earlier is not cached.
    const uint64_t ticket = cache_.ticket();
    std::vector<db::Param> byHash{db::Param::text(keyHash)};
    db::Result r = co_await db_.query(kFindAPIKey, std::move(byHash));
    if (r.unreachable()) co_return APIKeyLookup{std::nullopt, true};
    APIKeyIdentity identity;
    // A failed query, no row and an unreadable row all give an empty lookup and store nothing, so
    // an unknown key asks the database again each time.
    if (!r.ok() || r.rows() == 0 || !r.row(0, identity.id, identity.name, identity.userID)) {
        co_return APIKeyLookup{};
    }
    cache_.store(keyHash, identity, ticket);
    co_return APIKeyLookup{std::move(identity), false};
}

boost::asio::awaitable<db::Result> APIKeyDirectory::remove(std::string keyID) {
    std::vector<db::Param> params{db::Param::text(keyID), db::Param::text(kAPIKeyDeletedChannel)};
    // An id that matches no key still gives an ok result, with no rows and nothing announced.
    db::Result r = co_await db_.query(kDeleteAndAnnounce, std::move(params));
    // The id as the database spells it, which is how the cache holds it.
    for (int i = 0; r.ok() && i < r.rows(); ++i) cache_.forget(r.text(i, 0));
    co_return r;
}

void APIKeyDirectory::listen(boost::asio::io_context& reactor, std::string conninfo,
                             db::ListenerOptions options) {
    // Later calls are ignored, even after stopListening, which keeps the listener object.
    if (listener_) return;
    db::Listener::Handlers handlers;
    handlers.connected = [this] {
        // Enabling also empties the cache and voids tickets, so nothing from before the connection
        // is served.
        cache_.enable();
        if (lost_) base::log::printf("✓ API key cache back on");
        lost_ = false;
    };
    handlers.disconnected = [this](const std::string& reason) {
        cache_.disable();
        lost_ = true;
        base::log::printf(
            "⚠ API key cache off until key deletions can be heard again (%s): every API key is "
            "looked up in the database",
            reason.c_str());
    };
    handlers.notified = [this](std::string_view keyID) { cache_.forget(keyID); };
    listener_ = std::make_unique<db::Listener>(reactor, std::move(conninfo),
                                               std::string(kAPIKeyDeletedChannel),
                                               std::move(handlers), options);
    listener_->start();
}

void APIKeyDirectory::stopListening() {
    if (listener_) listener_->stop();
    cache_.disable();
}

}  // namespace auth
