-- wrk script: POST a prebuilt multipart body (made by bench/run.sh).
local f = assert(io.open(os.getenv("BENCH_BODY"), "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "multipart/form-data; boundary=b0undaryb0undary"
