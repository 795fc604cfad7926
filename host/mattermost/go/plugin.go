// The host framework of the Mattermost binding: the plugin object that Mattermost's Go SDK
// serves, whose hooks forward to the C++ plugin through the C boundary (bridge.h), and the host
// operations the C++ side calls back into (exports.go).
package main

/*
#cgo CFLAGS: -I${SRCDIR}/..
#include <stdlib.h>
#include "bridge.h"
*/
import "C"

import (
	"errors"
	"fmt"
	"net/http"
	"runtime"
	"runtime/cgo"
	"sort"
	"strconv"
	"sync"
	"sync/atomic"
	"time"
	"unsafe"

	"github.com/mattermost/mattermost/server/public/model"
	"github.com/mattermost/mattermost/server/public/plugin"

	"pulseboard/host/mattermost/wire"
)

const (
	botUsername    = "pulseboard"
	botDisplayName = "Pulse Board"
	botDescription = "Posts the progress of agent sessions."
)

type pulseBoard struct {
	plugin.MattermostPlugin

	// The handles as the SDK last set them, for the C++ side's calls, which arrive on threads of
	// their own.
	api       atomic.Pointer[plugin.API]
	botUserID atomic.Pointer[string]
	posts     postCache
}

// One plugin object per process: the SDK serves this one, and the C++ side has one too.
var thePlugin = &pulseBoard{}

func (p *pulseBoard) SetAPI(api plugin.API) {
	p.MattermostPlugin.SetAPI(api)
	if api != nil {
		p.api.Store(&api)
	} else {
		p.api.Store(nil)
	}
	p.handOver()
}

func (p *pulseBoard) SetDriver(driver plugin.Driver) {
	p.MattermostPlugin.SetDriver(driver)
	p.handOver()
}

func (p *pulseBoard) handOver() {
	api, driver := C.int(0), C.int(0)
	if p.API != nil {
		api = 1
	}
	if p.Driver != nil {
		driver = 1
	}
	C.pb_set_handles(api, driver)
}

func (p *pulseBoard) hostAPI() plugin.API {
	if a := p.api.Load(); a != nil {
		return *a
	}
	return nil
}

func hookResult(code C.int, text C.pb_bytes) error {
	msg := takeBytes(text)
	if code == C.PB_OK {
		return nil
	}
	return errors.New(string(msg))
}

// The SDK has already handed over the handles and run OnConfigurationChange when it calls this.
func (p *pulseBoard) OnActivate() error {
	api := p.hostAPI()
	if api == nil {
		return errors.New("failed to ensure the bot account: the plugin API is not available")
	}
	id, err := api.EnsureBotUser(&model.Bot{
		Username:    botUsername,
		DisplayName: botDisplayName,
		Description: botDescription,
	})
	if err != nil {
		return fmt.Errorf("failed to ensure the bot account %q: %w", botUsername, err)
	}
	if id == "" {
		return fmt.Errorf("failed to ensure the bot account %q: the server returned no user id", botUsername)
	}
	p.botUserID.Store(&id)
	var text C.pb_bytes
	return hookResult(C.pb_on_activate(&text), text)
}

func (p *pulseBoard) OnConfigurationChange() error {
	var text C.pb_bytes
	return hookResult(C.pb_on_configuration_change(&text), text)
}

func (p *pulseBoard) OnDeactivate() error {
	var text C.pb_bytes
	return hookResult(C.pb_on_deactivate(&text), text)
}

// ExecuteCommand answers a slash command the plugin registered, visible to the caller alone.
func (p *pulseBoard) ExecuteCommand(c *plugin.Context, args *model.CommandArgs) (*model.CommandResponse, *model.AppError) {
	if args == nil {
		return nil, model.NewAppError("ExecuteCommand", "pulseboard.command.error", nil, "no command arguments", http.StatusBadRequest)
	}
	in := wire.Encode(args.UserId, args.ChannelId, args.TeamId, args.RootId, args.Command)
	var out C.pb_bytes
	code := C.pb_execute_command((*C.char)(unsafe.Pointer(&in[0])), C.size_t(len(in)), &out)
	text := string(takeBytes(out))
	if code != C.PB_OK {
		return nil, model.NewAppError("ExecuteCommand", "pulseboard.command.error", nil, text, http.StatusInternalServerError)
	}
	return &model.CommandResponse{ResponseType: model.CommandResponseTypeEphemeral, Text: text}, nil
}

// httpCall is one request in flight, reached from C++ through its cgo handle.
type httpCall struct {
	r       *http.Request
	bodyErr error // a failure that came with the last bytes, reported on the next read
	// Body bytes still to come by the request's Content-Length (the server's reader holds the
	// body to it); -1 without one.
	left int64
	buf  []byte // for body reads made as steps, reused from one step to the next
	next int    // the buffer's size without a length, doubled while reads fill it
	// Readied by pbgo_ready, perhaps before the PB_STEP_WAIT it ends is back here.
	ready chan struct{}
}

const (
	maxBodyStep   = 64 << 10
	firstBodyStep = 1 << 10
)

func newHTTPCall(r *http.Request) *httpCall {
	hc := &httpCall{r: r, left: -1, next: firstBodyStep, ready: make(chan struct{}, 1)}
	if v := r.Header.Get("Content-Length"); v != "" {
		if n, err := strconv.ParseInt(v, 10, 64); err == nil && n >= 0 {
			hc.left = n
		}
	}
	return hc
}

