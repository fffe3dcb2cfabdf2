// API keys as the authentication step looks them up and as their owners delete them. Lookups
// are cached in this process (APIKeyCache); a deletion is announced on a PostgreSQL channel by
// the deleting transaction itself, and every instance that listens on it drops the key. The
// cache is used only while this instance listens, so no deletion can go unheard.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/api_key_cache.h"
#include "db/database.h"
#include "db/listener.h"

namespace boost::asio {
class io_context;
}

namespace auth {

// Carries the id of every deleted key.
inline constexpr std::string_view kAPIKeyDeletedChannel = "kelvra_api_key_deleted";

struct APIKeyLookup {
    // None: no such key, or the database could not tell.
    std::optional<APIKeyIdentity> identity;
    // The database could not be reached or did not answer in time.
    bool unreachable = false;
};

class APIKeyDirectory {
  public:
    explicit APIKeyDirectory(db::Database& db);
    ~APIKeyDirectory();

    // The key whose hash (security::HashAPIKey) this is.
    boost::asio::awaitable<APIKeyLookup> find(std::string keyHash);

    // Deletes the key and announces it in the same transaction (the announcement goes out
    // only if the deletion commits); this instance forgets it before the call returns. The
    // result is the deletion's.
    boost::asio::awaitable<db::Result> remove(std::string keyID);

    // Listens for deletions on a connection of its own to `conninfo`, driven by `reactor`,
    // until stopListening (call that on the reactor's thread, or once no thread runs it).
    void listen(boost::asio::io_context& reactor, std::string conninfo,
                db::ListenerOptions options = {});
    void stopListening();

    APIKeyCache& cache() { return cache_; }

  private:
    db::Database& db_;
    APIKeyCache cache_;
    std::unique_ptr<db::Listener> listener_;
    bool lost_ = false;  // a break was reported; touched on the listener's reactor only
};

}  // namespace auth
