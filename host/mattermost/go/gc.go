package main

import (
	"os"
	"runtime"
	"runtime/debug"
	"strconv"
)

// How far Go's heap may grow past what the last collection left before the next one, in percent
// (GOGC). What a collection leaves is 2-3 MiB, mostly the SDK's buffers of the requests in flight,
// and the heap's resident pages follow the growth allowed: at 64 clients of the mix, 100 held
// 10-11 MiB, 70 held 8-9 and 50 held 8, for a tenth more of the plugin's CPU a request than 100.
// Set when building (-ldflags "-X main.gcPercent=N", CMake's PULSEBOARD_MM_GOGC) to measure
// other values.
var gcPercent = "50"

// How many threads run Go code at once (GOMAXPROCS) at most, unless the environment sets it. The
// process mostly waits for the server: the mix at 64 clients keeps under two cores busy. Each
// of them keeps spans of its own for every object size, and a collection wakes a quarter of them
// to mark: at one a core (15) the heap held 4 MiB more and a request took a tenth more CPU.
var maxProcs = "4"

func init() {
	if n, err := strconv.Atoi(gcPercent); err == nil && n > 0 {
		debug.SetGCPercent(n)
	}
	if os.Getenv("GOMAXPROCS") == "" {
		if n, err := strconv.Atoi(maxProcs); err == nil && n > 0 && n < runtime.GOMAXPROCS(0) {
			runtime.GOMAXPROCS(n)
		}
	}
}
