package harness

import (
	"bufio"
	"encoding/json"
	"io"
	"net/http/httptest"
	"os"
	"path/filepath"
	"strings"
	"testing"

	"github.com/mattermost/mattermost/server/public/model"
	"github.com/mattermost/mattermost/server/public/plugin"
	"github.com/mattermost/mattermost/server/public/shared/mlog"
)

const contractID = "com.ferncove.pulseboard.contract"

// installContract makes a plugins folder holding the contract plugin alone.
func installContract(t *testing.T, exe string) string {
	t.Helper()
	dir := t.TempDir()
	folder := filepath.Join(dir, contractID)
	if err := os.MkdirAll(folder, 0o755); err != nil {
		t.Fatal(err)
	}
	in, err := os.Open(exe)
	if err != nil {
		t.Fatalf("contract plugin: %v", err)
	}
	defer in.Close()
	out, err := os.OpenFile(filepath.Join(folder, "contract"), os.O_CREATE|os.O_WRONLY, 0o755)
	if err != nil {
		t.Fatal(err)
	}
	if _, err := io.Copy(out, in); err != nil {
		t.Fatal(err)
	}
	if err := out.Close(); err != nil {
		t.Fatal(err)
	}
	manifest := `{"id": "` + contractID + `", "name": "Host contract", "version": "0.0.1",
		"server": {"executable": "contract"}}`
	if err := os.WriteFile(filepath.Join(folder, "plugin.json"), []byte(manifest), 0o644); err != nil {
		t.Fatal(err)
	}
	return dir
}

// The host contract, row by row, on the binding over the SDK's supervisor and the fake server:
// the checker runs inside the plugin, from a request, and reports one line a row.
func TestHostContract(t *testing.T) {
	exe := os.Getenv("PULSEBOARD_CONTRACT_PLUGIN")
	if exe == "" {
		t.Skip("PULSEBOARD_CONTRACT_PLUGIN is not set: it names the contract plugin executable")
	}
	api := NewFakeAPI()
	logger, err := mlog.NewLogger()
	if err != nil {
		t.Fatal(err)
	}
	env, err := plugin.NewEnvironment(func(*model.Manifest) plugin.API { return api }, nil,
		installContract(t, exe), t.TempDir(), logger, nil)
	if err != nil {
		t.Fatal(err)
	}
	defer env.Shutdown()
	if _, ok, err := env.Activate(contractID); err != nil || !ok {
		t.Fatalf("activate: %v", err)
	}
	hooks, err := env.HooksForPlugin(contractID)
	if err != nil {
		t.Fatal(err)
	}
	get := func(path string) []byte {
		rec := httptest.NewRecorder()
		hooks.ServeHTTP(&plugin.Context{RequestId: model.NewId()}, rec, httptest.NewRequest("GET", path, nil))
		if rec.Code != 200 {
			t.Fatalf("the contract plugin answered %s with %d: %s", path, rec.Code, rec.Body.String())
		}
		return rec.Body.Bytes()
	}
	// The server as the checker takes it for granted: a user who may read a channel, a system
	// admin, channels with the bot in them or not, and the plugin's settings.
	var fixture struct {
		Reader, Channel, Admin string
		Channels               []struct {
			ID, Type string
			Bot      bool
		}
		Settings map[string]any
	}
	if err := json.Unmarshal(get("/fixture"), &fixture); err != nil {
		t.Fatalf("fixture: %v", err)
	}
	api.grant(fixture.Reader, fixture.Channel)
	api.makeAdmin(fixture.Admin)
	for _, ch := range fixture.Channels {
		api.addChannel(ch.ID, model.ChannelType(ch.Type), ch.Bot)
	}
	api.SetSettings(fixture.Settings)
	report := string(get("/contract"))

	// Lines come in row order, a failing row's lines together.
	type row struct {
		name, mark string
		failures   []string
	}
	var rows []*row
	sc := bufio.NewScanner(strings.NewReader(report))
	for sc.Scan() {
		kind, rest, _ := strings.Cut(sc.Text(), " ")
		name, text, _ := strings.Cut(rest, ": ")
		if len(rows) == 0 || rows[len(rows)-1].name != name {
			rows = append(rows, &row{name: name})
		}
		r := rows[len(rows)-1]
		switch kind {
		case "PASS":
		case "FAIL":
			r.failures = append(r.failures, text)
		case "MARK":
			r.mark = text
		default:
			t.Fatalf("unreadable report line %q", sc.Text())
		}
	}
	if len(rows) == 0 {
		t.Fatal("the contract plugin reported no rows")
	}
	for _, r := range rows {
		t.Run(r.name, func(t *testing.T) {
			if r.mark != "" {
				t.Skip(r.mark)
			}
			for _, f := range r.failures {
				t.Error(f)
			}
		})
	}
}
