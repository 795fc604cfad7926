package harness

import (
	"encoding/json"
	"fmt"
	"io"
	"maps"
	"net/http"
	"reflect"
	"strings"
	"sync"
	"testing"

	"github.com/mattermost/mattermost/server/public/model"
)

type answer struct {
	status int
	header http.Header
	body   string
}

func (r *Running) do(tb testing.TB, method, path string, auth []string, body string) answer {
	tb.Helper()
	h := http.Header{}
	for _, a := range auth {
		h.Add("Authorization", a)
	}
	return r.doWith(tb, method, path, h, body)
}

// doWith sends exactly the header fields given.
func (r *Running) doWith(tb testing.TB, method, path string, h http.Header, body string) answer {
	tb.Helper()
	return r.send(tb, method, path, h, strings.NewReader(body))
}

// send sends the body as the client does for its kind of reader: with its length when it knows
// it, chunked when it does not.
func (r *Running) send(tb testing.TB, method, path string, h http.Header, body io.Reader) answer {
	tb.Helper()
	req, err := http.NewRequest(method, r.URL+path, body)
	if err != nil {
		tb.Fatal(err)
	}
	for name, values := range h {
		for _, v := range values {
			req.Header.Add(name, v)
		}
	}
	resp, err := http.DefaultClient.Do(req)
	if err != nil {
		tb.Fatal(err)
	}
	defer resp.Body.Close()
	b, err := io.ReadAll(resp.Body)
	if err != nil {
		tb.Fatal(err)
	}
	return answer{resp.StatusCode, resp.Header, string(b)}
}

var ok = []string{"Bearer s3cret"}

func (r *Running) authed(tb testing.TB, method, path, body string) answer {
	tb.Helper()
	return r.do(tb, method, path, ok, body)
}

func expect(tb testing.TB, got answer, status int, contentType, body string) {
	tb.Helper()
	if got.status != status || got.body != body {
		tb.Fatalf("answer %d %q, want %d %q", got.status, got.body, status, body)
	}
	if ct := got.header.Get("Content-Type"); ct != contentType {
		tb.Fatalf("Content-Type %q, want %q", ct, contentType)
	}
}

const (
	plainType = "text/plain; charset=utf-8"
	jsonType  = "application/json"
)

// asServerSends turns a value the server received into the JSON its clients get.
func asServerSends(tb testing.TB, v any) string {
	tb.Helper()
	b, err := json.Marshal(v)
	if err != nil {
		tb.Fatal(err)
	}
	return string(b)
}

// canonical is the JSON a client gets for `text` once it went through a map on the server:
// object keys sorted, every number as written.
func canonical(tb testing.TB, text string) string {
	tb.Helper()
	dec := json.NewDecoder(strings.NewReader(text))
	dec.UseNumber()
	var v any
	if err := dec.Decode(&v); err != nil {
		tb.Fatal(err)
	}
	return asServerSends(tb, v)
}

func TestActivation(t *testing.T) {
	t.Run("configures, ensures the bot and logs once", func(t *testing.T) {
		api := NewFakeAPI()
		Start(t, api)
		if n := api.count("LoadPluginConfiguration"); n != 1 {
			t.Fatalf("settings loaded %d times at activation, want 1", n)
		}
		if len(api.bots) != 1 || api.bots[0].Username != "pulseboard" || api.bots[0].DisplayName != "Pulse Board" {
			t.Fatalf("bot ensured as %+v", api.bots)
		}
		logs := api.takeLogs()
		want := []logLine{{"info", "FernCove Pulse Board plugin activated", nil}}
		if !reflect.DeepEqual(logs, want) {
			t.Fatalf("logs %+v, want %+v", logs, want)
		}
	})
	t.Run("fails clearly without a bot account", func(t *testing.T) {
		api := NewFakeAPI()
		api.fail("EnsureBotUser", &model.AppError{Id: "bot.err", Message: "cannot create bot", Where: "EnsureBotUser", StatusCode: 500})
		env := NewEnvironment(t, api)
		defer env.Shutdown()
		_, activated, err := env.Activate(pluginID)
		if err == nil || activated {
			t.Fatal("activation succeeded without a bot account")
		}
		if want := `failed to ensure the bot account "pulseboard": EnsureBotUser: cannot create bot`; !strings.Contains(err.Error(), want) {
			t.Fatalf("error %q does not say %q", err, want)
		}
		for _, l := range api.takeLogs() {
			if l.msg == "FernCove Pulse Board plugin activated" {
				t.Fatal("activation line logged although activation failed")
			}
		}
	})
}

