-- Requests for the real-server load run. PB_MODE=mix: each wrk thread (one connection) walks its
-- own sessions through create, three updates and a finish; PB_MODE=updates: each thread opens one
-- session (its key tagged PB_RUN) and then only updates it; otherwise GET PB_PATH. Every request
-- carries the header PB_HEADER ("Name: value", may be empty); sessions are under PB_PREFIX.
local next_id = 0

function setup(thread)
  thread:set("tid", next_id)
  next_id = next_id + 1
end

function init(args)
  counter = 0
  mode = os.getenv("PB_MODE") or "get"
  path = os.getenv("PB_PATH") or "/"
  channel = os.getenv("PB_CHANNEL") or ""
  prefix = os.getenv("PB_PREFIX") or "/plugins/com.ferncove.pulseboard/api/v1/sessions"
  run = os.getenv("PB_RUN") or "0"
  headers = { ["Content-Type"] = "application/json" }
  local h = os.getenv("PB_HEADER") or ""
  local name, value = h:match("^([^:]+):%s*(.*)$")
  if name then headers[name] = value end
end

local function create(key)
  return wrk.format("POST", prefix, headers,
    '{"session_key":"' .. key .. '","channel_id":"' .. channel .. '","agent_id":"wrk"}')
end

local function update(key, step)
  return wrk.format("PUT", prefix .. "/" .. key, headers,
    '{"status":"active","lines":["step ' .. step .. '"],"elapsed_ms":' .. (step * 500) ..
    ',"token_count":' .. (step * 10) .. '}')
end

function request()
  if mode == "updates" then
    local key = "u" .. tid .. "-" .. run
    if counter == 0 then return create(key) end
    return update(key, counter % 3 + 1)
  end
  if mode ~= "mix" then
    return wrk.format("GET", path, headers)
  end
  local phase = counter % 5
  local key = "w" .. tid .. "-" .. math.floor(counter / 5)
  if phase == 0 then
    return create(key)
  elseif phase == 4 then
    return wrk.format("DELETE", prefix .. "/" .. key, headers)
  end
  return update(key, phase)
end

-- The walk moves on when an answer comes: wrk also calls request() once while starting a thread
-- and drops what it returns.
function response(status, headers, body)
  counter = counter + 1
end

function done(summary, latency, requests)
  io.write(string.format("requests %d\n", summary.requests))
  io.write(string.format("seconds %.3f\n", summary.duration / 1e6))
  io.write(string.format("errors %d\n", summary.errors.connect + summary.errors.read +
    summary.errors.write + summary.errors.timeout))
  io.write(string.format("non2xx %d\n", summary.errors.status))
  io.write(string.format("p50_us %d\n", latency:percentile(50)))
  io.write(string.format("p99_us %d\n", latency:percentile(99)))
end
