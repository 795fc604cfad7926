// The yardstick for the plugin on a real server: the same agent API written the plain Go way on
// the same SDK, from what the API does. The same routes and answers, records, posts and events;
// no index, no cache and no lock: each session is one key-value record, and the limit and the
// health count are a full listing of the stored records (KVList, then KVGet of every key).
package main

import (
	"crypto/subtle"
	"encoding/json"
	"fmt"
	"hash/fnv"
	"io"
	"net/http"
	"net/url"
	"strings"
	"sync"
	"sync/atomic"
	"time"
	"unicode/utf8"

	"github.com/mattermost/mattermost/server/public/model"
	"github.com/mattermost/mattermost/server/public/plugin"
)

// Set when building (-ldflags "-X main.pluginID=..."), to the manifest's id.
var pluginID = "com.ferncove.gopeer"

const (
	keyPrefix      = "pb_session_"
	maxKeyLength   = 150 // the server's limit on a plugin key
	maxBody        = 1 << 20
	listPageSize   = 100
	maxLinks       = 5
	maxLinkLabel   = 80
	maxLinkURL     = 2048
	summaryChars   = 300
	postLevels     = 32
	snapshotEvery  = 10 * time.Second
	snapshotAtMost = time.Minute
	sessionsPath   = "/api/v1/sessions"
	itemPrefix     = "/api/v1/sessions/"
	channelsPrefix = "/api/v1/channels/"
	displayPath    = "/api/v1/display"
)

type Link struct {
	Label string `json:"label"`
	URL   string `json:"url"`
}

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

type CreateSessionRequest struct {
	SessionKey string `json:"session_key"`
	ChannelID  string `json:"channel_id"`
	RootID     string `json:"root_id,omitempty"`
	AgentID    string `json:"agent_id"`
	Links      []Link `json:"links"`
}

type UpdateSessionRequest struct {
	Status      string        `json:"status"`
	Lines       []string      `json:"lines"`
	ElapsedMs   int64         `json:"elapsed_ms"`
	TokenCount  int64         `json:"token_count"`
	Children    []SessionData `json:"children,omitempty"`
	StartTimeMs int64         `json:"start_time_ms"`
	Links       []Link        `json:"links"`
}

type configuration struct {
	SharedSecret      string
	MaxActiveSessions int64
	MaxStatusLines    int64
	PostSummaryText   *bool
}

func (c *configuration) summary() bool { return c.PostSummaryText == nil || *c.PostSummaryText }

type Plugin struct {
	plugin.MattermostPlugin

	config atomic.Pointer[configuration]
	botID  string

	// When each session's post was last written, so a chatty agent costs few post writes.
	paceMu sync.Mutex
	paced  map[string]paceEntry
}

type paceEntry struct{ first, last time.Time }

func (p *Plugin) getConfiguration() *configuration {
	if c := p.config.Load(); c != nil {
		return c
	}
	return &configuration{MaxActiveSessions: 20, MaxStatusLines: 30}
}

func (p *Plugin) OnConfigurationChange() error {
	c := &configuration{}
	if err := p.API.LoadPluginConfiguration(c); err != nil {
		return fmt.Errorf("failed to load plugin configuration: %w", err)
	}
	if c.MaxActiveSessions <= 0 {
		c.MaxActiveSessions = 20
	}
	if c.MaxStatusLines <= 0 {
		c.MaxStatusLines = 30
	}
	p.config.Store(c)
	return nil
}

func (p *Plugin) OnActivate() error {
	id, err := p.API.EnsureBotUser(&model.Bot{Username: "gopeer", DisplayName: "Go peer",
		Description: "Posts the progress of agent sessions."})
	if err != nil {
		return fmt.Errorf("failed to ensure the bot account: %w", err)
	}
	p.botID = id
	p.paced = map[string]paceEntry{}
	p.API.LogInfo("Go peer plugin activated")
	return nil
}

