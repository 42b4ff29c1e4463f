-- wrk: POSTs the JSON file named by KOVA_BODY.
local f = assert(io.open(os.getenv("KOVA_BODY"), "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
wrk.headers["Content-Type"] = "application/json"
f:close()
