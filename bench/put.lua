-- wrk script for the nginx peer: PUT the same file bytes (made by bench/run.sh)
-- to a new name each time, which nginx writes into a file of its own.
local f = assert(io.open(os.getenv("BENCH_FILE"), "rb"))
local content = f:read("*a")
f:close()
local thread_tag = 0
local counter = 0

function setup(thread)
    thread_tag = thread_tag + 1
    thread:set("tag", thread_tag)
end

function request()
    counter = counter + 1
    return wrk.format("PUT", "/up/t" .. tag .. "-" .. counter .. ".jpg", nil, content)
end