func (p *Plugin) OnDeactivate() error {
	sessions, err := p.listActive()
	if err != nil {
		p.API.LogWarn("Failed to list sessions on deactivate", "error", err.Error())
	}
	for _, s := range sessions {
		s.Status = "interrupted"
		_ = p.saveSession(s.SessionKey, &s)
		p.broadcastUpdate(s.ChannelID, &s)
	}
	p.API.LogInfo("Go peer plugin deactivated")
	return nil
}

// --- store -------------------------------------------------------------------------------

// url.PathEscape keeps exactly the bytes a key keeps: letters, digits and -._~$&+:=@.
func encodeKey(sessionKey string) string { return keyPrefix + url.PathEscape(sessionKey) }

func keyFits(sessionKey string) bool { return len(encodeKey(sessionKey)) <= maxKeyLength }

func (p *Plugin) saveSession(sessionKey string, s *SessionData) error {
	b, err := json.Marshal(s)
	if err != nil {
		return fmt.Errorf("marshal session: %w", err)
	}
	if appErr := p.API.KVSet(encodeKey(sessionKey), b); appErr != nil {
		return fmt.Errorf("kv set: %s", appErr.Error())
	}
	return nil
}

func (p *Plugin) getSession(sessionKey string) (*SessionData, error) {
	b, appErr := p.API.KVGet(encodeKey(sessionKey))
	if appErr != nil {
		return nil, fmt.Errorf("kv get: %s", appErr.Error())
	}
	if b == nil {
		return nil, nil
	}
	var s SessionData
	if err := json.Unmarshal(b, &s); err != nil {
		return nil, fmt.Errorf("unmarshal session: %w", err)
	}
	return &s, nil
}

// listActive walks every stored key and reads every session record, keeping the active ones.
func (p *Plugin) listActive() ([]SessionData, error) {
	var out []SessionData
	for page := 0; ; page++ {
		keys, appErr := p.API.KVList(page, listPageSize)
		if appErr != nil {
			return nil, fmt.Errorf("kv list: %s", appErr.Error())
		}
		if len(keys) == 0 {
			return out, nil
		}
		for _, k := range keys {
			if !strings.HasPrefix(k, keyPrefix) {
				continue
			}
			b, appErr := p.API.KVGet(k)
			if appErr != nil || b == nil {
				continue
			}
			var s SessionData
			if json.Unmarshal(b, &s) != nil || s.Status != "active" {
				continue
			}
			out = append(out, s)
		}
	}
}

// --- events and posts ----------------------------------------------------------------------

// plain turns a value into the maps and slices the RPC can carry; structs break its encoding.
func plain(v any) any {
	b, _ := json.Marshal(v)
	var out any
	_ = json.Unmarshal(b, &out)
	return out
}

func (p *Plugin) broadcastUpdate(channelID string, s *SessionData) {
	payload := map[string]any{
		"post_id":       s.PostID,
		"session_key":   s.SessionKey,
		"agent_id":      s.AgentID,
		"status":        s.Status,
		"lines":         s.Lines,
		"elapsed_ms":    s.ElapsedMs,
		"token_count":   s.TokenCount,
		"children":      nil,
		"start_time_ms": s.StartTimeMs,
	}
	if s.Children != nil {
		payload["children"] = plain(s.Children)
	}
	if len(s.Links) > 0 {
		payload["links"] = plain(s.Links)
	}
	p.API.PublishWebSocketEvent("update", payload, &model.WebsocketBroadcast{ChannelId: channelID})
}

// trimmed keeps `levels` levels of children: a post nested deeper costs the transport dearly.
func trimmed(children []SessionData, levels int) []SessionData {
	if children == nil {
		return nil
	}
	out := make([]SessionData, len(children))
	for i, c := range children {
		out[i] = c
		out[i].Children = nil
		if levels > 1 {
			out[i].Children = trimmed(c.Children, levels-1)
		}
	}
	return out
}

func messageHash(text string) string {
	h := fnv.New64a()
	h.Write([]byte(text))
	return fmt.Sprintf("%016x", h.Sum64())
}

