-- wrk script: POST a multipart body whose device_id is new in every request
-- (the picture from BENCH_PICTURE), so that every upload adds a device.
local f = assert(io.open(os.getenv("BENCH_PICTURE"), "rb"))
local picture = f:read("*a")
f:close()
local boundary = "b0undaryb0undary"
local counter = 0
local prefix = "--" .. boundary .. "\r\nContent-Disposition: form-data; name=\"project\"\r\n\r\nbench\r\n" ..
    "--" .. boundary .. "\r\nContent-Disposition: form-data; name=\"device_id\"\r\n\r\n"
local suffix = "\r\n--" .. boundary .. "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.jpg\"\r\n\r\n" ..
    picture .. "\r\n--" .. boundary .. "--\r\n"
local tag = tostring(math.random(1, 1000000000))
request = function()
    counter = counter + 1
    local body = prefix .. "new-" .. tag .. "-" .. counter .. suffix
    return wrk.format("POST", nil, {["Content-Type"] = "multipart/form-data; boundary=" .. boundary}, body)
end
