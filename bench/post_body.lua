-- wrk: POSTs one prepared body, read once (as bytes) from the file named by KELVRA_BENCH_BODY,
-- with the Content-Type of KELVRA_BENCH_CONTENT_TYPE (application/json when unset).
-- Other headers (Authorization) come from wrk's -H.
local name = assert(os.getenv("KELVRA_BENCH_BODY"), "KELVRA_BENCH_BODY is not set")
local file = assert(io.open(name, "rb"))
wrk.method = "POST"
wrk.body = file:read("*a")
file:close()
wrk.headers["Content-Type"] = os.getenv("KELVRA_BENCH_CONTENT_TYPE") or "application/json"
