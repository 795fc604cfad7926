// A probe plugin for the listing benchmark: it walks every stored key the way the session
// listing does (pages of 100, one KVGet per key), either one read at a time or with a bounded
// number in flight, so the cost of the host round trips and the gain of overlapping them can be
// measured under the same supervisor and fake server as the real plugin.
package main

import (
	"fmt"
	"net/http"
	"runtime"
	"strconv"
	"sync"

	"github.com/mattermost/mattermost/server/public/plugin"
)

type probe struct{ plugin.MattermostPlugin }

func (p *probe) ServeHTTP(_ *plugin.Context, w http.ResponseWriter, r *http.Request) {
	switch r.URL.Path {
	case "/nothing":
		http.NotFound(w, r)
		return
	case "/refuse":
		// As the plugin refuses a request without the secret.
		http.Error(w, `{"error": "unauthorized"}`, http.StatusUnauthorized)
		return
	case "/read":
		// One host read answered as JSON, as the plugin answers a read of one record.
		v, appErr := p.API.KVGet(r.URL.Query().Get("key"))
		if appErr != nil || v == nil {
			http.Error(w, "not found", http.StatusNotFound)
			return
		}
		w.Header().Set("Content-Type", "application/json")
		w.Write(v)
		return
	}
	// inline: each read on the request's own goroutine; locked: that goroutine kept on its OS
	// thread, as a call that came in through cgo is.
	inline := r.URL.Query().Get("inline") == "1"
	if r.URL.Query().Get("locked") == "1" {
		runtime.LockOSThread()
		defer runtime.UnlockOSThread()
	}
	workers, err := strconv.Atoi(r.URL.Query().Get("workers"))
	if err != nil || workers < 1 {
		workers = 1
	}
	read := 0
	for page := 0; ; page++ {
		keys, appErr := p.API.KVList(page, 100)
		if appErr != nil {
			http.Error(w, appErr.Error(), http.StatusInternalServerError)
			return
		}
		if len(keys) == 0 {
			break
		}
		values := make([][]byte, len(keys))
		if inline {
			for i, k := range keys {
				values[i], _ = p.API.KVGet(k)
			}
			keys = nil
		}
		sem := make(chan struct{}, workers)
		var wg sync.WaitGroup
		for i, k := range keys {
			sem <- struct{}{}
			wg.Add(1)
			go func() {
				defer wg.Done()
				defer func() { <-sem }()
				values[i], _ = p.API.KVGet(k)
			}()
		}
		wg.Wait()
		for _, v := range values {
			if v != nil {
				read++
			}
		}
	}
	fmt.Fprint(w, read)
}

func run() { plugin.ClientMain(&probe{}) }
