package main

import (
	"runtime/debug"
	"strconv"
)

// How far Go's heap may grow past what the last collection left before the next one, in percent
// (GOGC). Little is left after a collection, so collections come often: at Go's default of 100
// the CPU a request takes rises by a tenth over 150, and at 200 the heap is 2-4 MiB larger for no
// less CPU. Set when building (-ldflags "-X main.gcPercent=N", CMake's PULSEBOARD_MM_GC_PERCENT)
// to measure other values.
var gcPercent = "150"

func init() {
	if n, err := strconv.Atoi(gcPercent); err == nil && n > 0 {
		debug.SetGCPercent(n)
	}
}
