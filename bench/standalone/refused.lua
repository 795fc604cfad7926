-- The host's floor: the plugin's health route without the secret, which the plugin answers 401
-- from the header alone. Any other status counts as an error.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  wrong = 0
  wrk.method = "GET"
  wrk.path = "/plugins/com.ferncove.pulseboard/api/v1/health"
end

function response(status, headers, body)
  if status ~= 401 then wrong = wrong + 1 end
end

function done(summary, latency, requests)
  local bad = summary.errors.connect + summary.errors.read + summary.errors.write +
    summary.errors.timeout
  for _, t in ipairs(threads) do bad = bad + t:get("wrong") end
  io.write(string.format("requests %d\n", summary.requests))
  io.write(string.format("seconds %.3f\n", summary.duration / 1e6))
  io.write(string.format("errors %d\n", bad))
  io.write(string.format("p50_us %d\n", latency:percentile(50)))
  io.write(string.format("p99_us %d\n", latency:percentile(99)))
end