func setMessage(post *model.Post, text string) {
	post.Message = text
	if text == "" {
		post.DelProp("message_hash")
	} else {
		post.AddProp("message_hash", messageHash(text))
	}
}

// A message that no longer matches the hash the plugin stored was edited by a person: it stays.
func messageIsOurs(post *model.Post) bool {
	if post.Message == "" {
		return true
	}
	h, _ := post.GetProp("message_hash").(string)
	return h == messageHash(post.Message)
}

func applySnapshot(post *model.Post, s *SessionData, finished, summary bool) {
	post.AddProp("status", s.Status)
	if finished {
		post.AddProp("final_lines", s.Lines)
		post.DelProp("lines")
	} else {
		post.AddProp("lines", s.Lines)
	}
	post.AddProp("elapsed_ms", s.ElapsedMs)
	post.AddProp("token_count", s.TokenCount)
	post.AddProp("start_time_ms", s.StartTimeMs)
	var children any
	if s.Children != nil {
		children = plain(trimmed(s.Children, postLevels))
	}
	post.AddProp("children", children)
	if len(s.Links) > 0 {
		post.AddProp("links", plain(s.Links))
	} else {
		post.DelProp("links")
	}
	post.AddProp("finished", finished)
	if messageIsOurs(post) {
		text := ""
		if summary {
			text = summaryText(s)
		}
		setMessage(post, text)
	}
}

func (p *Plugin) writeSnapshot(s *SessionData, finished bool) error {
	post, appErr := p.API.GetPost(s.PostID)
	if appErr != nil {
		return fmt.Errorf("get post: %s", appErr.Error())
	}
	applySnapshot(post, s, finished, p.getConfiguration().summary())
	if _, appErr := p.API.UpdatePost(post); appErr != nil {
		return fmt.Errorf("update post: %s", appErr.Error())
	}
	return nil
}

// takeSnapshot says whether a session whose status did not change may have its post written
// now: 10 s after the last write at first, then a sixth of the session's age, up to a minute.
func (p *Plugin) takeSnapshot(sessionKey string, now time.Time) bool {
	p.paceMu.Lock()
	defer p.paceMu.Unlock()
	e, ok := p.paced[sessionKey]
	if ok {
		wait := min(max(now.Sub(e.first)/6, snapshotEvery), snapshotAtMost)
		if now.Sub(e.last) < wait {
			return false
		}
	}
	p.markLocked(sessionKey, now)
	return true
}

func (p *Plugin) markSnapshot(sessionKey string, now time.Time) {
	p.paceMu.Lock()
	defer p.paceMu.Unlock()
	p.markLocked(sessionKey, now)
}

func (p *Plugin) markLocked(sessionKey string, now time.Time) {
	e, ok := p.paced[sessionKey]
	if !ok {
		e.first = now
	}
	e.last = now
	p.paced[sessionKey] = e
	if len(p.paced) > 1024 {
		for k, v := range p.paced {
			if now.Sub(v.last) >= snapshotAtMost {
				delete(p.paced, k)
			}
		}
	}
}

func (p *Plugin) forgetSnapshot(sessionKey string) {
	p.paceMu.Lock()
	defer p.paceMu.Unlock()
	delete(p.paced, sessionKey)
}

// --- summary text ------------------------------------------------------------------------

// Controls, line and paragraph separators and bidirectional overrides: they would break the line
// or turn the text around.
func breaksLine(r rune) bool {
	return r < 0x20 || r == 0x7F || r == 0x85 || r == 0x2028 || r == 0x2029 ||
		(r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069)
}

// plainRunes: the text with each run of spaces and line breaks one space, trimmed.
func plainRunes(text string) []rune {
	var out []rune
	space := false
	for _, r := range text {
		if r == ' ' || breaksLine(r) {
			space = len(out) > 0
			continue
		}
		if space {
			out = append(out, ' ')
		}
		space = false
		out = append(out, r)
	}
	return out
}

