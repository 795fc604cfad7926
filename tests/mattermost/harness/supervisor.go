// Package harness runs the built bundle under the SDK's own plugin supervisor, against a fake
// server-side plugin API, and drives it through real HTTP requests.
package harness

import (
	"archive/tar"
	"compress/gzip"
	"errors"
	"fmt"
	"io"
	"net/http"
	"net/http/httptest"
	"os"
	"path/filepath"
	"runtime"
	"strings"
	"testing"

	"github.com/mattermost/mattermost/server/public/model"
	"github.com/mattermost/mattermost/server/public/plugin"
	"github.com/mattermost/mattermost/server/public/shared/mlog"
)

const pluginID = "com.ferncove.pulseboard"

// InstallBundle unpacks the bundle named by PULSEBOARD_BUNDLE into a fresh plugins folder, the
// way the server installs an upload, and checks that this platform's executable is in it.
func InstallBundle(dir string) error {
	path := os.Getenv("PULSEBOARD_BUNDLE")
	if path == "" {
		return errors.New("PULSEBOARD_BUNDLE is not set: it names the bundle to test")
	}
	f, err := os.Open(path)
	if err != nil {
		return fmt.Errorf("bundle: %v", err)
	}
	defer f.Close()
	gz, err := gzip.NewReader(f)
	if err != nil {
		return fmt.Errorf("bundle: %v", err)
	}
	tr := tar.NewReader(gz)
	for {
		h, err := tr.Next()
		if err == io.EOF {
			break
		}
		if err != nil {
			return fmt.Errorf("bundle: %v", err)
		}
		name := filepath.Clean(h.Name)
		if strings.HasPrefix(name, "..") || filepath.IsAbs(name) {
			return fmt.Errorf("bundle: entry %q leaves the bundle", h.Name)
		}
		target := filepath.Join(dir, name)
		switch h.Typeflag {
		case tar.TypeDir:
			if err := os.MkdirAll(target, 0o755); err != nil {
				return err
			}
		case tar.TypeReg:
			if err := os.MkdirAll(filepath.Dir(target), 0o755); err != nil {
				return err
			}
			out, err := os.OpenFile(target, os.O_CREATE|os.O_WRONLY|os.O_TRUNC, os.FileMode(h.Mode)&0o777)
			if err != nil {
				return err
			}
			if _, err := io.Copy(out, tr); err != nil {
				return err
			}
			out.Close()
		}
	}
	info := model.BundleInfoForPath(filepath.Join(dir, pluginID))
	if info.Manifest == nil {
		return fmt.Errorf("bundle: no readable plugin.json at the bundle root: %v", info.ManifestError)
	}
	// The checks the server makes of an upload.
	if err := info.Manifest.IsValid(); err != nil {
		return fmt.Errorf("bundle: plugin.json is not valid: %v", err)
	}
	if info.Manifest.Id != pluginID {
		return fmt.Errorf("bundle: plugin id %q", info.Manifest.Id)
	}
	exe := info.Manifest.GetExecutableForRuntime(runtime.GOOS, runtime.GOARCH)
	if exe == "" {
		return fmt.Errorf("bundle: no server executable for %s-%s", runtime.GOOS, runtime.GOARCH)
	}
	// Every platform the build made an executable for is in the manifest and in the archive.
	for _, platform := range strings.FieldsFunc(os.Getenv("PULSEBOARD_PLATFORMS"), func(r rune) bool { return r == ',' }) {
		goos, goarch, _ := strings.Cut(platform, "-")
		other := info.Manifest.GetExecutableForRuntime(goos, goarch)
		if other == "" {
			return fmt.Errorf("bundle: plugin.json names no %s executable", platform)
		}
		if st, err := os.Stat(filepath.Join(dir, pluginID, other)); err != nil || st.Mode()&0o111 == 0 {
			return fmt.Errorf("bundle: the %s executable %s is missing or not executable", platform, other)
		}
	}
	// The web app loads the browser bundle the manifest names; one missing leaves posts blank.
	if info.Manifest.Webapp == nil || info.Manifest.Webapp.BundlePath == "" {
		return fmt.Errorf("bundle: plugin.json names no web app bundle")
	}
	if st, err := os.Stat(filepath.Join(dir, pluginID, info.Manifest.Webapp.BundlePath)); err != nil || st.Size() == 0 {
		return fmt.Errorf("bundle: the web app bundle %s is missing or empty", info.Manifest.Webapp.BundlePath)
	}
	st, err := os.Stat(filepath.Join(dir, pluginID, exe))
	if err != nil {
		return fmt.Errorf("bundle: the executable is missing: %v", err)
	}
	if st.Mode()&0o111 == 0 {
		return fmt.Errorf("bundle: %s lost its run bit", exe)
	}
	return nil
}

