-- wrk: POSTs JSON bodies listed one per line in the file named by KELVRA_BENCH_BODIES; thread
-- n always sends line n (wrapping around), so with one connection per thread no two requests
-- in flight carry the same body (the server runs logins for one address one after another).
local name = assert(os.getenv("KELVRA_BENCH_BODIES"), "KELVRA_BENCH_BODIES is not set")
local bodies = {}
for line in io.lines(name) do
    if line ~= "" then bodies[#bodies + 1] = line end
end
assert(#bodies > 0, name .. " lists no body")

local threads = 0
function setup(thread)
    thread:set("slot", threads)
    threads = threads + 1
end

local req
function init(args)
    wrk.headers["Content-Type"] = "application/json"
    req = wrk.format("POST", nil, nil, bodies[(slot or 0) % #bodies + 1])
end

function request()
    return req
end