// summaryText is "key · agent · status · last line" as plain text: markdown escaped, no "@"
// that could mention anyone, at most 300 characters.
func summaryText(s *SessionData) string {
	status := s.Status
	if status == "" {
		status = "no status"
	}
	parts := []string{s.SessionKey, s.AgentID, status}
	for i := len(s.Lines) - 1; i >= 0; i-- {
		if len(plainRunes(s.Lines[i])) > 0 {
			parts = append(parts, s.Lines[i])
			break
		}
	}
	var chars []rune
	for _, part := range parts {
		r := plainRunes(part)
		if len(r) == 0 {
			continue
		}
		if len(chars) > 0 {
			chars = append(chars, []rune(" · ")...)
		}
		chars = append(chars, r...)
	}
	cut := false
	if len(chars) > summaryChars {
		chars = chars[:summaryChars-1]
		for len(chars) > 0 && chars[len(chars)-1] == ' ' {
			chars = chars[:len(chars)-1]
		}
		cut = true
	}
	digits := 0
	for digits < len(chars) && chars[digits] >= '0' && chars[digits] <= '9' {
		digits++
	}
	var b strings.Builder
	for i, r := range chars {
		blockStart := (i == 0 && (r == '-' || r == '+' || r == '=')) ||
			(digits > 0 && i == digits && (r == '.' || r == ')'))
		if blockStart || strings.ContainsRune("\\`*_[]<>~|#&", r) {
			b.WriteByte('\\')
		}
		b.WriteRune(r)
		if r == '@' {
			b.WriteRune('\u200B')
		}
	}
	if cut {
		b.WriteRune('…')
	}
	return b.String()
}

// --- HTTP --------------------------------------------------------------------------------

func writeJSON(w http.ResponseWriter, status int, v any) {
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	_ = json.NewEncoder(w).Encode(v)
}

func writeError(w http.ResponseWriter, status int, text string) {
	writeJSON(w, status, map[string]string{"error": text})
}

func readBody(r *http.Request) ([]byte, error) {
	b, err := io.ReadAll(io.LimitReader(r.Body, maxBody))
	if err != nil {
		return nil, fmt.Errorf("read body: %w", err)
	}
	return b, nil
}

func readJSON(r *http.Request, v any) error {
	b, err := readBody(r)
	if err != nil {
		return err
	}
	return json.Unmarshal(b, v)
}

func webURL(u string) bool {
	if len(u) > maxLinkURL {
		return false
	}
	scheme, rest, ok := strings.Cut(u, "://")
	if !ok || (!strings.EqualFold(scheme, "http") && !strings.EqualFold(scheme, "https")) {
		return false
	}
	if host, _, _ := strings.Cut(rest, "/"); strings.IndexAny(host, "?#") == 0 || host == "" {
		return false
	}
	return !strings.ContainsFunc(u, func(r rune) bool {
		return r <= 0x20 || r == 0x7F || strings.ContainsRune(`\"<>`, r)
	})
}

func validateLinks(links []Link) error {
	if len(links) > maxLinks {
		return fmt.Errorf("links: at most %d links", maxLinks)
	}
	for _, l := range links {
		if !webURL(l.URL) {
			return fmt.Errorf("links: url must be an http or https URL")
		}
		if utf8.RuneCountInString(l.Label) > maxLinkLabel {
			return fmt.Errorf("links: label longer than %d characters", maxLinkLabel)
		}
	}
	return nil
}

// An empty list of links stores none.
func storedLinks(links []Link) []Link {
	if len(links) == 0 {
		return nil
	}
	return links
}

func hasDotSegment(key string) bool {
	for _, part := range strings.Split(key, "/") {
		if part == "." || part == ".." {
			return true
		}
	}
	return false
}