// Running is one activated plugin process and the HTTP front the server would put before it.
type Running struct {
	env   *plugin.Environment
	api   *FakeAPI
	Hooks plugin.Hooks
	srv   *httptest.Server
	URL   string // the plugin's base URL, as agents reach it
}

// The plugins folder the bundle was installed into; set once before any activation.
var pluginsDir string

// UsePlugins names the plugins folder that InstallBundle filled.
func UsePlugins(dir string) { pluginsDir = dir }

func bundleDir(testing.TB) string { return pluginsDir }

// newEnvironment makes a supervisor environment over the installed bundle and `api`.
func NewEnvironment(tb testing.TB, api *FakeAPI) *plugin.Environment {
	tb.Helper()
	logger, err := mlog.NewLogger()
	if err != nil {
		tb.Fatal(err)
	}
	env, err := plugin.NewEnvironment(func(*model.Manifest) plugin.API { return api }, nil,
		bundleDir(tb), tb.TempDir(), logger, nil)
	if err != nil {
		tb.Fatal(err)
	}
	return env
}

// start activates the plugin on `api` and serves it the way the server does: the
// "/plugins/<id>" prefix is cut before the request reaches the plugin.
func Start(tb testing.TB, api *FakeAPI) *Running {
	tb.Helper()
	env := NewEnvironment(tb, api)
	if _, ok, err := env.Activate(pluginID); err != nil || !ok {
		env.Shutdown()
		tb.Fatalf("activate: %v", err)
	}
	hooks, err := env.HooksForPlugin(pluginID)
	if err != nil {
		tb.Fatal(err)
	}
	r := &Running{env: env, api: api, Hooks: hooks}
	prefix := "/plugins/" + pluginID
	r.srv = httptest.NewServer(http.HandlerFunc(func(w http.ResponseWriter, req *http.Request) {
		if !strings.HasPrefix(req.URL.Path, prefix) {
			http.NotFound(w, req)
			return
		}
		req.URL.Path = strings.TrimPrefix(req.URL.Path, prefix)
		req.URL.RawPath = ""
		hooks.ServeHTTP(&plugin.Context{RequestId: model.NewId()}, w, req)
	}))
	r.URL = r.srv.URL + prefix
	tb.Cleanup(func() {
		r.srv.Close()
		r.env.Shutdown()
	})
	return r
}

// deactivate runs the deactivation the way the server does, and ends the process.
func (r *Running) deactivate(tb testing.TB) {
	tb.Helper()
	if !r.env.Deactivate(pluginID) {
		tb.Fatal("deactivate: the plugin was not active")
	}
}

// Activate starts another plugin of the same plugins folder beside this one (benchmarks use a
// probe plugin to measure the host round trips on their own).
func (r *Running) Activate(id string) (plugin.Hooks, error) {
	if _, ok, err := r.env.Activate(id); err != nil || !ok {
		return nil, fmt.Errorf("activate %s: %v", id, err)
	}
	return r.env.HooksForPlugin(id)
}
