// What the bridge adds over a plugin written in Go on the same SDK and supervisor: a refused
// request and an unknown route (no host call) and a one-record read (one KVGet), each against the
// probe answering the same way; and the probe built into a C executable against itself, for what
// hosting Go in a C program costs without any bridge. The two sides of a pair are timed in turn
// within one loop, so a busy machine slows both alike and the ratio stays meaningful.
package supervisor

import (
	"net/http"
	"net/http/httptest"
	"strings"
	"testing"
	"time"

	"github.com/mattermost/mattermost/server/public/plugin"
)

func timedServe(b *testing.B, h plugin.Hooks, target string, auth bool, status int) time.Duration {
	req := httptest.NewRequest("GET", target, strings.NewReader(""))
	if auth {
		req.Header.Set("Authorization", "Bearer s3cret")
	}
	rec := httptest.NewRecorder()
	start := time.Now()
	h.ServeHTTP(&plugin.Context{}, rec, req)
	d := time.Since(start)
	if rec.Code != status {
		b.Fatalf("GET %s answered %d %s", target, rec.Code, rec.Body)
	}
	return d
}

func BenchmarkBridgeFloor(b *testing.B) {
	r := started(b, 64)
	probe, err := r.Activate(probeID)
	if err != nil {
		b.Fatal(err)
	}
	cprobe, err := r.Activate(cprobeID)
	if err != nil {
		b.Fatal(err)
	}
	type side struct {
		hooks  plugin.Hooks
		target string
	}
	for _, c := range []struct {
		name   string
		a, b   side // a is measured against b
		auth   bool
		status int
	}{
		{"refused", side{r.Hooks, "/api/v1/health"}, side{probe, "/refuse"}, false, http.StatusUnauthorized},
		{"not-found", side{r.Hooks, "/nowhere"}, side{probe, "/nothing"}, true, http.StatusNotFound},
		{"one-kvget", side{r.Hooks, "/api/v1/sessions/s1"}, side{probe, "/read?key=pb_session_s1"}, true, http.StatusOK},
		// The Go plugin in a C executable against itself as a Go executable: the part of the
		// difference that hosting Go in a C program makes, with no bridge at all.
		{"c-hosted-go/refused", side{cprobe, "/refuse"}, side{probe, "/refuse"}, false, http.StatusUnauthorized},
		{"c-hosted-go/one-kvget", side{cprobe, "/read?key=pb_session_s1"}, side{probe, "/read?key=pb_session_s1"}, true, http.StatusOK},
	} {
		b.Run(c.name, func(b *testing.B) {
			var inA, inB time.Duration
			// Each goes first every other time, so neither gains from following the other.
			for i := 0; b.Loop(); i++ {
				if i%2 == 0 {
					inA += timedServe(b, c.a.hooks, c.a.target, c.auth, c.status)
					inB += timedServe(b, c.b.hooks, c.b.target, c.auth, c.status)
				} else {
					inB += timedServe(b, c.b.hooks, c.b.target, c.auth, c.status)
					inA += timedServe(b, c.a.hooks, c.a.target, c.auth, c.status)
				}
			}
			n := float64(b.N)
			b.ReportMetric(float64(inA.Nanoseconds())/n, "a-ns/op")
			b.ReportMetric(float64(inB.Nanoseconds())/n, "go-ns/op")
			b.ReportMetric(float64(inA)/float64(inB), "ratio")
		})
	}
}
