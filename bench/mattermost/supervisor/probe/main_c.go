//go:build chost

// The same probe built into a C executable, as the plugin's Go side is: what hosting the Go
// runtime in a C program costs by itself, with no bridge.
package main

import "C"

//export probe_main
func probe_main() C.int {
	run()
	return 0
}

func main() {}
