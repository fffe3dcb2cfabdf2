# Sourced by scripts/run and scripts/cluster, from the project folder: the Release build and
# the configuration a local run fills in when it is not given.
#
#   local_build     installs what is missing, builds build/kelvra-server
#   local_defaults  without DATABASE_URL, starts the throwaway PostgreSQL in .local/pg and
#                   exports its URL (local_pg_started=1 when it was not running before);
#                   without JWT_SECRET, exports a development secret kept in
#                   .local/jwt_secret, never printed

local_dir="$PWD/.local"
local_caller="scripts/$(basename "$0")"
local_pg_started=0

local_build() {
    scripts/setup
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVRA_TESTS=OFF >/dev/null
    cmake --build build --target kelvra-server
}

local_defaults() {
    mkdir -p "$local_dir"
    if [ -z "${DATABASE_URL:-}" ]; then
        [ -f "$local_dir/pg/postmaster.pid" ] || local_pg_started=1
        DATABASE_URL=$(scripts/pg start "$local_dir/pg" "${KELVRA_PG_PORT:-55440}")
        export DATABASE_URL
        echo "$local_caller: using the local PostgreSQL in .local/pg"
    fi
    if [ -z "${JWT_SECRET:-}" ]; then
        local secret_file="$local_dir/jwt_secret"
        if [ ! -s "$secret_file" ]; then
            (umask 077 && head -c 48 /dev/urandom | base64 | tr -d '\n' >"$secret_file")
            echo "$local_caller: created a development JWT secret in .local/jwt_secret"
        fi
        JWT_SECRET=$(cat "$secret_file")
        export JWT_SECRET
    fi
}
