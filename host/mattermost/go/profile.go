//go:build pbpprof

package main

// Profiles of the Go side for benches, built in with the tag pbpprof (CMake's PULSEBOARD_MM_PPROF)
// and off even then unless PULSEBOARD_PPROF_DIR names a folder when the process starts: then
// every PULSEBOARD_PPROF_SECONDS (default 30) the process writes its heap profile (what is live
// and, from the start, what was allocated where; one sample per PULSEBOARD_PPROF_MEMRATE bytes
// allocated, Go's 512 KiB by default), the stacks that made its OS threads, its goroutines, and a
// CPU profile of the last period, as pprof files named after the executable and the process id,
// each replaced in one rename. Only the standard library, so the benches can build the same file
// into a Go plugin beside this one.

import (
	"fmt"
	"os"
	"path/filepath"
	"runtime"
	"runtime/pprof"
	"strconv"
	"time"
)

func init() {
	dir := os.Getenv("PULSEBOARD_PPROF_DIR")
	if dir == "" {
		return
	}
	period := 30 * time.Second
	if n, err := strconv.Atoi(os.Getenv("PULSEBOARD_PPROF_SECONDS")); err == nil && n > 0 {
		period = time.Duration(n) * time.Second
	}
	// Go's default sample is too coarse to tell what a heap of a few MiB holds.
	if n, err := strconv.Atoi(os.Getenv("PULSEBOARD_PPROF_MEMRATE")); err == nil && n > 0 {
		runtime.MemProfileRate = n
	}
	exe, _ := os.Executable()
	prefix := filepath.Join(dir, fmt.Sprintf("%s-%d", filepath.Base(exe), os.Getpid()))
	go writeProfiles(prefix, period)
}

func writeProfiles(prefix string, period time.Duration) {
	for {
		cpu, cpuErr := os.Create(prefix + "-cpu.pprof.part")
		if cpuErr == nil {
			if cpuErr = pprof.StartCPUProfile(cpu); cpuErr != nil {
				cpu.Close()
			}
		}
		time.Sleep(period)
		if cpuErr == nil {
			pprof.StopCPUProfile()
			if cpu.Close() == nil {
				os.Rename(prefix+"-cpu.pprof.part", prefix+"-cpu.pprof")
			}
		}
		for _, name := range []string{"heap", "threadcreate", "goroutine"} {
			writeProfile(prefix, name)
		}
	}
}

func writeProfile(prefix, name string) {
	part := prefix + "-" + name + ".pprof.part"
	f, err := os.Create(part)
	if err != nil {
		return
	}
	err = pprof.Lookup(name).WriteTo(f, 0)
	if cerr := f.Close(); err == nil && cerr == nil {
		os.Rename(part, prefix+"-"+name+".pprof")
	}
}
