-- wrk script: posts XML-RPC calls to /RPC2 and prints the driver's format
-- (see bench_stats.h). Each argument after "--" is one call:
--   name               no parameter
--   name,i=50          an integer parameter (several allowed, in order)
--   name,s=127.0.0.1   a string parameter
-- With several calls the connection's requests rotate through them.
-- XML-RPC faults count as errors, next to wrk's own (status >= 400 included).

local requests_ = {}
local next_ = 0
faults = 0  -- global: done() reads it through thread:get
local threads = {}

local function xml_escape(text)
  return (text:gsub("&", "&amp;"):gsub("<", "&lt;"):gsub(">", "&gt;"))
end

local function call_body(call)
  local name, rest = call:match("^([^,]+)(.*)$")
  local params = {}
  for kind, value in rest:gmatch(",([is])=([^,]*)") do
    local tag = kind == "i" and "i4" or "string"
    params[#params + 1] = "<param><value><" .. tag .. ">" .. xml_escape(value) .. "</" .. tag .. "></value></param>"
  end
  return "<?xml version=\"1.0\"?><methodCall><methodName>" .. name .. "</methodName><params>"
    .. table.concat(params) .. "</params></methodCall>"
end

function setup(thread)
  threads[#threads + 1] = thread
end

function init(args)
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "text/xml"
  for _, call in ipairs(args) do
    requests_[#requests_ + 1] = wrk.format(nil, "/RPC2", nil, call_body(call))
  end
end

function request()
  next_ = next_ % #requests_ + 1
  return requests_[next_]
end

function response(status, headers, body)
  if body:find("<fault>", 1, true) then
    faults = faults + 1
  end
end

function done(summary, latency, requests)
  local errors = summary.errors.connect + summary.errors.read + summary.errors.write
    + summary.errors.status + summary.errors.timeout
  for _, thread in ipairs(threads) do
    errors = errors + thread:get("faults")
  end
  io.write(string.format("RESULT calls=%d seconds=%.6f errors=%d\n",
    summary.requests, summary.duration / 1e6, errors))
  local points = {}
  for p = 1, 99 do points[#points + 1] = p end
  for _, p in ipairs({99.5, 99.9, 99.99}) do points[#points + 1] = p end
  for _, p in ipairs(points) do
    io.write(string.format("PCT %g %.1f\n", p, latency:percentile(p)))
  end
  io.write(string.format("PCT 100 %.1f\n", latency.max))
end
