// The schema's checks and warnings, the background index statements and their readiness.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "server/index_builder.h"
#include "server/index_state.h"
#include "server/schema.h"

namespace {

// A batch is skipped when its check says all it creates exists: an object the check left out
// would never be created on a database that has the others.
TEST(Schema, PresenceCheckAsksForEverythingABatchCreates) {
    // Tables and indexes are looked up with to_regclass, which gives NULL for an unknown name
    // where a cast would raise an error. The column needs pg_attribute, where PostgreSQL keeps the
    // row of a dropped column, hence the attisdropped condition.
    EXPECT_EQ(server::presenceCheck("\nCREATE TABLE IF NOT EXISTS a (\n  id INT\n);\n"
                                    "CREATE INDEX IF NOT EXISTS idx_a ON a(id);\n"
                                    "ALTER TABLE a ADD COLUMN IF NOT EXISTS extra JSONB;\n"),
              "SELECT to_regclass('a') IS NOT NULL AND to_regclass('idx_a') IS NOT NULL AND "
              "EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass('a') AND "
              "attname = 'extra' AND NOT attisdropped)");

    for (const std::string_view batch : {server::kSchema, server::kSchemaAdditions}) {
        const std::optional<std::string> check = server::presenceCheck(batch);
        // Fatal, since the check is dereferenced in the loop below.
        ASSERT_TRUE(check.has_value()) << batch;
        const std::string text(batch);
        // Catches the name after each IF NOT EXISTS, be it a table, an index or a column. The loop
        // looks for it in single quotes, so a short name can't be found inside a longer one.
        const std::regex created(R"(IF NOT EXISTS (\w+))");
        for (std::sregex_iterator it(text.begin(), text.end(), created), end; it != end; ++it) {
            EXPECT_NE(check->find("'" + (*it)[1].str() + "'"), std::string::npos) << (*it)[1];
        }
    }
}

// A statement whose effect the check cannot see makes the batch go every time, as it used to.
TEST(Schema, PresenceCheckGivesUpOnOtherStatements) {
    // In the first batch a recognised table doesn't make up for the extension after it: one
    // unknown statement gives up the whole check. The last two hold no statement at all, and an
    // empty check would wrongly report everything as present.
    for (const char* batch :
         {"CREATE TABLE IF NOT EXISTS a (id INT); CREATE EXTENSION IF NOT EXISTS pg_trgm;",
          "CREATE TABLE a (id INT);", "ALTER TABLE a ALTER COLUMN id TYPE BIGINT;", "", " ;\n"}) {
        EXPECT_EQ(server::presenceCheck(batch), std::nullopt) << batch;
    }
}

TEST(Schema, TelemetryIdsAre64Bit) {
    const std::string schema(server::kSchema);
    for (const char* table : {"metrics", "logs", "spans"}) {
        // The match includes the line break and indentation, so id has to be the first column and
        // written just like this.
        EXPECT_NE(schema.find("CREATE TABLE IF NOT EXISTS " + std::string(table) +
                              " (\n    id BIGSERIAL PRIMARY KEY"),
                  std::string::npos)
            << table;
    }
}

// The share is taken of 2147483647, the largest 32-bit id: 268435456 is an eighth of it, 12.5%,
// and 1000000 gives 0.0466%. A tiny share is shown as <0.01% so that it differs from the 0% of a
// sequence without a last value.
TEST(Schema, NarrowIdWarningSaysHowMuchOfTheRangeIsUsed) {
    const struct {
        std::optional<int64_t> lastValue;
        const char* used;
    } cases[] = {
        {std::nullopt, "0%"}, {1, "<0.01%"},       {1000000, "0.0466%"},
        {268435456, "12.5%"}, {1073741824, "50%"}, {2147483647, "100%"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(server::idRangeWarning("metrics", c.lastValue),
                  std::string("⚠ metrics.id is 32-bit: ") + c.used +
                      " of its range used; scripts/convert-ids metrics converts it");
    }
}

TEST(BackgroundIndexes, AreBuiltConcurrentlyAndOnlyWhenMissing) {
    std::set<std::string_view> names;
    for (const server::BackgroundIndex& index : server::kBackgroundIndexes) {
        // The insert reports false for a name seen before. Names must be unique because readiness
        // is kept by name, and IF NOT EXISTS would skip the second index.
        EXPECT_TRUE(names.insert(index.name).second) << index.name;
        EXPECT_EQ(server::createIndexStatement(index),
                  "CREATE INDEX CONCURRENTLY IF NOT EXISTS " + std::string(index.name) + " ON " +
                      std::string(index.table) + " " + std::string(index.definition));
        // The operator class gin_trgm_ops comes from the pg_trgm extension, so the flag must agree
        // with the definition; an unmarked index would fail to build where the extension is
        // absent.
        EXPECT_EQ(index.needsTrigram, index.definition.find("gin_trgm_ops") != std::string::npos);
    }
    // A concurrent build that fails leaves an invalid index under its name, which IF NOT EXISTS
    // takes for an existing one until it is dropped.
    EXPECT_EQ(server::dropIndexStatement("idx_spans_start_time"),
              "DROP INDEX CONCURRENTLY IF EXISTS idx_spans_start_time");
}

TEST(BackgroundIndexes, ReadinessIsPerIndexAndUnknownNamesAreNeverReady) {
    server::IndexState state;
    for (const server::BackgroundIndex& index : server::kBackgroundIndexes) {
        EXPECT_FALSE(state.ready(index.name));
    }
    state.markReady(server::kIndexLogsTraceId);
    // Marking an unknown name must neither fail nor make that name, or another index, ready.
    state.markReady("idx_not_ours");
    for (const server::BackgroundIndex& index : server::kBackgroundIndexes) {
        EXPECT_EQ(state.ready(index.name), index.name == server::kIndexLogsTraceId) << index.name;
    }
    EXPECT_FALSE(state.ready("idx_not_ours"));
    // A new SchemaState comes with a usable index state in which this index isn't ready yet.
    EXPECT_FALSE(server::SchemaState{}.indexes->ready(server::kIndexLogsTraceId));
}

}  // namespace
