-- wrk: GETs the paths listed in the file named by KELVRA_BENCH_PATHS (one per line) in turn,
-- each thread starting at its own place so that the threads do not ask for the same row.
local name = assert(os.getenv("KELVRA_BENCH_PATHS"), "KELVRA_BENCH_PATHS is not set")
local paths = {}
for line in io.lines(name) do
    if line ~= "" then paths[#paths + 1] = line end
end
assert(#paths > 0, name .. " lists no path")

local threads = 0
function setup(thread)
    thread:set("first", threads * 997)
    threads = threads + 1
end

local next_index
function request()
    next_index = ((next_index or first or 0) % #paths) + 1
    return wrk.format(nil, paths[next_index])
end