func (p *Plugin) authorized(r *http.Request) bool {
	secret := p.getConfiguration().SharedSecret
	if secret == "" {
		return false
	}
	header := subtle.ConstantTimeCompare([]byte(r.Header.Get("X-Pulseboard-Secret")), []byte(secret)) == 1
	bearer := subtle.ConstantTimeCompare([]byte(r.Header.Get("Authorization")), []byte("Bearer "+secret)) == 1
	return header || bearer
}

func (p *Plugin) ServeHTTP(_ *plugin.Context, w http.ResponseWriter, r *http.Request) {
	path := r.URL.Path
	if !p.authorized(r) {
		// A logged-in user may read sessions of the channels they can read, nothing else.
		if user := r.Header.Get("Mattermost-User-Id"); user != "" && r.Method == http.MethodGet {
			if key, ok := strings.CutPrefix(path, itemPrefix); ok {
				p.readSession(w, key, user)
				return
			}
			if rest, ok := strings.CutPrefix(path, channelsPrefix); ok {
				p.channelSessions(w, rest, user)
				return
			}
			if path == displayPath {
				p.handleDisplay(w)
				return
			}
		}
		http.Error(w, `{"error": "unauthorized"}`, http.StatusUnauthorized)
		return
	}
	switch {
	case r.Method == http.MethodGet && path == "/api/v1/health":
		p.handleHealth(w)
	case r.Method == http.MethodGet && path == sessionsPath:
		p.handleList(w)
	case r.Method == http.MethodPost && path == sessionsPath:
		p.handleCreate(w, r)
	case r.Method == http.MethodPut && strings.HasPrefix(path, itemPrefix):
		p.handleUpdate(w, r, path[len(itemPrefix):])
	case r.Method == http.MethodDelete && strings.HasPrefix(path, itemPrefix):
		p.handleFinish(w, r, path[len(itemPrefix):])
	case r.Method == http.MethodGet && strings.HasPrefix(path, itemPrefix):
		p.readSession(w, path[len(itemPrefix):], "")
	case r.Method == http.MethodGet && strings.HasPrefix(path, channelsPrefix):
		p.channelSessions(w, path[len(channelsPrefix):], "")
	case r.Method == http.MethodGet && path == displayPath:
		p.handleDisplay(w)
	default:
		http.Error(w, "404 page not found", http.StatusNotFound)
	}
}

func (p *Plugin) handleHealth(w http.ResponseWriter) {
	sessions, err := p.listActive()
	if err != nil {
		writeJSON(w, http.StatusServiceUnavailable, map[string]any{"active_sessions": 0,
			"error": err.Error(), "plugin_id": pluginID, "status": "unhealthy"})
		return
	}
	writeJSON(w, http.StatusOK, map[string]any{"active_sessions": len(sessions),
		"plugin_id": pluginID, "status": "healthy"})
}

// What the settings ask of the clients that show sessions.
func (p *Plugin) handleDisplay(w http.ResponseWriter) {
	writeJSON(w, http.StatusOK, map[string]int64{"max_status_lines": p.getConfiguration().MaxStatusLines})
}

func (p *Plugin) handleList(w http.ResponseWriter) {
	sessions, err := p.listActive()
	if err != nil {
		writeError(w, http.StatusInternalServerError, err.Error())
		return
	}
	writeJSON(w, http.StatusOK, sessions)
}

