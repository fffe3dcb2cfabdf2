// The fleet handlers: the agent registry (upsert by host name, list) and the alert list
// (raise, list, resolve).
#include "server/fleet.h"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/instant.h"
#include "base/random.h"
#include "db/database.h"
#include "json/value.h"
#include "json/writer.h"
#include "server/fleet_handlers.h"
#include "server/params.h"
#include "server/query_statements.h"
#include "server/query_support.h"

namespace server {
namespace {

// A known host keeps its id and created_at; only what the agent reports is refreshed.
constexpr std::string_view kRegisterAgent =
    "\n\t\tINSERT INTO agents (id, hostname, ip, version, status, last_seen, created_at)\n\t\t"
    "VALUES ($1, $2, $3, $4, $5, $6, $7)\n\t\t"
    "ON CONFLICT (hostname) DO UPDATE SET ip = $3, version = $4, status = 'active', "
    "last_seen = NOW()";
// Columns come in the order in which agents() lists the members of Agent; the rows are matched by
// position, so a change here needs the same change there.
constexpr std::string_view kListAgents =
    "SELECT id, hostname, ip, version, status, last_seen, created_at FROM agents ORDER BY "
    "last_seen DESC";
// Leaves out resolved_at, and $1 to $8 follow the order of the parameter list in createAlert().
constexpr std::string_view kCreateAlert =
    "\n\t\tINSERT INTO alerts (id, name, severity, service, host, message, status, fired_at)\n"
    "\t\tVALUES ($1, $2, $3, $4, $5, $6, $7, $8)";
// An id that matches no row is still a successful statement, and resolving an alert again moves
// resolved_at to the later time.
constexpr std::string_view kResolveAlert =
    "UPDATE alerts SET status = 'resolved', resolved_at = NOW() WHERE id = $1";

}  // namespace

boost::asio::awaitable<void> FleetHandlers::agents(http::Context& c) {
    // With a replica behind readDb, an agent just registered through db may be missing until the
    // replica catches up.
    auto run = queryOrAnswer(c, readDb, kListAgents);
    const std::optional<db::Result> r = co_await std::move(run);
    // An empty result means queryOrAnswer has already answered the request, so nothing more may be
    // written to it.
    if (!r) co_return;
    const std::vector<Agent> agents =
        readRows<Agent>(*r, columns(&Agent::ID, &Agent::Hostname, &Agent::IP, &Agent::Version,
                                    &Agent::Status, &Agent::LastSeen, &Agent::CreatedAt));
    c.json(200, json::object({{"agents", json::list(agents)}}));
}

boost::asio::awaitable<void> FleetHandlers::registerAgent(http::Context& c) {
    Agent agent;
    if (auto err = c.decodeBody(agent)) {
        c.json(400, json::object({{"error", *err}}));
        co_return;
    }
    // Set after decoding, because the body may carry these keys too: an id, status or timestamp
    // sent by the agent is overwritten here.
    agent.ID = base::newUUID();
    agent.Status = "active";
    agent.LastSeen = base::Instant::now();
    agent.CreatedAt = base::Instant::now();

    // Position decides the placeholder: the first entry is $1, the last $7. When the hostname is
    // already registered, the update takes only $3 (ip) and $4 (version) from this list; status
    // and last_seen come from the statement itself.
    std::vector<db::Param> params{db::Param::text(agent.ID),
                                  db::Param::text(agent.Hostname),
                                  db::Param::text(agent.IP),
                                  db::Param::text(agent.Version),
                                  db::Param::text(agent.Status),
                                  db::Param::timestamptz(agent.LastSeen),
                                  db::Param::timestamptz(agent.CreatedAt)};
    auto run = queryOrAnswer(c, db, kRegisterAgent, std::move(params));
    if (!co_await std::move(run)) co_return;
    c.json(200, json::object({{"agent", json::record(agent)}, {"status", "registered"}}));
}

boost::asio::awaitable<void> FleetHandlers::alerts(http::Context& c) {
    // 50 is the fallback handed to parseInt for the limit. The status filter goes in as the query
    // string gave it.
    AssembledStatement s = alertListStatement(c.query("status"), parseInt(c.query("limit"), 50));
    auto run = queryOrAnswer(c, readDb, std::move(s));
    const std::optional<db::Result> r = co_await std::move(run);
    if (!r) co_return;
    // The nine members must stand in the column order of the statement built by
    // alertListStatement. ResolvedAt is an optional, which leaves room for the NULL of an alert
    // that is still firing.
    const std::vector<Alert> alerts = readRows<Alert>(
        *r, columns(&Alert::ID, &Alert::Name, &Alert::Severity, &Alert::Service, &Alert::Host,
                    &Alert::Message, &Alert::Status, &Alert::FiredAt, &Alert::ResolvedAt));
    c.json(200, json::object({{"alerts", json::list(alerts)}}));
}

boost::asio::awaitable<void> FleetHandlers::createAlert(http::Context& c) {
    Alert alert;
    if (auto err = c.decodeBody(alert)) {
        c.json(400, json::object({{"error", *err}}));
        co_return;
    }
    // As in registerAgent(), the server's values replace whatever the body held for id, status and
    // fired_at, so a new alert starts out as firing.
    alert.ID = base::newUUID();
    alert.Status = "firing";
    alert.FiredAt = base::Instant::now();

    std::vector<db::Param> params{
        db::Param::text(alert.ID),       db::Param::text(alert.Name),
        db::Param::text(alert.Severity), db::Param::text(alert.Service),
        db::Param::text(alert.Host),     db::Param::text(alert.Message),
        db::Param::text(alert.Status),   db::Param::timestamptz(alert.FiredAt)};
    auto run = queryOrAnswer(c, db, kCreateAlert, std::move(params));
    // The insert gave back no rows to read; only whether it ran matters, since a failure has been
    // answered by then.
    if (!co_await std::move(run)) co_return;
    // A resolved_at from the body is not stored but stays in the echoed record.
    c.json(200, json::object({{"alert", json::record(alert)}, {"status", "created"}}));
}

boost::asio::awaitable<void> FleetHandlers::resolveAlert(http::Context& c) {
    std::vector<db::Param> params{db::Param::text(c.param("id"))};
    auto run = queryOrAnswer(c, db, kResolveAlert, std::move(params));
    if (!co_await std::move(run)) co_return;
    // The number of updated rows is not looked at, so an unknown id gets this same answer.
    c.json(200, json::object({{"status", "resolved"}}));
}

}  // namespace server
