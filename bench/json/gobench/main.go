// The Go peer of bench_json: the same inputs decoded into and encoded from the same record
// shape with encoding/json. Prints one line per case: "<case> <bytes per second>".
package main

import (
	"encoding/json"
	"fmt"
	"os"
	"path/filepath"
	"time"
)

type SessionData struct {
	SessionKey  string        `json:"session_key"`
	PostID      string        `json:"post_id"`
	ChannelID   string        `json:"channel_id"`
	RootID      string        `json:"root_id,omitempty"`
	AgentID     string        `json:"agent_id"`
	Status      string        `json:"status"`
	Lines       []string      `json:"lines"`
	ElapsedMs   int64         `json:"elapsed_ms"`
	TokenCount  int64         `json:"token_count"`
	Children    []SessionData `json:"children,omitempty"`
	StartTimeMs int64         `json:"start_time_ms"`
}

// measure runs f in growing batches until minTime has passed, and returns bytes per second.
func measure(bytes int, minTime time.Duration, f func()) float64 {
	n := 1
	for {
		start := time.Now()
		for i := 0; i < n; i++ {
			f()
		}
		elapsed := time.Since(start)
		if elapsed >= minTime {
			return float64(bytes) * float64(n) / elapsed.Seconds()
		}
		n *= 2
	}
}

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: gobench <input dir> <seconds per case>")
		os.Exit(2)
	}
	var secs float64
	fmt.Sscan(os.Args[2], &secs)
	minTime := time.Duration(secs * float64(time.Second))
	for _, size := range []string{"small", "large"} {
		in, err := os.ReadFile(filepath.Join(os.Args[1], size+".json"))
		if err != nil {
			panic(err)
		}
		var rec SessionData
		if err := json.Unmarshal(in, &rec); err != nil {
			panic(err)
		}
		out, _ := json.Marshal(&rec)
		if string(out) != string(in) {
			panic("Go writes the " + size + " input differently")
		}
		dec := measure(len(in), minTime, func() {
			var s SessionData
			if err := json.Unmarshal(in, &s); err != nil {
				panic(err)
			}
		})
		enc := measure(len(out), minTime, func() {
			if _, err := json.Marshal(&rec); err != nil {
				panic(err)
			}
		})
		fmt.Printf("decode/%s %.0f\nencode/%s %.0f\n", size, dec, size, enc)
	}
}
