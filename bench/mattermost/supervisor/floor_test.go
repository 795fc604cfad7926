// What the bridge adds over a plugin written in Go on the same SDK and supervisor: a refused
// request (no host call) and a one-record read (one KVGet), each against the probe answering the
// same way. The two are timed in alternation within one loop, so a busy machine slows both alike
// and the ratio stays meaningful.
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
	for _, c := range []struct {
		name          string
		plugin, probe string
		auth          bool
		status        int
	}{
		{"refused", "/api/v1/health", "/refuse", false, http.StatusUnauthorized},
		{"not-found", "/nowhere", "/nothing", true, http.StatusNotFound},
		{"one-kvget", "/api/v1/sessions/s1", "/read?key=pb_session_s1", true, http.StatusOK},
	} {
		b.Run(c.name, func(b *testing.B) {
			var inPlugin, inGo time.Duration
			// Each goes first every other time, so neither gains from following the other.
			for i := 0; b.Loop(); i++ {
				if i%2 == 0 {
					inPlugin += timedServe(b, r.Hooks, c.plugin, c.auth, c.status)
					inGo += timedServe(b, probe, c.probe, c.auth, c.status)
				} else {
					inGo += timedServe(b, probe, c.probe, c.auth, c.status)
					inPlugin += timedServe(b, r.Hooks, c.plugin, c.auth, c.status)
				}
			}
			n := float64(b.N)
			b.ReportMetric(float64(inPlugin.Nanoseconds())/n, "plugin-ns/op")
			b.ReportMetric(float64(inGo.Nanoseconds())/n, "go-ns/op")
			b.ReportMetric(float64(inPlugin)/float64(inGo), "ratio")
		})
	}
}