func TestAuthenticationAndRouting(t *testing.T) {
	r := Start(t, NewFakeAPI())
	const health = `{"active_sessions":0,"plugin_id":"com.ferncove.pulseboard","status":"healthy"}` + "\n"
	const unauthorized = `{"error": "unauthorized"}` + "\n"
	const notFound = "404 page not found\n"
	cases := []struct {
		name         string
		method, path string
		auth         []string
		secret       []string // X-Pulseboard-Secret values
		status       int
		ctype, body  string
	}{
		{"health", "GET", "/api/v1/health", ok, nil, 200, jsonType, health},
		{"query ignored", "GET", "/api/v1/health?verbose=1", ok, nil, 200, jsonType, health},
		{"no header", "GET", "/api/v1/health", nil, nil, 401, plainType, unauthorized},
		{"lower-case scheme", "GET", "/api/v1/health", []string{"bearer s3cret"}, nil, 401, plainType, unauthorized},
		{"extra space", "GET", "/api/v1/health", []string{"Bearer  s3cret"}, nil, 401, plainType, unauthorized},
		{"only the first header counts", "GET", "/api/v1/health", []string{"Bearer wrong", "Bearer s3cret"}, nil, 401, plainType, unauthorized},
		{"first header right", "GET", "/api/v1/health", []string{"Bearer s3cret", "Bearer wrong"}, nil, 200, jsonType, health},
		{"unknown path unauthenticated", "GET", "/nowhere", nil, nil, 401, plainType, unauthorized},
		{"trailing slash", "GET", "/api/v1/health/", ok, nil, 404, plainType, notFound},
		{"upper case", "GET", "/API/v1/health", ok, nil, 404, plainType, notFound},
		{"POST on health", "POST", "/api/v1/health", ok, nil, 404, plainType, notFound},
		{"PUT on collection", "PUT", "/api/v1/sessions", ok, nil, 404, plainType, notFound},
		{"empty listing", "GET", "/api/v1/sessions", ok, nil, 200, jsonType, "null\n"},
		{"update of empty key", "PUT", "/api/v1/sessions/", ok, nil, 404, jsonType, `{"error":"session not found"}` + "\n"},
		{"finish of unknown key", "DELETE", "/api/v1/sessions/a/b", ok, nil, 404, jsonType, `{"error":"session not found"}` + "\n"},
		{"secret header", "GET", "/api/v1/health", nil, []string{"s3cret"}, 200, jsonType, health},
		{"secret header, bearer wrong", "GET", "/api/v1/health", []string{"Bearer wrong"}, []string{"s3cret"}, 200, jsonType, health},
		{"bearer right, secret header wrong", "GET", "/api/v1/health", ok, []string{"wrong"}, 200, jsonType, health},
		{"both wrong", "GET", "/api/v1/health", []string{"Bearer wrong"}, []string{"wrong"}, 401, plainType, unauthorized},
		{"secret header with the scheme word", "GET", "/api/v1/health", nil, []string{"Bearer s3cret"}, 401, plainType, unauthorized},
		{"only the first secret header counts", "GET", "/api/v1/health", nil, []string{"wrong", "s3cret"}, 401, plainType, unauthorized},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			h := http.Header{}
			for _, a := range c.auth {
				h.Add("Authorization", a)
			}
			for _, v := range c.secret {
				h.Add("X-Pulseboard-Secret", v)
			}
			got := r.doWith(t, c.method, c.path, h, "{}")
			expect(t, got, c.status, c.ctype, c.body)
			if c.ctype == plainType && got.header.Get("X-Content-Type-Options") != "nosniff" {
				t.Fatal("plain answer without nosniff")
			}
		})
	}
	t.Run("no secret configured", func(t *testing.T) {
		api := NewFakeAPI()
		api.setSettings(map[string]any{})
		r := Start(t, api)
		expect(t, r.do(t, "GET", "/api/v1/health", []string{"Bearer "}, ""), 401, plainType, unauthorized)
	})
}

