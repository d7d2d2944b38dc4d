-- wrk script: one resumable upload per request, created with all its bytes
-- (creation-with-upload), so the photo is published by the POST itself.
local f = assert(io.open(os.getenv("BENCH_FILE"), "rb"))
local bytes = f:read("*a")
f:close()
wrk.method = "POST"
wrk.body = bytes
wrk.headers["Tus-Resumable"] = "1.0.0"
wrk.headers["Upload-Length"] = tostring(#bytes)
wrk.headers["Upload-Metadata"] = "project YmVuY2g=,device_id d3JrLTE=,filename cGljdHVyZS5qcGc="
wrk.headers["Content-Type"] = "application/offset+octet-stream"
