// Reads test cases from stdin, one per line as "<mode> <hex input>", and answers each on one
// line with what encoding/json makes of it, so that the C++ reader and writer can be compared
// with it byte for byte.
//
// Modes: S writes the input bytes as a string; D, P, C and L read the input into a fresh
// SessionData, a prefilled SessionData, a CreateSessionRequest and a []SessionData.
// Answers: "OK <hex text>", "SYN <hex error>" or "TYP <hex error> <hex text>", where text is
// what was read, written again.
package main

import (
	"bufio"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"os"
	"strings"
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
	Links       []Link        `json:"links,omitempty"`
}

type Link struct {
	Label string `json:"label"`
	URL   string `json:"url"`
}

type CreateSessionRequest struct {
	SessionKey string `json:"session_key"`
	ChannelID  string `json:"channel_id"`
	RootID     string `json:"root_id,omitempty"`
	AgentID    string `json:"agent_id"`
	Links      []Link `json:"links,omitempty"`
}

// Prefill is the record that mode P reads over; the C++ side uses the same text.
const Prefill = `{"session_key":"k","post_id":"p","channel_id":"c","root_id":"r","agent_id":"a",` +
	`"status":"s","lines":["x","y"],"elapsed_ms":7,"token_count":8,` +
	`"children":[{"session_key":"c1","lines":["z"],"elapsed_ms":1},{"session_key":"c2"}],"start_time_ms":9}`

func answer(mode byte, in []byte) string {
	var target any
	switch mode {
	case 'S':
		out, _ := json.Marshal(string(in))
		return "OK " + hex.EncodeToString(out)
	case 'D':
		target = &SessionData{}
	case 'P':
		s := &SessionData{}
		if err := json.Unmarshal([]byte(Prefill), s); err != nil {
			panic(err)
		}
		target = s
	case 'C':
		target = &CreateSessionRequest{}
	case 'L':
		var l []SessionData
		target = &l
	default:
		panic("unknown mode")
	}
	err := json.Unmarshal(in, target)
	out, _ := json.Marshal(target)
	if err == nil {
		return "OK " + hex.EncodeToString(out)
	}
	var se *json.SyntaxError
	if errors.As(err, &se) {
		return "SYN " + hex.EncodeToString([]byte(err.Error()))
	}
	return "TYP " + hex.EncodeToString([]byte(err.Error())) + " " + hex.EncodeToString(out)
}

func main() {
	in := bufio.NewScanner(os.Stdin)
	in.Buffer(make([]byte, 1<<20), 1<<26)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for in.Scan() {
		line := in.Text()
		mode, payload, _ := strings.Cut(line, " ")
		data, err := hex.DecodeString(payload)
		if err != nil || len(mode) != 1 {
			fmt.Fprintln(os.Stderr, "bad case line:", line)
			os.Exit(2)
		}
		fmt.Fprintln(out, answer(mode[0], data))
	}
}