func TestSessionLifecycle(t *testing.T) {
	api := NewFakeAPI()
	r := Start(t, api)
	api.takeLogs()

	// Open.
	got := r.authed(t, "POST", "/api/v1/sessions", `{"session_key":"run-42","channel_id":"channelid0000000000000000a","agent_id":"agent-7"}`)
	const postID = "post0000000000000000000001"
	expect(t, got, 201, jsonType, `{"post_id":"`+postID+`","session_key":"run-42"}`+"\n")
	stored, _ := api.value("pb_session_run-42")
	if want := `{"session_key":"run-42","post_id":"` + postID + `","channel_id":"channelid0000000000000000a","agent_id":"agent-7","status":"active","lines":[],"elapsed_ms":0,"token_count":0,"start_time_ms":0}`; stored != want {
		t.Fatalf("stored %s\nwant   %s", stored, want)
	}
	created := api.creates[0]
	if created.UserId != api.botID || created.Type != "custom_pulseboard" || created.Message != "run-42 · agent-7 · active" ||
		created.ChannelId != "channelid0000000000000000a" || created.RootId != "" {
		t.Fatalf("created post %+v", created)
	}
	createdProps := maps.Clone(map[string]any(created.GetProps()))
	if _, ok := createdProps["message_hash"].(string); !ok {
		t.Fatalf("post props %#v: the summary is not marked as the plugin's", createdProps)
	}
	delete(createdProps, "message_hash")
	if want := map[string]any{"session_key": "run-42", "agent_id": "agent-7", "status": "active"}; !reflect.DeepEqual(createdProps, want) {
		t.Fatalf("post props %#v", created.GetProps())
	}
	evs := api.takeEvents()
	if len(evs) != 1 || evs[0].name != "update" {
		t.Fatalf("events %+v", evs)
	}
	if want := (&model.WebsocketBroadcast{ChannelId: "channelid0000000000000000a"}); !reflect.DeepEqual(evs[0].broadcast, want) {
		t.Fatalf("broadcast %+v, want the channel only", evs[0].broadcast)
	}
	// The server's gob decoder gives an empty list back as a nil slice, so clients see null for
	// an empty list as for an absent one; a list with elements arrives whole.
	if want := `{"agent_id":"agent-7","children":null,"elapsed_ms":0,"lines":null,"post_id":"` + postID + `","session_key":"run-42","start_time_ms":0,"status":"active","token_count":0}`; asServerSends(t, evs[0].payload) != want {
		t.Fatalf("payload %s\nwant    %s", asServerSends(t, evs[0].payload), want)
	}

	// Update, with integers past float64's exact range and nested children.
	got = r.authed(t, "PUT", "/api/v1/sessions/run-42", `{"status":"Running","lines":["a<b","x"],"elapsed_ms":9007199254740993,"token_count":-20,"start_time_ms":5,"children":[{"session_key":"sub","lines":["c"],"token_count":9223372036854775807,"children":[{"session_key":"leaf"}]}]}`)
	expect(t, got, 200, jsonType, `{"status":"ok"}`+"\n")
	const child = `{"session_key":"sub","post_id":"","channel_id":"","agent_id":"","status":"","lines":["c"],"elapsed_ms":0,"token_count":9223372036854775807,"children":[{"session_key":"leaf","post_id":"","channel_id":"","agent_id":"","status":"","lines":null,"elapsed_ms":0,"token_count":0,"start_time_ms":0}],"start_time_ms":0}`
	record := `{"session_key":"run-42","post_id":"` + postID + `","channel_id":"channelid0000000000000000a","agent_id":"agent-7","status":"Running","lines":["a\u003cb","x"],"elapsed_ms":9007199254740993,"token_count":-20,"children":[` + child + `],"start_time_ms":5}`
	if stored, _ := api.value("pb_session_run-42"); stored != record {
		t.Fatalf("stored %s\nwant   %s", stored, record)
	}
	evs = api.takeEvents()
	if len(evs) != 1 {
		t.Fatalf("events %+v", evs)
	}
	p := evs[0].payload
	types := map[string]any{"post_id": "", "session_key": "", "agent_id": "", "status": "",
		"lines": []any{}, "elapsed_ms": int64(0), "token_count": int64(0), "children": []any{}, "start_time_ms": int64(0)}
	if len(p) != len(types) {
		t.Fatalf("payload names %v", p)
	}
	for k, v := range types {
		if reflect.TypeOf(p[k]) != reflect.TypeOf(v) {
			t.Fatalf("payload %q arrived as %T, want %T", k, p[k], v)
		}
	}
	if p["elapsed_ms"] != int64(9007199254740993) {
		t.Fatalf("elapsed_ms %v lost digits", p["elapsed_ms"])
	}
	kid := p["children"].([]any)[0].(map[string]any)
	if kid["token_count"] != int64(9223372036854775807) || reflect.TypeOf(kid["children"]) != reflect.TypeOf([]any{}) {
		t.Fatalf("child arrived as %#v", kid)
	}
	if want := canonical(t, `{"agent_id":"agent-7","children":[`+child+`],"elapsed_ms":9007199254740993,"lines":["a\u003cb","x"],"post_id":"`+postID+`","session_key":"run-42","start_time_ms":5,"status":"Running","token_count":-20}`); asServerSends(t, p) != want {
		t.Fatalf("payload %s\nwant    %s", asServerSends(t, p), want)
	}

	// The new status went onto the post at once, with the state a reload draws.
	if len(api.updates) != 1 {
		t.Fatalf("%d post updates after a new status", len(api.updates))
	}
	snap := api.updates[0]
	if snap.Message != "run-42 · agent-7 · Running · x" || snap.GetProp("status") != "Running" ||
		snap.GetProp("finished") != false || snap.GetProp("start_time_ms") != int64(5) {
		t.Fatalf("snapshot post %+v", snap)
	}
	api.updates = nil

	// Listing.
	expect(t, r.authed(t, "GET", "/api/v1/sessions", ""), 200, jsonType, "null\n") // "Running" is not active
	api.Put("pb_session_run-42", strings.Replace(record, `"status":"Running"`, `"status":"active"`, 1))
	expect(t, r.authed(t, "GET", "/api/v1/sessions", ""), 200, jsonType, "["+strings.Replace(record, `"status":"Running"`, `"status":"active"`, 1)+"]\n")

	// Finish: the server's post keeps every field the plugin does not change.
	post := api.post(postID)
	post.IsPinned = true
	post.EditAt = 1700000000999
	post.Hashtags = "#agents"
	post.FileIds = model.StringArray{"file1"}
	post.AddProp("from_server", 1.5)
	post.AddProp("nested", map[string]any{"k": []any{"v"}})
	api.putPost(post)
	expect(t, r.authed(t, "DELETE", "/api/v1/sessions/run-42", ""), 200, jsonType, `{"status":"done"}`+"\n")
	if len(api.updates) != 1 {
		t.Fatalf("%d post updates", len(api.updates))
	}
	want := post.Clone()
	want.AddProp("status", "done")
	want.AddProp("final_lines", []any{"a<b", "x"})
	want.AddProp("elapsed_ms", int64(9007199254740993))
	want.AddProp("token_count", int64(-20))
	want.AddProp("start_time_ms", int64(5))
	want.AddProp("finished", true)
	want.DelProp("lines")
	want.Message = "run-42 · agent-7 · done · x"
	// The children as the snapshot gave them, checked above; the mark of the new message.
	want.AddProp("children", api.updates[0].GetProp("children"))
	want.AddProp("message_hash", api.updates[0].GetProp("message_hash"))
	if got, w := asServerSends(t, api.updates[0]), asServerSends(t, want); got != w {
		t.Fatalf("updated post %s\nwant         %s", got, w)
	}
	props := api.updates[0].GetProps()
	if _, isFloat := props["from_server"].(float64); !isFloat {
		t.Fatalf("server prop retyped to %T", props["from_server"])
	}
	if _, isInt := props["elapsed_ms"].(int64); !isInt {
		t.Fatalf("elapsed_ms prop arrived as %T", props["elapsed_ms"])
	}
	if _, ok := api.value("pb_session_run-42"); ok {
		t.Fatal("record still stored after the finish")
	}
	evs = api.takeEvents()
	if len(evs) != 1 || evs[0].payload["status"] != "done" || evs[0].broadcast.ChannelId != "channelid0000000000000000a" {
		t.Fatalf("finish events %+v", evs)
	}
	expect(t, r.authed(t, "DELETE", "/api/v1/sessions/run-42", ""), 404, jsonType, `{"error":"session not found"}`+"\n")
}

