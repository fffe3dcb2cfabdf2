// Cancelling the statement a connection is running, from outside that connection.
#pragma once

typedef struct pg_conn PGconn;

namespace db {

// Asks the server to cancel what `conn` is running, without waiting for it: libpq 15's cancel
// request opens a blocking connection of its own, so it is sent from a short-lived thread.
// What the request needs is copied at once, so `conn` may be closed right after the call.
void cancelInBackground(PGconn* conn);

}  // namespace db
