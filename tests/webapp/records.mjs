// What the server sends the card: the websocket event's name, and a session record as the event
// and the read route carry it, with the fields a test does not care about at their zero values.
export const EVENT = "custom_com.ferncove.pulseboard_update";

export function sessionRecord(fields) {
  return {
    session_key: "",
    post_id: "",
    channel_id: "",
    agent_id: "",
    status: "active",
    lines: [],
    elapsed_ms: 0,
    token_count: 0,
    start_time_ms: 0,
    ...fields,
  };
}

// The websocket message that carries `record` to the channel's members.
export const sessionEvent = (record, channelId) => ({
  event: EVENT,
  data: record,
  broadcast: { channel_id: channelId },
  seq: 1,
});