func TestConfigurationLoading(t *testing.T) {
	api := NewFakeAPI()
	r := Start(t, api)
	create := func(key string) int {
		return r.do(t, "POST", "/api/v1/sessions", []string{"Bearer k"}, `{"session_key":"`+key+`","channel_id":"c"}`).status
	}
	cases := []struct {
		name     string
		settings any
		// statuses of two creates in a row
		first, second int
	}{
		{"exact keys", map[string]any{"SharedSecret": "k", "MaxActiveSessions": 1}, 201, 429},
		{"keys as the server lower-cases them", map[string]any{"sharedsecret": "k", "maxactivesessions": 1}, 201, 429},
		{"limit as text takes the default", map[string]any{"sharedsecret": "k", "maxactivesessions": "1"}, 201, 201},
		{"limit with a fraction takes the default", map[string]any{"sharedsecret": "k", "maxactivesessions": 1.5}, 201, 201},
		{"limit 0 takes the default", map[string]any{"sharedsecret": "k", "maxactivesessions": 0}, 201, 201},
		{"secret missing refuses", map[string]any{"maxactivesessions": 1}, 401, 401},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			api.mu.Lock()
			api.kv = map[string][]byte{}
			api.mu.Unlock()
			api.setSettings(c.settings)
			if err := r.Hooks.OnConfigurationChange(); err != nil {
				t.Fatal(err)
			}
			if a, b := create("one"), create("two"); a != c.first || b != c.second {
				t.Fatalf("creates answered %d, %d; want %d, %d", a, b, c.first, c.second)
			}
		})
	}
	t.Run("a failed load keeps the configuration in force", func(t *testing.T) {
		api.setSettings(map[string]any{"sharedsecret": "k"})
		if err := r.Hooks.OnConfigurationChange(); err != nil {
			t.Fatal(err)
		}
		api.fail("LoadPluginConfiguration", &model.AppError{Id: "cfg", Message: "config store down", Where: "LoadPluginConfiguration", StatusCode: 500})
		defer api.fail("LoadPluginConfiguration", nil)
		api.setSettings(map[string]any{"sharedsecret": "other"})
		err := r.Hooks.OnConfigurationChange()
		if err == nil || !strings.HasPrefix(err.Error(), "failed to load plugin configuration: ") {
			t.Fatalf("hook answered %v", err)
		}
		if got := r.do(t, "GET", "/api/v1/health", []string{"Bearer k"}, "").status; got != 200 {
			t.Fatalf("previous secret refused after a failed load: %d", got)
		}
	})
}

