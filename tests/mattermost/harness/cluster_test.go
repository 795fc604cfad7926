package harness

import (
	"bytes"
	"encoding/json"
	"fmt"
	"os"
	"sort"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"testing"
	"time"
)

// Two plugin processes, each under a supervisor of its own, on one fake API store: the nodes of
// a cluster sharing one database.

func TestClusterUpdateAndFinishNeverResurrect(t *testing.T) {
	api := NewFakeAPI()
	nodes := []*Running{Start(t, api), Start(t, api)}
	for round := range 40 {
		key := fmt.Sprintf("s%d", round)
		if got := nodes[round%2].authed(t, "POST", "/api/v1/sessions", `{"session_key":"`+key+`","channel_id":"c"}`); got.status != 201 {
			t.Fatalf("create: %d %s", got.status, got.body)
		}
		// Updates on one node race the finish on the other.
		var wg sync.WaitGroup
		var finish answer
		wg.Add(2)
		go func() {
			defer wg.Done()
			for range 5 {
				got := nodes[(round+1)%2].authed(t, "PUT", "/api/v1/sessions/"+key, `{"status":"active","lines":["x"]}`)
				if got.status != 200 && got.status != 404 {
					t.Errorf("update: %d %s", got.status, got.body)
				}
			}
		}()
		go func() {
			defer wg.Done()
			finish = nodes[round%2].authed(t, "DELETE", "/api/v1/sessions/"+key, "")
		}()
		wg.Wait()
		if finish.status != 200 {
			t.Fatalf("finish: %d %s", finish.status, finish.body)
		}
		if v, ok := api.value("pb_session_" + key); ok {
			t.Fatalf("round %d: a finished session is stored again: %s", round, v)
		}
	}
	for _, n := range nodes {
		expect(t, n.authed(t, "GET", "/api/v1/health", ""), 200, jsonType,
			`{"active_sessions":0,"plugin_id":"com.ferncove.pulseboard","status":"healthy"}`+"\n")
	}
}

func TestClusterCreatesKeepTheLimit(t *testing.T) {
	api := NewFakeAPI()
	api.SetSettings(map[string]any{"sharedsecret": "s3cret", "maxactivesessions": 10})
	nodes := []*Running{Start(t, api), Start(t, api)}
	var wg sync.WaitGroup
	var mu sync.Mutex
	counts := map[int]int{}
	for i := range 64 {
		wg.Add(1)
		go func() {
			defer wg.Done()
			got := nodes[i%2].authed(t, "POST", "/api/v1/sessions", fmt.Sprintf(`{"session_key":"k%d","channel_id":"c"}`, i))
			mu.Lock()
			counts[got.status]++
			mu.Unlock()
			if got.status != 201 && got.status != 429 {
				t.Errorf("create: %d %s", got.status, got.body)
			}
		}()
	}
	wg.Wait()
	if counts[201] != 10 || counts[429] != 54 {
		t.Fatalf("answers %v, want 10 created and 54 refused", counts)
	}
	stored := 0
	for i := range 64 {
		if _, ok := api.value(fmt.Sprintf("pb_session_k%d", i)); ok {
			stored++
		}
	}
	if stored != 10 {
		t.Fatalf("%d records stored, want 10", stored)
	}
	for _, n := range nodes {
		list := n.authed(t, "GET", "/api/v1/sessions", "")
		if list.status != 200 || strings.Count(list.body, `"session_key"`) != 10 {
			t.Fatalf("listing: %d %s", list.status, list.body)
		}
	}
}

