-- One connection per wrk thread, each walking its own sessions through create, three updates and
-- a finish, so every request finds the state it expects. Each update reports more time and
-- tokens than the one before, as an agent's do, so each one changes the stored record.
local threads = {}
local next_id = 0

function setup(thread)
  thread:set("tid", next_id)
  next_id = next_id + 1
  table.insert(threads, thread)
end

function init(args)
  counter = 0
  secret = os.getenv("PB_SECRET")
  prefix = "/plugins/com.ferncove.pulseboard/api/v1/sessions"
  auth = { ["Authorization"] = "Bearer " .. secret, ["Content-Type"] = "application/json" }
end

function request()
  local phase = counter % 5
  local key = "b" .. tid .. "-" .. math.floor(counter / 5)
  if os.getenv("PB_MIX") == "updates" then
    -- One create per connection, then updates only.
    phase = counter == 0 and 0 or 1
    key = "b" .. tid
  end
  if phase == 0 then
    return wrk.format("POST", prefix, auth,
      '{"session_key":"' .. key .. '","channel_id":"bench-' .. tid .. '","agent_id":"wrk"}')
  elseif phase == 4 then
    return wrk.format("DELETE", prefix .. "/" .. key, auth)
  end
  return wrk.format("PUT", prefix .. "/" .. key, auth,
    '{"status":"active","lines":["step ' .. phase .. '"],"elapsed_ms":' .. (counter * 500) ..
    ',"token_count":' .. (counter * 10) .. '}')
end

-- The walk moves on when an answer comes: wrk also calls request() once while starting a
-- thread and drops what it returns.
function response(status, headers, body)
  counter = counter + 1
end

function done(summary, latency, requests)
  io.write(string.format("requests %d\n", summary.requests))
  io.write(string.format("seconds %.3f\n", summary.duration / 1e6))
  io.write(string.format("errors %d\n", summary.errors.status + summary.errors.connect +
    summary.errors.read + summary.errors.write + summary.errors.timeout))
  io.write(string.format("p50_us %d\n", latency:percentile(50)))
  io.write(string.format("p99_us %d\n", latency:percentile(99)))
end