func TestHostFailures(t *testing.T) {
	api := NewFakeAPI()
	r := Start(t, api)
	hostErr := &model.AppError{Id: "store.err", Message: "Failed to list", DetailedError: "db down", Where: "SqlKeyValueStore.List", StatusCode: 500}

	t.Run("listing", func(t *testing.T) {
		// The index cannot be read, and neither can the walk that stands in for it.
		api.fail("KVGet", hostErr)
		defer api.fail("KVGet", nil)
		api.fail("KVList", hostErr)
		defer api.fail("KVList", nil)
		expect(t, r.authed(t, "GET", "/api/v1/sessions", ""), 500, jsonType, `{"error":"kv list: SqlKeyValueStore.List: Failed to list, db down"}`+"\n")
		if got := r.authed(t, "GET", "/api/v1/health", ""); !strings.Contains(got.body, `"active_sessions":0`) {
			t.Fatalf("health answered %d %s", got.status, got.body)
		}
	})
	t.Run("post creation", func(t *testing.T) {
		api.fail("CreatePost", &model.AppError{Id: "p", Message: model.NoTranslation, DetailedError: "channel archived", Where: "CreatePost", StatusCode: 400})
		defer api.fail("CreatePost", nil)
		expect(t, r.authed(t, "POST", "/api/v1/sessions", `{"session_key":"s","channel_id":"c"}`), 500, jsonType, `{"error":"CreatePost: channel archived"}`+"\n")
		if len(api.takeEvents()) != 0 {
			t.Fatal("event sent for a post that was not created")
		}
	})
	t.Run("save after creation", func(t *testing.T) {
		api.fail("KVSet", &model.AppError{Id: "kv", Message: "key too long", Where: "KVSet", StatusCode: 400})
		defer api.fail("KVSet", nil)
		api.takeLogs()
		// The host's error reaches the plugin with its text form intact.
		got := r.authed(t, "POST", "/api/v1/sessions", `{"session_key":"s","channel_id":"c"}`)
		logs := api.takeLogs()
		const text = "kv set: KVSet: key too long"
		if !strings.Contains(got.body, text) && (len(logs) == 0 || !reflect.DeepEqual(logs[0].pairs, []any{"error", text})) {
			t.Fatalf("create answered %d %s, logged %+v; the host error %q is lost", got.status, got.body, logs, text)
		}
	})
	t.Run("finish without its post", func(t *testing.T) {
		api.takeEvents()
		api.Put("pb_session_gone", `{"session_key":"gone","post_id":"nopost","channel_id":"c","agent_id":"","status":"active","lines":[],"elapsed_ms":0,"token_count":0,"start_time_ms":0}`)
		before := len(api.updates)
		expect(t, r.authed(t, "DELETE", "/api/v1/sessions/gone", ""), 200, jsonType, `{"status":"done"}`+"\n")
		if len(api.updates) != before {
			t.Fatal("a post was updated although none was found")
		}
		if evs := api.takeEvents(); len(evs) != 1 || evs[0].payload["status"] != "done" {
			t.Fatalf("events %+v", evs)
		}
	})
}

