// A plain Go net/http server of the session create and update routes over an in-memory map, the
// yardstick the stand-alone host's updates-only rate is compared against. Records are stored as
// JSON, as a key-value store holds them, so each update decodes and re-encodes one.
package main

import (
	"crypto/rand"
	"crypto/subtle"
	"encoding/hex"
	"encoding/json"
	"flag"
	"log"
	"net"
	"net/http"
	"os"
	"strings"
	"sync"
	"time"
)

const prefix = "/plugins/com.ferncove.pulseboard/api/v1/sessions"

// progress is what an update sends and the part of the record it replaces.
type progress struct {
	Status      string          `json:"status"`
	Lines       []string        `json:"lines"`
	ElapsedMs   int64           `json:"elapsed_ms"`
	TokenCount  int64           `json:"token_count"`
	Children    json.RawMessage `json:"children,omitempty"`
	StartTimeMs int64           `json:"start_time_ms"`
}

type session struct {
	SessionKey string `json:"session_key"`
	PostID     string `json:"post_id"`
	ChannelID  string `json:"channel_id"`
	AgentID    string `json:"agent_id"`
	progress
}

type createRequest struct {
	SessionKey string `json:"session_key"`
	ChannelID  string `json:"channel_id"`
	AgentID    string `json:"agent_id"`
}

type server struct {
	secret []byte
	mu     sync.Mutex
	kv     map[string][]byte
}

func writeJSON(w http.ResponseWriter, status int, v any) {
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	json.NewEncoder(w).Encode(v)
}

func writeError(w http.ResponseWriter, status int, text string) {
	writeJSON(w, status, map[string]string{"error": text})
}

func (s *server) authorized(r *http.Request) bool {
	given := r.Header.Get("X-Pulseboard-Secret")
	if bearer, ok := strings.CutPrefix(r.Header.Get("Authorization"), "Bearer "); ok {
		given = bearer
	}
	return subtle.ConstantTimeCompare([]byte(given), s.secret) == 1
}

func (s *server) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	if !s.authorized(r) {
		writeError(w, http.StatusUnauthorized, "unauthorized")
		return
	}
	switch {
	case r.URL.Path == prefix && r.Method == http.MethodPost:
		s.create(w, r)
	case strings.HasPrefix(r.URL.Path, prefix+"/") && r.Method == http.MethodPut:
		s.update(w, r, strings.TrimPrefix(r.URL.Path, prefix+"/"))
	case strings.HasPrefix(r.URL.Path, prefix+"/") && r.Method == http.MethodDelete:
		s.finish(w, strings.TrimPrefix(r.URL.Path, prefix+"/"))
	default:
		writeError(w, http.StatusNotFound, "not found")
	}
}

func newID() string {
	b := make([]byte, 13)
	rand.Read(b)
	return hex.EncodeToString(b)
}

func (s *server) create(w http.ResponseWriter, r *http.Request) {
	var req createRequest
	if err := json.NewDecoder(r.Body).Decode(&req); err != nil || req.SessionKey == "" {
		writeError(w, http.StatusBadRequest, "invalid request body")
		return
	}
	rec := session{
		SessionKey: req.SessionKey,
		PostID:     newID(),
		ChannelID:  req.ChannelID,
		AgentID:    req.AgentID,
		progress:   progress{Status: "active", Lines: []string{}, StartTimeMs: time.Now().UnixMilli()},
	}
	data, err := json.Marshal(rec)
	if err != nil {
		writeError(w, http.StatusInternalServerError, err.Error())
		return
	}
	s.mu.Lock()
	s.kv[req.SessionKey] = data
	s.mu.Unlock()
	writeJSON(w, http.StatusCreated, map[string]string{"post_id": rec.PostID, "session_key": rec.SessionKey})
}

func (s *server) update(w http.ResponseWriter, r *http.Request, key string) {
	var req progress
	if err := json.NewDecoder(r.Body).Decode(&req); err != nil {
		writeError(w, http.StatusBadRequest, "invalid request body")
		return
	}
	if req.Lines == nil {
		req.Lines = []string{}
	}
	found, err := s.apply(key, req)
	switch {
	case err != nil:
		writeError(w, http.StatusInternalServerError, err.Error())
	case !found:
		writeError(w, http.StatusNotFound, "session not found")
	default:
		writeJSON(w, http.StatusOK, map[string]string{"status": "ok"})
	}
}

// apply holds the lock from the read to the write, so two updates of one record cannot lose one.
func (s *server) apply(key string, p progress) (bool, error) {
	s.mu.Lock()
	defer s.mu.Unlock()
	data, ok := s.kv[key]
	if !ok {
		return false, nil
	}
	var rec session
	if err := json.Unmarshal(data, &rec); err != nil {
		return true, err
	}
	if p.Children == nil {
		p.Children = rec.Children
	}
	if p.StartTimeMs == 0 {
		p.StartTimeMs = rec.StartTimeMs
	}
	rec.progress = p
	data, err := json.Marshal(rec)
	if err != nil {
		return true, err
	}
	s.kv[key] = data
	return true, nil
}

func (s *server) finish(w http.ResponseWriter, key string) {
	s.mu.Lock()
	_, ok := s.kv[key]
	delete(s.kv, key)
	s.mu.Unlock()
	if !ok {
		writeError(w, http.StatusNotFound, "session not found")
		return
	}
	writeJSON(w, http.StatusOK, map[string]string{"status": "done"})
}

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "address to listen on")
	flag.Parse()
	secret := os.Getenv("PB_SECRET")
	if secret == "" {
		log.Fatal("PB_SECRET is not set")
	}
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	log.Printf("gopeer Listening address=%s", ln.Addr())
	s := &server{secret: []byte(secret), kv: map[string][]byte{}}
	log.Fatal(http.Serve(ln, s))
}