// The store keys of the records whose status is "active", and the keys the index names, sorted.
func activeAndIndexed(t *testing.T, api *FakeAPI) (active, indexed []string) {
	t.Helper()
	api.mu.Lock()
	defer api.mu.Unlock()
	for k, v := range api.kv {
		var s struct {
			Status string `json:"status"`
		}
		if strings.HasPrefix(k, "pb_session_") && json.Unmarshal(v, &s) == nil && s.Status == "active" {
			active = append(active, k)
		}
	}
	// The head names the keys changed since its base; the base, when there is one, the rest.
	var index struct {
		Base string   `json:"base"`
		Keys []string `json:"keys"`
		Gone []string `json:"gone"`
	}
	if err := json.Unmarshal(api.kv["pb_active_index"], &index); err != nil {
		t.Fatalf("index: %v", err)
	}
	indexed = append(indexed, index.Keys...)
	if index.Base != "" {
		var base struct {
			Keys []string `json:"keys"`
		}
		if err := json.Unmarshal(api.kv[index.Base], &base); err != nil {
			t.Fatalf("index base: %v", err)
		}
		gone := map[string]bool{}
		for _, k := range index.Gone {
			gone[k] = true
		}
		for _, k := range base.Keys {
			if !gone[k] {
				indexed = append(indexed, k)
			}
		}
	}
	sort.Strings(active)
	sort.Strings(indexed)
	return active, indexed
}

// pluginProcesses are this test's children that run the plugin's executable.
func pluginProcesses(t *testing.T) map[int]bool {
	t.Helper()
	out := map[int]bool{}
	entries, err := os.ReadDir("/proc")
	if err != nil {
		t.Fatal(err)
	}
	for _, e := range entries {
		pid, err := strconv.Atoi(e.Name())
		if err != nil {
			continue
		}
		stat, err := os.ReadFile("/proc/" + e.Name() + "/stat")
		if err != nil {
			continue
		}
		// The parent's pid is the second field after the command, which ends with ')'.
		fields := strings.Fields(string(stat[bytes.LastIndexByte(stat, ')')+1:]))
		if len(fields) < 2 || fields[1] != strconv.Itoa(os.Getpid()) {
			continue
		}
		if exe, err := os.Readlink("/proc/" + e.Name() + "/exe"); err == nil && strings.Contains(exe, pluginID) {
			out[pid] = true
		}
	}
	return out
}

// Node B's plugin process is killed while node A finishes and opens sessions, and its supervisor
// starts it again: its activation walks the store as the keys move under it. The index afterwards
// names exactly the active records.
func TestClusterKilledProcessRestartsDuringAMix(t *testing.T) {
	api := NewFakeAPI()
	api.SetSettings(map[string]any{"sharedsecret": "s3cret", "maxactivesessions": 5000})
	a := Start(t, api)
	before := pluginProcesses(t)
	b := Start(t, api)
	var pidB int
	for pid := range pluginProcesses(t) {
		if !before[pid] {
			pidB = pid
		}
	}
	if pidB == 0 {
		t.Fatal("node B's plugin process not found")
	}
	create := func(key string) {
		if got := a.authed(t, "POST", "/api/v1/sessions", `{"session_key":"`+key+`","channel_id":"c"}`); got.status != 201 {
			t.Errorf("create %s: %d %s", key, got.status, got.body)
		}
	}
	for i := range 300 {
		create(fmt.Sprintf("a0-%04d", i))
	}
	for i := range 50 {
		create(fmt.Sprintf("z0-%03d", i))
	}

	var wg sync.WaitGroup
	for w := range 8 { // finishes
		wg.Add(1)
		go func() {
			defer wg.Done()
			for i := w; i < 300; i += 8 {
				if got := a.authed(t, "DELETE", fmt.Sprintf("/api/v1/sessions/a0-%04d", i), ""); got.status != 200 {
					t.Errorf("finish: %d %s", got.status, got.body)
				}
			}
		}()
	}
	var restarted atomic.Bool
	for w := range 2 { // creates (finished again a few later), and updates of the sessions opened before
		wg.Add(1)
		go func() {
			defer wg.Done()
			// Until B is back, so its activation walks a store that keeps changing.
			for i := 0; i < 60 || !restarted.Load(); i++ {
				create(fmt.Sprintf("a1-%d-%05d", w, i))
				if i >= 60 {
					a.authed(t, "DELETE", fmt.Sprintf("/api/v1/sessions/a1-%d-%05d", w, i-5), "")
				}
				got := a.authed(t, "PUT", fmt.Sprintf("/api/v1/sessions/z0-%03d", (i*7+w)%50), `{"status":"active","lines":["x"]}`)
				if got.status != 200 {
					t.Errorf("update: %d %s", got.status, got.body)
				}
			}
		}()
	}
	time.Sleep(20 * time.Millisecond)
	if err := syscall.Kill(pidB, syscall.SIGKILL); err != nil {
		t.Fatal(err)
	}
	// What the server's health check does on finding the process gone.
	for b.env.PerformHealthCheck(pluginID) == nil {
		time.Sleep(5 * time.Millisecond)
	}
	if err := b.env.RestartPlugin(pluginID); err != nil {
		t.Fatalf("restart: %v", err)
	}
	restarted.Store(true)
	wg.Wait()

	active, indexed := activeAndIndexed(t, api)
	if strings.Join(active, ",") != strings.Join(indexed, ",") {
		t.Fatalf("index %d keys, %d active records\nindex:  %v\nactive: %v", len(indexed), len(active), indexed, active)
	}
	expect(t, a.authed(t, "GET", "/api/v1/health", ""), 200, jsonType,
		fmt.Sprintf(`{"active_sessions":%d,"plugin_id":"com.ferncove.pulseboard","status":"healthy"}`+"\n", len(active)))
}