// Reading one session: with the secret, or as a user the server logged in (the server sets
// Mattermost-User-Id only then; here the test plays the server) who may read the record's channel.
func TestReadSession(t *testing.T) {
	api := NewFakeAPI()
	r := Start(t, api)
	const channel = "channelid0000000000000000a"
	const reader, outsider = "readeruserid00000000000001", "outsideruserid000000000001"
	api.grant(reader, channel)
	api.grant(outsider, "otherchannelid000000000001")
	open := func(key string) string {
		got := r.authed(t, "POST", "/api/v1/sessions", `{"session_key":"`+key+`","channel_id":"`+channel+`","agent_id":"agent-7"}`)
		if got.status != 201 {
			t.Fatalf("create answered %d %s", got.status, got.body)
		}
		var c struct {
			PostID string `json:"post_id"`
		}
		if err := json.Unmarshal([]byte(got.body), &c); err != nil {
			t.Fatal(err)
		}
		return c.PostID
	}
	open("run-42")
	expect(t, r.authed(t, "PUT", "/api/v1/sessions/run-42", `{"status":"active","lines":["<b>built</b>"],"elapsed_ms":900}`), 200, jsonType, `{"status":"ok"}`+"\n")
	listed := r.authed(t, "GET", "/api/v1/sessions", "").body
	if !strings.HasPrefix(listed, "[") || !strings.HasSuffix(listed, "]\n") {
		t.Fatalf("listing %q", listed)
	}
	record := listed[1:len(listed)-2] + "\n" // the one element, as the listing wrote it
	const notFound = `{"error":"session not found"}` + "\n"
	const unauthorized = `{"error": "unauthorized"}` + "\n"
	user := func(id string) http.Header { return http.Header{"Mattermost-User-Id": {id}} }
	cases := []struct {
		name        string
		method      string
		header      http.Header
		status      int
		ctype, body string
		asked       []string
	}{
		{"bearer secret", "GET", http.Header{"Authorization": {"Bearer s3cret"}}, 200, jsonType, record, nil},
		{"secret header", "GET", http.Header{"X-Pulseboard-Secret": {"s3cret"}}, 200, jsonType, record, nil},
		{"user who may read the channel", "GET", user(reader), 200, jsonType, record, []string{"read_channel"}},
		{"user who may read another channel only", "GET", user(outsider), 404, jsonType, notFound, []string{"read_channel"}},
		{"neither secret nor user", "GET", http.Header{}, 401, plainType, unauthorized, nil},
		{"user may not update", "PUT", user(reader), 401, plainType, unauthorized, nil},
		{"user may not finish", "DELETE", user(reader), 401, plainType, unauthorized, nil},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			api.takeAsked()
			expect(t, r.doWith(t, c.method, "/api/v1/sessions/run-42", c.header, `{"status":"hijacked"}`), c.status, c.ctype, c.body)
			if asked := api.takeAsked(); !reflect.DeepEqual(asked, c.asked) {
				t.Fatalf("permissions asked %v, want %v", asked, c.asked)
			}
		})
	}
	t.Run("missing key", func(t *testing.T) {
		expect(t, r.doWith(t, "GET", "/api/v1/sessions/never", user(reader), ""), 404, jsonType, notFound)
		expect(t, r.authed(t, "GET", "/api/v1/sessions/never", ""), 404, jsonType, notFound)
	})
	// A later create with the same key replaces the record; the route returns the record as it
	// is, and the client compares its post id with the post's own.
	t.Run("record of a later post", func(t *testing.T) {
		first := open("run-43")
		second := open("run-43")
		if first == second {
			t.Fatal("two creates made one post")
		}
		got := r.doWith(t, "GET", "/api/v1/sessions/run-43", user(reader), "")
		if got.status != 200 || !strings.Contains(got.body, `"post_id":"`+second+`"`) {
			t.Fatalf("answer %d %s, want the record of post %s", got.status, got.body, second)
		}
	})
}

// A key whose stored form ("pb_session_" and the escaped key) is over the server's 150 characters
// is refused before any post is made; an update or finish of it asks the server nothing.
func TestKeysTheServerCannotStore(t *testing.T) {
	api := NewFakeAPI()
	r := Start(t, api)
	cases := []struct {
		name string
		key  string
		fits bool
	}{
		{"139 plain characters", strings.Repeat("a", 139), true},
		{"140 plain characters", strings.Repeat("a", 140), false},
		{"47 slashes", strings.Repeat("/", 47), false},
		{"24 e-acutes", strings.Repeat("é", 24), false},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			body, _ := json.Marshal(map[string]string{"session_key": c.key, "channel_id": "c"})
			creates, sets := api.count("CreatePost"), api.count("KVSet")
			got := r.authed(t, "POST", "/api/v1/sessions", string(body))
			if c.fits {
				if got.status != 201 {
					t.Fatalf("create answered %d %s", got.status, got.body)
				}
				expect(t, r.authed(t, "DELETE", "/api/v1/sessions/"+c.key, ""), 200, jsonType, `{"status":"done"}`+"\n")
				return
			}
			expect(t, got, 400, jsonType, `{"error":"session_key too long"}`+"\n")
			if api.count("CreatePost") != creates || api.count("KVSet") != sets {
				t.Fatal("a post or a record was made for a key that cannot be stored")
			}
			gets := api.count("KVGet")
			expect(t, r.authed(t, "PUT", "/api/v1/sessions/"+c.key, "{}"), 404, jsonType, `{"error":"session not found"}`+"\n")
			expect(t, r.authed(t, "DELETE", "/api/v1/sessions/"+c.key, ""), 404, jsonType, `{"error":"session not found"}`+"\n")
			if api.count("KVGet") != gets {
				t.Fatal("the server was asked for a key that cannot be stored")
			}
		})
	}
}

