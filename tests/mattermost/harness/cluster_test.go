package harness

import (
	"fmt"
	"strings"
	"sync"
	"testing"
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
