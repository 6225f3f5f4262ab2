-- PUTs one body of BODY_BYTES bytes per request.
local n = tonumber(os.getenv("BODY_BYTES"))
wrk.method = "PUT"
wrk.body = string.rep("v", n)