// The listing over several pages, with records of every kind: the host reads of a page overlap,
// yet order and skip rules are the walk's.
func TestListingWalk(t *testing.T) {
	api := NewFakeAPI()
	r := Start(t, api)
	var want []string
	for i := range 250 {
		key := fmt.Sprintf("k%03d", i)
		status := "active"
		switch i % 5 {
		case 1:
			status = "interrupted"
		case 2:
			status = "Active"
		}
		rec := `{"session_key":"` + key + `","post_id":"p","channel_id":"c","agent_id":"","status":"` + status + `","lines":[],"elapsed_ms":0,"token_count":0,"start_time_ms":0}`
		switch {
		case i == 7:
			rec = "not json"
		case i == 8:
			api.failGet["pb_session_"+key] = &model.AppError{Id: "x", Message: "read failed", Where: "KVGet", StatusCode: 500}
		case status == "active":
			want = append(want, rec)
		}
		api.Put("pb_session_"+key, rec)
	}
	api.Put("other", `{"status":"active"}`)
	listsBefore := api.count("KVList")
	expect(t, r.authed(t, "GET", "/api/v1/sessions", ""), 200, jsonType, "["+strings.Join(want, ",")+"]\n")
	// Listed twice (the second time to see that nothing moved): four pages each.
	if n := api.count("KVList") - listsBefore; n != 8 {
		t.Fatalf("%d key pages asked for 251 keys, want 8", n)
	}
	expect(t, r.authed(t, "GET", "/api/v1/health", ""), 200, jsonType, fmt.Sprintf(`{"active_sessions":%d,"plugin_id":"com.ferncove.pulseboard","status":"healthy"}`, len(want))+"\n")
	// A record changed after a listing read it ahead is read afresh by the next request: the
	// update keeps the start time stored in between.
	api.Put("pb_session_k000", strings.Replace(want[0], `"start_time_ms":0`, `"start_time_ms":77`, 1))
	expect(t, r.authed(t, "PUT", "/api/v1/sessions/k000", `{"status":"active"}`), 200, jsonType, `{"status":"ok"}`+"\n")
	if v, _ := api.value("pb_session_k000"); !strings.Contains(v, `"start_time_ms":77`) {
		t.Fatalf("update worked on a stale read: %s", v)
	}
}

func TestRequestBodies(t *testing.T) {
	const limit = 1 << 20
	head := `{"session_key":"big","channel_id":"c"}`
	cases := []struct {
		name   string
		body   string
		status int
		answer string
	}{
		{"empty", "", 400, `{"error":"unexpected end of JSON input"}` + "\n"},
		{"not JSON", "nope", 400, `{"error":"invalid character 'o' in literal null (expecting 'u')"}` + "\n"},
		{"text after the cut is never read", head + strings.Repeat(" ", limit-len(head)) + "garbage", 201, `{"post_id":"post0000000000000000000001","session_key":"big"}` + "\n"},
		{"cut inside the value", `{"session_key":"` + strings.Repeat("x", limit) + `","channel_id":"c"}`, 400, `{"error":"unexpected end of JSON input"}` + "\n"},
	}
	// The client sends a body with its length when it knows it, chunked when it does not; a
	// body without a length is read until it ends, whatever its size.
	framings := []struct {
		name string
		body func(string) io.Reader
	}{
		{"with its length", func(b string) io.Reader { return strings.NewReader(b) }},
		{"chunked", func(b string) io.Reader { return struct{ io.Reader }{strings.NewReader(b)} }},
	}
	auth := http.Header{"Authorization": ok}
	for _, f := range framings {
		t.Run(f.name, func(t *testing.T) {
			r := Start(t, NewFakeAPI())
			for _, c := range cases {
				t.Run(c.name, func(t *testing.T) {
					expect(t, r.send(t, "POST", "/api/v1/sessions", auth, f.body(c.body)), c.status, jsonType, c.answer)
				})
			}
		})
	}
}