// buffer is where the next body read as a step goes, at most n bytes: only as large as the body
// has left, so a request in flight holds its body's size rather than the most a read may take.
func (hc *httpCall) buffer(n int) []byte {
	n = min(n, maxBodyStep)
	if hc.left >= 0 {
		n = int(min(int64(n), hc.left))
	} else {
		n = min(n, hc.next)
	}
	if cap(hc.buf) < n {
		hc.buf = make([]byte, n)
	}
	return hc.buf[:n]
}

func (p *pulseBoard) ServeHTTP(c *plugin.Context, w http.ResponseWriter, r *http.Request) {
	requestID, sessionID := "", ""
	if c != nil {
		requestID, sessionID = c.RequestId, c.SessionId
	}
	n := 5*4 + len(requestID) + len(sessionID) + len(r.Method) + len(r.URL.Path) + len(r.URL.RawQuery)
	names := make([]string, 0, len(r.Header))
	for name, values := range r.Header {
		names = append(names, name)
		for _, v := range values {
			n += 8 + len(name) + len(v)
		}
	}
	head := make([]byte, 0, n)
	for _, f := range [...]string{requestID, sessionID, r.Method, r.URL.Path, r.URL.RawQuery} {
		head = wire.Append(head, f)
	}
	sort.Strings(names)
	for _, name := range names {
		for _, v := range r.Header[name] {
			head = wire.Append(head, name)
			head = wire.Append(head, v)
		}
	}
	hc := newHTTPCall(r)
	h := cgo.NewHandle(hc)
	defer h.Delete()
	// Each host call of the request comes back here as a step and is made from this goroutine,
	// which then resumes the request (bridge.h).
	var step C.pb_step
	code := C.pb_serve_http(C.uintptr_t(h), (*C.char)(unsafe.Pointer(&head[0])), C.size_t(len(head)), &step)
	yields := 0
	for code != C.PB_STEP_DONE {
		switch code {
		case C.PB_STEP_HOST_CALL:
			yields = 0
			// A view of the input, which stays where it is until pb_resume: read, never kept.
			in := unsafe.Slice((*byte)(unsafe.Pointer(step.in)), int(step.in_len))
			result, out := p.step(hc, int(step.op), in)
			var outPtr *C.char
			if len(out) > 0 {
				outPtr = (*C.char)(unsafe.Pointer(&out[0]))
			}
			code = C.pb_resume(&step, result, outPtr, C.size_t(len(out)))
			continue
		case C.PB_STEP_WAIT:
			yields = 0
			hc.wait()
		default:
			giveWay(yields)
			yields++
		}
		code = C.pb_resume(&step, 0, nil, 0)
	}
	writeAnswer(w, &step.answer)
}

// A wait ends when pbgo_ready names the request, and only then: what readied it (a batch's
// leader) readies each wait exactly once and forgets the request after, so a request resumed
// early could end and be freed while its name is still about to be readied.
func (hc *httpCall) wait() {
	<-hc.ready
}

// giveWay waits before a request that gave way looks again: at once the first time, then
// longer each time up to a millisecond, about what one host call of the request it waits for
// takes. It polls a lock whose holder is out on host calls; a sleeping goroutine holds no thread.
func giveWay(times int) {
	if times == 0 {
		runtime.Gosched()
		return
	}
	time.Sleep(min(25*time.Microsecond<<min(times-1, 6), time.Millisecond))
}

// writeAnswer sends what the plugin answered: its headers as the whole header set, the status and
// the body in one write. Nothing is sent when the plugin wrote nothing. Each call on the SDK's
// writer is a round trip to the server, and a write sends status 200 by itself, so a 200 with a
// body is sent by the write alone.
func writeAnswer(w http.ResponseWriter, a *C.pb_response) {
	headers := takeBytes(a.headers)
	defer C.free(unsafe.Pointer(a.body.data))
	if a.status == 0 {
		return
	}
	hdr := w.Header()
	for k := range hdr {
		delete(hdr, k)
	}
	for r := wire.NewReader(headers); !r.AtEnd(); {
		name, value := r.Next(), r.Next()
		if r.Err() != nil {
			break
		}
		hdr.Add(name, value)
	}
	if a.status != http.StatusOK || a.body.len == 0 {
		w.WriteHeader(int(a.status))
	}
	if a.body.len > 0 {
		// The writer is done with the bytes when Write returns; they are freed after.
		_, _ = w.Write(unsafe.Slice((*byte)(unsafe.Pointer(a.body.data)), int(a.body.len)))
	}
}

// postCache keeps each post as GetPost returned it until the plugin writes it back, so an update
// changes only what the plugin changed and keeps every other field the server has.
type postCache struct {
	mu      sync.Mutex
	entries map[string]cachedPost
}

type cachedPost struct {
	base  *model.Post
	given wire.Carried
}

// A finish reads a post and writes it back at once; this bounds what requests that never write
// back can leave behind.
const postCacheLimit = 1024

func (c *postCache) put(id string, e cachedPost) {
	c.mu.Lock()
	defer c.mu.Unlock()
	if c.entries == nil {
		c.entries = make(map[string]cachedPost)
	}
	if _, ok := c.entries[id]; !ok && len(c.entries) >= postCacheLimit {
		for k := range c.entries {
			delete(c.entries, k)
			break
		}
	}
	c.entries[id] = e
}

func (c *postCache) take(id string) (cachedPost, bool) {
	c.mu.Lock()
	defer c.mu.Unlock()
	e, ok := c.entries[id]
	delete(c.entries, id)
	return e, ok
}

func main() {}