func (p *Plugin) handleCreate(w http.ResponseWriter, r *http.Request) {
	var req CreateSessionRequest
	if err := readJSON(r, &req); err != nil {
		writeError(w, http.StatusBadRequest, err.Error())
		return
	}
	switch {
	case req.SessionKey == "" || req.ChannelID == "":
		writeError(w, http.StatusBadRequest, "session_key and channel_id required")
		return
	case !keyFits(req.SessionKey):
		writeError(w, http.StatusBadRequest, "session_key too long")
		return
	case hasDotSegment(req.SessionKey):
		writeError(w, http.StatusBadRequest, "session_key has a . or .. segment")
		return
	}
	if err := validateLinks(req.Links); err != nil {
		writeError(w, http.StatusBadRequest, err.Error())
		return
	}
	config := p.getConfiguration()
	active, err := p.listActive()
	if err != nil {
		writeError(w, http.StatusInternalServerError, err.Error())
		return
	}
	if int64(len(active)) >= config.MaxActiveSessions {
		writeError(w, http.StatusTooManyRequests, "max active sessions reached")
		return
	}
	s := SessionData{SessionKey: req.SessionKey, ChannelID: req.ChannelID, RootID: req.RootID,
		AgentID: req.AgentID, Status: "active", Lines: []string{}, Links: storedLinks(req.Links)}
	post := &model.Post{UserId: p.botID, ChannelId: req.ChannelID, RootId: req.RootID,
		Type: "custom_pulseboard"}
	if config.summary() {
		setMessage(post, summaryText(&s))
	}
	post.AddProp("session_key", req.SessionKey)
	post.AddProp("agent_id", req.AgentID)
	post.AddProp("status", "active")
	if s.Links != nil {
		post.AddProp("links", plain(s.Links))
	}
	created, appErr := p.API.CreatePost(post)
	if appErr != nil {
		writeError(w, http.StatusInternalServerError, appErr.Error())
		return
	}
	s.PostID = created.Id
	p.markSnapshot(req.SessionKey, time.Now())
	if err := p.saveSession(req.SessionKey, &s); err != nil {
		p.API.LogWarn("Failed to save session", "error", err.Error())
		// Its post would say "active" for good; it says what happened instead.
		unstored := s
		unstored.Status = "failed"
		unstored.Lines = []string{"This session could not be stored, so nothing more of it will show here."}
		applySnapshot(created, &unstored, true, config.summary())
		_, _ = p.API.UpdatePost(created)
		writeError(w, http.StatusInternalServerError, err.Error())
		return
	}
	p.broadcastUpdate(req.ChannelID, &s)
	writeJSON(w, http.StatusCreated, map[string]string{"post_id": s.PostID, "session_key": s.SessionKey})
}

// storedOr404 reads the session of the path, or answers for it: 404 when none is stored, 500 when
// the store could not be read.
func (p *Plugin) storedOr404(w http.ResponseWriter, sessionKey string) *SessionData {
	if !keyFits(sessionKey) {
		writeError(w, http.StatusNotFound, "session not found")
		return nil
	}
	s, err := p.getSession(sessionKey)
	if err != nil {
		writeError(w, http.StatusInternalServerError, err.Error())
		return nil
	}
	if s == nil {
		writeError(w, http.StatusNotFound, "session not found")
	}
	return s
}

func (p *Plugin) handleUpdate(w http.ResponseWriter, r *http.Request, sessionKey string) {
	var req UpdateSessionRequest
	if err := readJSON(r, &req); err != nil {
		writeError(w, http.StatusBadRequest, err.Error())
		return
	}
	if err := validateLinks(req.Links); err != nil {
		writeError(w, http.StatusBadRequest, err.Error())
		return
	}
	s := p.storedOr404(w, sessionKey)
	if s == nil {
		return
	}
	was := s.Status
	s.Status, s.Lines, s.ElapsedMs, s.TokenCount, s.Children = req.Status, req.Lines, req.ElapsedMs, req.TokenCount, req.Children
	if req.StartTimeMs > 0 {
		s.StartTimeMs = req.StartTimeMs
	}
	if req.Links != nil {
		s.Links = storedLinks(req.Links)
	}
	if err := p.saveSession(sessionKey, s); err != nil {
		writeError(w, http.StatusInternalServerError, err.Error())
		return
	}
	// A new status shows on the post at once; anything else at most once a window.
	now := time.Now()
	if s.Status != was {
		p.markSnapshot(sessionKey, now)
	}
	if s.Status != was || p.takeSnapshot(sessionKey, now) {
		if err := p.writeSnapshot(s, false); err != nil {
			p.API.LogWarn("Failed to update session post", "error", err.Error())
		}
	}
	p.broadcastUpdate(s.ChannelID, s)
	writeJSON(w, http.StatusOK, map[string]string{"status": "ok"})
}