func TestDeactivationSweep(t *testing.T) {
	api := NewFakeAPI()
	r := Start(t, api)
	for i, ch := range []string{"c1", "c2"} {
		body := fmt.Sprintf(`{"session_key":"s%d","channel_id":"%s"}`, i, ch)
		if got := r.authed(t, "POST", "/api/v1/sessions", body); got.status != 201 {
			t.Fatalf("create: %d %s", got.status, got.body)
		}
	}
	api.Put("pb_session_s9", `{"session_key":"s9","post_id":"p","channel_id":"c3","agent_id":"","status":"Running","lines":null,"elapsed_ms":0,"token_count":0,"start_time_ms":0}`)
	api.takeEvents()
	api.takeLogs()
	updatesBefore := len(api.updates)
	r.deactivate(t)

	for i, want := range []string{"interrupted", "interrupted"} {
		v, _ := api.value(fmt.Sprintf("pb_session_s%d", i))
		var rec map[string]any
		if err := json.Unmarshal([]byte(v), &rec); err != nil || rec["status"] != want {
			t.Fatalf("s%d stored as %s", i, v)
		}
	}
	if v, _ := api.value("pb_session_s9"); !strings.Contains(v, `"status":"Running"`) {
		t.Fatalf("a record that was not active changed: %s", v)
	}
	evs := api.takeEvents()
	if len(evs) != 2 || evs[0].broadcast.ChannelId != "c1" || evs[1].broadcast.ChannelId != "c2" ||
		evs[0].payload["status"] != "interrupted" || evs[1].payload["status"] != "interrupted" {
		t.Fatalf("sweep events %+v", evs)
	}
	if len(api.updates) != updatesBefore {
		t.Fatal("the sweep touched a post")
	}
	want := []logLine{{"info", "FernCove Pulse Board plugin deactivated", nil}}
	if logs := api.takeLogs(); !reflect.DeepEqual(logs, want) {
		t.Fatalf("logs %+v, want %+v", logs, want)
	}
}

func TestOverlappingRequests(t *testing.T) {
	api := NewFakeAPI()
	r := Start(t, api)
	const agents, updates = 12, 5
	var wg sync.WaitGroup
	errs := make(chan string, agents*(updates+1))
	for a := range agents {
		wg.Add(1)
		go func() {
			defer wg.Done()
			key := fmt.Sprintf("agent-%d", a)
			if got := r.authed(t, "POST", "/api/v1/sessions", `{"session_key":"`+key+`","channel_id":"c"}`); got.status != 201 {
				errs <- fmt.Sprintf("%s create: %d %s", key, got.status, got.body)
				return
			}
			for u := 1; u <= updates; u++ {
				body := fmt.Sprintf(`{"status":"active","elapsed_ms":%d,"lines":["%s"]}`, u, key)
				if got := r.authed(t, "PUT", "/api/v1/sessions/"+key, body); got.status != 200 {
					errs <- fmt.Sprintf("%s update: %d %s", key, got.status, got.body)
				}
			}
		}()
	}
	wg.Wait()
	close(errs)
	for e := range errs {
		t.Error(e)
	}
	for a := range agents {
		v, _ := api.value(fmt.Sprintf("pb_session_agent-%d", a))
		if !strings.Contains(v, fmt.Sprintf(`"lines":["agent-%d"],"elapsed_ms":%d`, a, updates)) {
			t.Errorf("agent-%d stored as %s", a, v)
		}
	}
}

func TestManifest(t *testing.T) {
	m := model.BundleInfoForPath(pluginsDir + "/" + pluginID).Manifest
	if m.Name != "Pulse Board" || m.Version == "" {
		t.Fatalf("manifest %+v", m)
	}
	// Servers before 10.1 show a setting marked secret in clear in the System Console and the
	// config API.
	if m.MinServerVersion != "10.1.0" {
		t.Fatalf("min_server_version %q, want 10.1.0", m.MinServerVersion)
	}
	want := []struct {
		key, typ string
		def      any
		secret   bool
	}{
		{"SharedSecret", "generated", nil, true},
		{"SecretChannels", "text", "", false},
		{"MaxActiveSessions", "number", float64(20), false},
		{"MaxStatusLines", "number", float64(30), false},
		{"PostSummaryText", "bool", true, false},
		// The System Console page: its component stores nothing, so it has no default.
		{"AgentTokens", "custom", nil, false},
	}
	if m.SettingsSchema == nil || len(m.SettingsSchema.Settings) != len(want) {
		t.Fatalf("settings %+v", m.SettingsSchema)
	}
	for i, w := range want {
		s := m.SettingsSchema.Settings[i]
		if s.Key != w.key || s.Type != w.typ || s.Default != w.def || s.Secret != w.secret || s.HelpText == "" {
			t.Errorf("setting %d is %+v, want %+v with a help text", i, s, w)
		}
	}
}
