package main

import (
	"runtime/debug"
	"strconv"
)

// How far Go's heap may grow past what the last collection left before the next one, in percent
// (GOGC). A request's body buffer now dies with it, so little is left after a collection, and at
// Go's default of 100 collections came twice as often as with a 64 KiB buffer a request: some
// +10-20% CPU a request. At 200 the CPU is the old one, the heap still smaller. Set when building
// (-ldflags "-X main.gcPercent=N", CMake's PULSEBOARD_MM_GC_PERCENT) to measure other values.
var gcPercent = "200"

func init() {
	if n, err := strconv.Atoi(gcPercent); err == nil && n > 0 {
		debug.SetGCPercent(n)
	}
}