func (p *Plugin) handleFinish(w http.ResponseWriter, r *http.Request, sessionKey string) {
	// The optional body is a last update; only the keys it gives change the final record.
	body, err := readBody(r)
	if err != nil {
		writeError(w, http.StatusBadRequest, err.Error())
		return
	}
	var req UpdateSessionRequest
	given := map[string]json.RawMessage{}
	hasBody := strings.TrimLeft(string(body), " \t\r\n") != ""
	if hasBody {
		if err := json.Unmarshal(body, &req); err != nil {
			writeError(w, http.StatusBadRequest, err.Error())
			return
		}
		_ = json.Unmarshal(body, &given)
		if err := validateLinks(req.Links); err != nil {
			writeError(w, http.StatusBadRequest, err.Error())
			return
		}
	}
	has := func(name string) bool {
		for k := range given {
			if strings.EqualFold(k, name) {
				return true
			}
		}
		return false
	}
	s := p.storedOr404(w, sessionKey)
	if s == nil {
		return
	}
	s.Status = "done"
	if hasBody {
		if req.Status != "" {
			s.Status = req.Status
		}
		if has("lines") {
			s.Lines = req.Lines
		}
		if has("elapsed_ms") {
			s.ElapsedMs = req.ElapsedMs
		}
		if has("token_count") {
			s.TokenCount = req.TokenCount
		}
		if has("children") {
			s.Children = req.Children
		}
		if req.StartTimeMs > 0 {
			s.StartTimeMs = req.StartTimeMs
		}
		if has("links") {
			s.Links = storedLinks(req.Links)
		}
	}
	_ = p.writeSnapshot(s, true)
	p.broadcastUpdate(s.ChannelID, s)
	if appErr := p.API.KVDelete(encodeKey(sessionKey)); appErr != nil {
		writeError(w, http.StatusInternalServerError, "kv delete: "+appErr.Error())
		return
	}
	p.forgetSnapshot(sessionKey)
	writeJSON(w, http.StatusOK, map[string]string{"status": s.Status})
}

// readSession answers the stored record; a user gets it only for a channel they may read, and
// otherwise the same 404 as for a key that is not stored.
func (p *Plugin) readSession(w http.ResponseWriter, sessionKey, user string) {
	if !keyFits(sessionKey) {
		writeError(w, http.StatusNotFound, "session not found")
		return
	}
	s, err := p.getSession(sessionKey)
	if err != nil {
		if user != "" {
			writeError(w, http.StatusNotFound, "session not found")
		} else {
			writeError(w, http.StatusInternalServerError, err.Error())
		}
		return
	}
	if s == nil || (user != "" && !p.API.HasPermissionToChannel(user, s.ChannelID, model.PermissionReadChannel)) {
		writeError(w, http.StatusNotFound, "session not found")
		return
	}
	writeJSON(w, http.StatusOK, s)
}

func (p *Plugin) channelSessions(w http.ResponseWriter, rest, user string) {
	channelID, ok := strings.CutSuffix(rest, "/sessions")
	if !ok || channelID == "" || strings.Contains(channelID, "/") {
		http.Error(w, "404 page not found", http.StatusNotFound)
		return
	}
	if user != "" && !p.API.HasPermissionToChannel(user, channelID, model.PermissionReadChannel) {
		writeError(w, http.StatusNotFound, "channel not found")
		return
	}
	sessions, err := p.listActive()
	if err != nil {
		text := err.Error()
		if user != "" {
			text = "the sessions could not be read"
		}
		writeError(w, http.StatusInternalServerError, text)
		return
	}
	var mine []SessionData
	for _, s := range sessions {
		if s.ChannelID == channelID {
			mine = append(mine, s)
		}
	}
	writeJSON(w, http.StatusOK, mine)
}

func main() { plugin.ClientMain(&Plugin{}) }
