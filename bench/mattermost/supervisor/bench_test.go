// Request latency and throughput of the plugin under the SDK's own supervisor (a real plugin
// process, gob over go-plugin's connection), and the listing over 1000 stored records, serial
// against overlapped host reads. memory_bench.cpp measures the same requests in process.
package supervisor

import (
	"fmt"
	"net/http"
	"net/http/httptest"
	"os"
	"os/exec"
	"path/filepath"
	"strings"
	"sync/atomic"
	"testing"

	"github.com/mattermost/mattermost/server/public/plugin"

	"pulseboard/tests/mattermost/harness"
)

const (
	probeID  = "com.ferncove.pulseboard.probe"
	cprobeID = "com.ferncove.pulseboard.cprobe" // the probe hosted in a C executable
)

func TestMain(m *testing.M) {
	dir, err := os.MkdirTemp("", "pulseboard-bench-")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	code := 1
	if err := setup(dir); err != nil {
		fmt.Fprintln(os.Stderr, "bench:", err)
	} else {
		harness.UsePlugins(dir)
		code = m.Run()
	}
	os.RemoveAll(dir)
	os.Exit(code)
}

// setup installs the bundle and builds the probe plugin beside it.
func setup(dir string) error {
	if err := harness.InstallBundle(dir); err != nil {
		return err
	}
	probeDir := filepath.Join(dir, probeID)
	if err := run("go", "build", "-o", filepath.Join(probeDir, "server", "probe"), "./probe"); err != nil {
		return fmt.Errorf("building the probe: %w", err)
	}
	// The probe again, as a Go archive in a static C executable, built the way the plugin's is.
	cprobeDir := filepath.Join(dir, cprobeID)
	archive := filepath.Join(dir, "cprobe.a")
	if err := os.MkdirAll(filepath.Join(cprobeDir, "server"), 0o755); err != nil {
		return err
	}
	if err := run("go", "build", "-tags", "chost,netgo,osusergo", "-trimpath", "-buildmode=c-archive", "-o", archive, "./probe"); err != nil {
		return fmt.Errorf("building the C-hosted probe: %w", err)
	}
	if err := run("cc", "-O2", "-static", "-o", filepath.Join(cprobeDir, "server", "probe"), "probe/chost.c", archive, "-lpthread"); err != nil {
		return fmt.Errorf("linking the C-hosted probe: %w", err)
	}
	for id, dir := range map[string]string{probeID: probeDir, cprobeID: cprobeDir} {
		manifest := `{"id":"` + id + `","name":"probe","version":"0.0.1","server":{"executable":"server/probe"}}`
		if err := os.WriteFile(filepath.Join(dir, "plugin.json"), []byte(manifest), 0o644); err != nil {
			return err
		}
	}
	return nil
}

func run(name string, args ...string) error {
	cmd := exec.Command(name, args...)
	cmd.Stdout, cmd.Stderr = os.Stderr, os.Stderr
	return cmd.Run()
}

func record(key string) string {
	return `{"session_key":"` + key + `","post_id":"p","channel_id":"c","agent_id":"a","status":"active","lines":["one","two"],"elapsed_ms":1,"token_count":2,"start_time_ms":3}`
}

func started(b *testing.B, records int) *harness.Running {
	api := harness.NewFakeAPI()
	for i := range records {
		key := fmt.Sprintf("s%d", i)
		api.Put("pb_session_"+key, record(key))
	}
	return harness.Start(b, api)
}

func serve(b *testing.B, h plugin.Hooks, method, target, body string) {
	serveWant(b, h, method, target, body, http.StatusOK)
}

func serveWant(b *testing.B, h plugin.Hooks, method, target, body string, status int) {
	req := httptest.NewRequest(method, target, strings.NewReader(body))
	req.Header.Set("Authorization", "Bearer s3cret")
	rec := httptest.NewRecorder()
	h.ServeHTTP(&plugin.Context{}, rec, req)
	if rec.Code != status {
		b.Fatalf("%s %s answered %d %s", method, target, rec.Code, rec.Body)
	}
}

