// The background index build, one index at a time on its own database handle.
#include "server/index_builder.h"

#include <chrono>
#include <string>
#include <vector>

#include "base/instant.h"
#include "base/log.h"

namespace server {
namespace {

// Whether the index exists, is valid, and is being built by some session right now (ours
// from before a restart, say, or another server's). A session of another role shows no
// progress, so its build looks abandoned: dropping the index then waits for that build to end.
constexpr std::string_view kInspectIndex =
    "SELECT i.indisvalid, EXISTS (SELECT 1 FROM pg_stat_progress_create_index p "
    "WHERE p.index_relid = i.indexrelid) FROM pg_index i WHERE i.indexrelid = to_regclass($1)";
constexpr std::string_view kValidIndexes =
    "SELECT n FROM unnest(string_to_array($1, ',')) AS n "
    "JOIN pg_index i ON i.indexrelid = to_regclass(n) WHERE i.indisvalid";
constexpr std::string_view kCreateTrigram = "CREATE EXTENSION IF NOT EXISTS pg_trgm";

constexpr std::chrono::seconds kOtherBuildPoll{5};
// Builds of one index in one run: a build that succeeds yet leaves the index invalid (another
// session's failed build took the name first) is tried again, but not forever.
constexpr int kMaxBuilds = 3;

struct Catalog {
    bool exists = false;
    bool valid = false;
    bool building = false;
};

enum class Step { kDone, kFailed, kCancelled };

std::string elapsedText(std::chrono::steady_clock::time_point start) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return base::formatDuration(ms.count() * 1'000'000);
}

boost::asio::awaitable<Step> ensureIndex(db::Database& db, IndexState& state,
                                         BackgroundContext& ctx, const BackgroundIndex& index) {
    const std::string name(index.name);
    const std::string create = createIndexStatement(index);
    const std::string drop = dropIndexStatement(index.name);
    const auto start = std::chrono::steady_clock::now();
    int builds = 0;
    bool waitNoted = false;
    for (;;) {
        std::vector<db::Param> byName{db::Param::text(name)};
        db::Result r = co_await db.query(kInspectIndex, std::move(byName));
        if (!r.ok()) {
            base::log::printf("⚠ Index %s not built: %s", name.c_str(), r.error().c_str());
            co_return Step::kFailed;
        }
        Catalog c;
        if (r.rows() > 0) {
            c.exists = true;
            if (!r.row(0, c.valid, c.building)) {
                base::log::printf("⚠ Index %s not built: unreadable catalog row", name.c_str());
                co_return Step::kFailed;
            }
        }
        if (c.valid) {
            state.markReady(index.name);
            base::log::printf("✓ Index %s ready (%s)", name.c_str(), elapsedText(start).c_str());
            co_return Step::kDone;
        }
        if (c.building) {
            if (!waitNoted) {
                base::log::printf("⏳ Index %s is being built by another session; waiting for it",
                                  name.c_str());
                waitNoted = true;
            }
            if (!co_await ctx.sleepFor(kOtherBuildPoll)) co_return Step::kCancelled;
            continue;
        }
        if (builds == kMaxBuilds) {
            base::log::printf("⚠ Index %s not built: still invalid after %d builds", name.c_str(),
                              builds);
            co_return Step::kFailed;
        }
        if (c.exists) {
            base::log::printf(
                "⚠ Index %s is invalid (a build failed or was interrupted): rebuilding",
                name.c_str());
            db::Result dropped = co_await db.batch(drop);
            if (!dropped.ok()) {
                base::log::printf("⚠ Index %s not rebuilt: %s", name.c_str(),
                                  dropped.error().c_str());
                co_return Step::kFailed;
            }
        }
        if (ctx.cancelled()) co_return Step::kCancelled;
        ++builds;
        db::Result built = co_await db.batch(create);
        if (!built.ok()) {
            base::log::printf("⚠ Index %s not built: %s", name.c_str(), built.error().c_str());
            // A refused build leaves an invalid index that every write still maintains. When the
            // database did not answer, the build may still be running there: leave it be.
            if (!built.unreachable()) co_await db.batch(drop);
            co_return Step::kFailed;
        }
    }
}

}  // namespace

std::string createIndexStatement(const BackgroundIndex& index) {
    std::string sql = "CREATE INDEX CONCURRENTLY IF NOT EXISTS ";
    sql += index.name;
    sql += " ON ";
    sql += index.table;
    sql += " ";
    sql += index.definition;
    return sql;
}

std::string dropIndexStatement(std::string_view name) {
    return "DROP INDEX CONCURRENTLY IF EXISTS " + std::string(name);
}

boost::asio::awaitable<void> loadIndexState(db::Database& db, IndexState& state) {
    std::string names;
    for (const BackgroundIndex& index : kBackgroundIndexes) {
        if (!names.empty()) names += ',';
        names += index.name;
    }
    std::vector<db::Param> byNames{db::Param::text(names)};
    db::Result r = co_await db.query(kValidIndexes, std::move(byNames));
    // Unread, every index counts as not ready, and the build finds out for itself.
    if (!r.ok()) co_return;
    for (int i = 0; i < r.rows(); ++i) state.markReady(r.text(i, 0));
}

boost::asio::awaitable<void> buildIndexes(db::Database& db, IndexState& state,
                                          BackgroundContext& ctx) {
    std::vector<const BackgroundIndex*> pending;
    std::string names;
    for (const BackgroundIndex& index : kBackgroundIndexes) {
        if (state.ready(index.name)) continue;
        pending.push_back(&index);
        if (!names.empty()) names += ", ";
        names += index.name;
    }
    if (pending.empty()) co_return;
    base::log::printf("⏳ Building indexes in the background: %s", names.c_str());

    bool trigramChecked = false;
    bool trigramAvailable = false;
    for (const BackgroundIndex* index : pending) {
        if (ctx.cancelled()) co_return;
        if (index->needsTrigram) {
            if (!trigramChecked) {
                trigramChecked = true;
                db::Result r = co_await db.batch(kCreateTrigram);
                trigramAvailable = r.ok();
                if (!trigramAvailable) {
                    base::log::printf(
                        "⚠ Extension pg_trgm not available, so the log search runs without its "
                        "trigram index: %s",
                        r.error().c_str());
                }
            }
            if (!trigramAvailable) continue;
        }
        if (co_await ensureIndex(db, state, ctx, *index) == Step::kCancelled) co_return;
    }
}

}  // namespace server