// interruptions counts the "interrupted" updates announced for each session.
func interruptions(api *FakeAPI) map[string]int {
	out := map[string]int{}
	for _, e := range api.takeEvents() {
		if e.payload["status"] == "interrupted" {
			out[fmt.Sprint(e.payload["session_key"])]++
		}
	}
	return out
}

// One node's stop (a rolling restart) leaves the sessions alone while the other node serves
// them; when the last node stops, or the plugin is disabled (every node stops, each still seeing
// the other's heartbeat), every active session is marked interrupted exactly once.
func TestClusterStops(t *testing.T) {
	cases := []struct {
		name string
		stop func(a, b *Running, api *FakeAPI)
	}{
		{"one after the other", func(a, b *Running, api *FakeAPI) {
			b.deactivate(t)
			if got := interruptions(api); len(got) != 0 {
				t.Fatalf("B's stop interrupted %v while A serves them", got)
			}
			for i := range 6 {
				got := a.authed(t, "PUT", fmt.Sprintf("/api/v1/sessions/s%d", i), `{"status":"active","lines":["on"]}`)
				if got.status != 200 {
					t.Fatalf("update on A: %d %s", got.status, got.body)
				}
			}
			if active, _ := activeAndIndexed(t, api); len(active) != 6 {
				t.Fatalf("%d active after B's stop, want 6", len(active))
			}
			a.deactivate(t)
		}},
		{"both at once", func(a, b *Running, api *FakeAPI) {
			var wg sync.WaitGroup
			for _, n := range []*Running{a, b} {
				wg.Add(1)
				go func() { defer wg.Done(); n.env.Deactivate(pluginID) }()
			}
			wg.Wait()
		}},
		{"a disable", func(a, b *Running, api *FakeAPI) {
			api.setDisabled(true)
			var wg sync.WaitGroup
			for _, n := range []*Running{a, b} {
				wg.Add(1)
				go func() { defer wg.Done(); n.env.Deactivate(pluginID) }()
			}
			wg.Wait()
		}},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			api := NewFakeAPI()
			a, b := Start(t, api), Start(t, api)
			for i := range 6 {
				n := []*Running{a, b}[i%2]
				if got := n.authed(t, "POST", "/api/v1/sessions", fmt.Sprintf(`{"session_key":"s%d","channel_id":"c"}`, i)); got.status != 201 {
					t.Fatalf("create: %d %s", got.status, got.body)
				}
			}
			api.takeEvents()
			c.stop(a, b, api)
			got := interruptions(api)
			for i := range 6 {
				if k := fmt.Sprintf("s%d", i); got[k] != 1 {
					t.Errorf("%s announced interrupted %d times, want once (all: %v)", k, got[k], got)
				}
			}
			if active, _ := activeAndIndexed(t, api); len(active) != 0 {
				t.Errorf("still active: %v", active)
			}
		})
	}
}