const update = `{"status":"active","lines":["one","two"],"elapsed_ms":1,"token_count":2}`

func BenchmarkRequest(b *testing.B) {
	r := started(b, 64)
	// No host call: what crossing into the plugin process and back costs by itself.
	b.Run("not-found", func(b *testing.B) {
		for b.Loop() {
			serveWant(b, r.Hooks, "GET", "/nowhere", "", http.StatusNotFound)
		}
	})
	probe, err := r.Activate(probeID)
	if err != nil {
		b.Fatal(err)
	}
	b.Run("not-found-go-only-plugin", func(b *testing.B) {
		for b.Loop() {
			serveWant(b, probe, "GET", "/nothing", "", http.StatusNotFound)
		}
	})
	b.Run("health", func(b *testing.B) {
		for b.Loop() {
			serve(b, r.Hooks, "GET", "/api/v1/health", "")
		}
	})
	b.Run("update", func(b *testing.B) {
		for b.Loop() {
			serve(b, r.Hooks, "PUT", "/api/v1/sessions/s0", update)
		}
	})
	b.Run("update-parallel", func(b *testing.B) {
		var next atomic.Int64
		b.RunParallel(func(pb *testing.PB) {
			path := fmt.Sprintf("/api/v1/sessions/s%d", next.Add(1)%64)
			for pb.Next() {
				serve(b, r.Hooks, "PUT", path, update)
			}
		})
	})
}

func BenchmarkListing1000(b *testing.B) {
	r := started(b, 1000)
	b.Run("plugin", func(b *testing.B) {
		for b.Loop() {
			serve(b, r.Hooks, "GET", "/api/v1/sessions", "")
		}
	})
	probe, err := r.Activate(probeID)
	if err != nil {
		b.Fatal(err)
	}
	for _, v := range []struct{ name, query string }{
		{"reads-inline", "inline=1"},
		{"reads-inline-on-locked-thread", "inline=1&locked=1"},
	} {
		b.Run(v.name, func(b *testing.B) {
			for b.Loop() {
				serve(b, probe, "GET", "/?"+v.query, "")
			}
		})
	}
	for _, workers := range []int{1, 4, 8, 16} {
		b.Run(fmt.Sprintf("reads-%d-in-flight", workers), func(b *testing.B) {
			for b.Loop() {
				serve(b, probe, "GET", fmt.Sprintf("/?workers=%d", workers), "")
			}
		})
	}
}

// Create, health and the listing with 20 live sessions, alone and beside 10 000 stored records of
// earlier sessions (run.sh prints the ratio).
func BenchmarkHistory(b *testing.B) {
	for _, history := range []int{0, 10000} {
		api := harness.NewFakeAPI()
		for i := range 20 {
			key := fmt.Sprintf("s%d", i)
			api.Put("pb_session_"+key, record(key))
		}
		for i := range history {
			key := fmt.Sprintf("h%d", i)
			api.Put("pb_session_"+key, strings.Replace(record(key), `"active"`, `"interrupted"`, 1))
		}
		api.SetSettings(map[string]any{"sharedsecret": "s3cret", "maxactivesessions": 1000000})
		r := harness.Start(b, api)
		b.Run(fmt.Sprintf("stored-%d/create", history), func(b *testing.B) {
			for b.Loop() {
				serveWant(b, r.Hooks, "POST", "/api/v1/sessions",
					`{"session_key":"bench-new","channel_id":"c1","agent_id":"a"}`, http.StatusCreated)
			}
		})
		b.Run(fmt.Sprintf("stored-%d/health", history), func(b *testing.B) {
			for b.Loop() {
				serve(b, r.Hooks, "GET", "/api/v1/health", "")
			}
		})
		b.Run(fmt.Sprintf("stored-%d/list", history), func(b *testing.B) {
			for b.Loop() {
				serve(b, r.Hooks, "GET", "/api/v1/sessions", "")
			}
		})
	}
}
