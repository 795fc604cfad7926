package harness

import (
	"encoding/json"
	"net/http"
	"reflect"
	"testing"

	"github.com/mattermost/mattermost/server/public/model"
)

// Agent tokens across the Go bridge: the admin check is the SDK's HasPermissionTo, a channel's
// type its GetChannel, the bot's membership its GetChannelMember; each answer, 404s included,
// reaches the plugin as the server gives it.
func TestAgentTokens(t *testing.T) {
	api := NewFakeAPI()
	r := Start(t, api)
	const admin, someone = "adminuserid000000000000001", "someoneuserid0000000000001"
	const open, private, direct, group = "openchannelid0000000000001", "privatechannelid0000000001", "directchannelid00000000001", "groupchannelid000000000001"
	api.makeAdmin(admin)
	api.addChannel(open, model.ChannelTypeOpen, false)
	api.addChannel(private, model.ChannelTypePrivate, true)
	api.addChannel(direct, model.ChannelTypeDirect, true)
	api.addChannel(group, model.ChannelTypeGroup, true)
	as := func(user string) http.Header { return http.Header{"Mattermost-User-Id": {user}} }

	t.Run("admin routes", func(t *testing.T) {
		expect(t, r.doWith(t, "GET", "/api/v1/admin/tokens", as(someone), ""), 403, jsonType, `{"error":"system admin only"}`+"\n")
		expect(t, r.authed(t, "GET", "/api/v1/admin/tokens", ""), 401, plainType, `{"error": "unauthorized"}`+"\n")
		api.takeAsked()
		expect(t, r.doWith(t, "GET", "/api/v1/admin/tokens", as(admin), ""), 200, jsonType, "[]\n")
		if asked := api.takeAsked(); !reflect.DeepEqual(asked, []string{"manage_system"}) {
			t.Fatalf("permissions asked %v", asked)
		}
	})

	newToken := func(body string) (string, string) {
		got := r.doWith(t, "POST", "/api/v1/admin/tokens", as(admin), body)
		if got.status != 201 {
			t.Fatalf("create answered %d %s", got.status, got.body)
		}
		var made struct{ ID, Token string }
		if err := json.Unmarshal([]byte(got.body), &made); err != nil {
			t.Fatal(err)
		}
		return made.ID, made.Token
	}
	_, listed := newToken(`{"name":"listed","channel_ids":["` + open + `","` + direct + `"]}`)
	memberID, member := newToken(`{"name":"member","member_channels":true}`)

	const forbidden = `{"error":"this credential may not use this channel"}` + "\n"
	cases := []struct {
		name, token, channel string
		status               int
	}{
		{"listed channel", listed, open, 201},
		{"listed direct message", listed, direct, 403},
		{"channel not listed", listed, private, 403},
		{"the bot's channel", member, private, 201},
		{"a channel without the bot", member, open, 403},
		{"a group message with the bot", member, group, 403},
		{"a channel the server does not know", member, "nochannelid000000000000001", 403},
	}
	for i, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			key := "tok-" + string(rune('a'+i))
			got := r.doWith(t, "POST", "/api/v1/sessions", http.Header{"X-Pulseboard-Secret": {c.token}},
				`{"session_key":"`+key+`","channel_id":"`+c.channel+`"}`)
			if got.status != c.status {
				t.Fatalf("answered %d %s, want %d", got.status, got.body, c.status)
			}
			if c.status == 403 && got.body != forbidden {
				t.Fatalf("body %q", got.body)
			}
		})
	}

	t.Run("revoked", func(t *testing.T) {
		header := http.Header{"X-Pulseboard-Secret": {member}}
		if got := r.doWith(t, "GET", "/api/v1/health", header, ""); got.status != 200 {
			t.Fatalf("before revoking: %d %s", got.status, got.body)
		}
		expect(t, r.doWith(t, "DELETE", "/api/v1/admin/tokens/"+memberID, as(admin), ""), 200, jsonType, `{"status":"revoked"}`+"\n")
		expect(t, r.doWith(t, "GET", "/api/v1/health", header, ""), 401, plainType, `{"error": "unauthorized"}`+"\n")
	})

	t.Run("a server that cannot tell", func(t *testing.T) {
		api.fail("GetChannelMember", model.NewAppError("GetChannelMember", "store.sql.error", nil, "db down", http.StatusInternalServerError))
		defer api.fail("GetChannelMember", nil)
		_, again := newToken(`{"name":"again","member_channels":true}`)
		got := r.doWith(t, "POST", "/api/v1/sessions", http.Header{"X-Pulseboard-Secret": {again}}, `{"session_key":"tok-x","channel_id":"`+private+`"}`)
		if got.status != 500 {
			t.Fatalf("answered %d %s", got.status, got.body)
		}
	})
}
