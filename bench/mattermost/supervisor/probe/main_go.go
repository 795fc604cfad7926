//go:build !chost

package main

func main() { run() }
