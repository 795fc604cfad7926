package harness

import (
	"strings"
	"testing"

	"github.com/mattermost/mattermost/server/public/model"
	"github.com/mattermost/mattermost/server/public/plugin"
)

func TestSlashCommand(t *testing.T) {
	api := NewFakeAPI()
	r := Start(t, api)
	const channel, other = "channelid0000000000000000a", "channelid0000000000000000b"
	const reader, outsider = "readeruserid00000000000001", "outsideruserid000000000001"
	api.grant(reader, channel)

	// Registered at activation, for every team.
	c := api.command("pulseboard")
	if c == nil {
		t.Fatal("no command registered at activation")
	}
	if c.DisplayName != "Pulse Board" || !c.AutoComplete || c.AutoCompleteHint != "[list|help]" || c.AutoCompleteDesc == "" || c.TeamId != "" {
		t.Fatalf("registered %+v", c)
	}

	for _, s := range []struct{ key, channel string }{{"run-here", channel}, {"done-here", channel}, {"run-there", other}} {
		got := r.authed(t, "POST", "/api/v1/sessions", `{"session_key":"`+s.key+`","channel_id":"`+s.channel+`","agent_id":"@all"}`)
		if got.status != 201 {
			t.Fatalf("create %s answered %d %s", s.key, got.status, got.body)
		}
	}
	expect(t, r.authed(t, "PUT", "/api/v1/sessions/run-here", `{"status":"active","lines":["<b>built</b>"],"elapsed_ms":900}`), 200, jsonType, `{"status":"ok"}`+"\n")
	expect(t, r.authed(t, "DELETE", "/api/v1/sessions/done-here", `{"status":"failed","lines":["2 tests failed"]}`), 200, jsonType, `{"status":"failed"}`+"\n")

	run := func(user, command string) *model.CommandResponse {
		t.Helper()
		resp, appErr := r.Hooks.ExecuteCommand(&plugin.Context{}, &model.CommandArgs{UserId: user, ChannelId: channel, TeamId: "teamid", Command: command})
		if appErr != nil {
			t.Fatalf("%s: %v", command, appErr)
		}
		if resp.ResponseType != model.CommandResponseTypeEphemeral {
			t.Fatalf("%s answered as %q, not to the caller alone", command, resp.ResponseType)
		}
		return resp
	}
	text := run(reader, "/pulseboard").Text
	for _, want := range []string{
		"Pulse Board in this channel: 1 running, 1 ended recently.",
		"active · run-here · @\u200ball · ",
		" · \\<b\\>built\\</b\\>",
		"failed · done-here · @\u200ball · ",
		" · 2 tests failed",
	} {
		if !strings.Contains(text, want) {
			t.Errorf("answer lacks %q:\n%s", want, text)
		}
	}
	if strings.Contains(text, "run-there") {
		t.Errorf("another channel's session in the answer:\n%s", text)
	}
	if got := run(reader, "/pulseboard help").Text; !strings.Contains(got, "X-Pulseboard-Secret") || strings.Contains(got, "s3cret") {
		t.Errorf("help: %s", got)
	}
	if got := run(outsider, "/pulseboard").Text; strings.Contains(got, "run-here") || !strings.Contains(got, "only to those who may read it") {
		t.Errorf("outsider got: %s", got)
	}

	// Withdrawn at deactivation.
	r.deactivate(t)
	if api.command("pulseboard") != nil {
		t.Fatal("command still registered after deactivation")
	}
	api.mu.Lock()
	dropped := append([]string(nil), api.dropped...)
	api.mu.Unlock()
	if len(dropped) != 1 || dropped[0] != "/pulseboard" {
		t.Fatalf("unregistered %q", dropped)
	}
}

func TestSlashCommandRefusedStillActivates(t *testing.T) {
	api := NewFakeAPI()
	api.fail("RegisterCommand", &model.AppError{Id: "cmd.err", Message: "trigger taken", Where: "RegisterCommand", StatusCode: 400})
	r := Start(t, api)
	expect(t, r.authed(t, "GET", "/api/v1/health", ""), 200, jsonType, `{"active_sessions":0,"plugin_id":"com.ferncove.pulseboard","status":"healthy"}`+"\n")
	var warned bool
	for _, l := range api.takeLogs() {
		if l.level == "warn" && l.msg == "Failed to register the slash command" && len(l.pairs) == 2 && strings.Contains(l.pairs[1].(string), "trigger taken") {
			warned = true
		}
	}
	if !warned {
		t.Fatal("the refused registration was not logged")
	}
}
