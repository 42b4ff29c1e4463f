-- wrk: every connection waits KOVA_DELAY_MS between its requests, so the
-- load is set by the connection count instead of by how fast replies come.
local pause = tonumber(os.getenv("KOVA_DELAY_MS") or "1")
function delay()
  return pause
end
