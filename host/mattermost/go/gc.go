package main

import (
	"os"
	"runtime"
	"runtime/debug"
	"strconv"
)

// How far Go's heap may grow past what the last collection left before the next one, in percent
// (GOGC). Little is left after a collection, so collections come often: at Go's default of 100
// the CPU a request takes rises by a tenth over 150, and at 200 the heap is 2-4 MiB larger for no
// less CPU. Set when building (-ldflags "-X main.gcPercent=N", CMake's PULSEBOARD_MM_GC_PERCENT)
// to measure other values.
var gcPercent = "150"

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
