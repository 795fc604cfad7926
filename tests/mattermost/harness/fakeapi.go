package harness

import (
	"encoding/json"
	"fmt"
	"net/http"
	"sort"
	"strings"
	"sync"
	"time"
	"unicode/utf8"

	"github.com/mattermost/mattermost/server/public/model"
	"github.com/mattermost/mattermost/server/public/plugin/plugintest"
)

// FakeAPI is the server side of the plugin API as the supervisor serves it: everything the
// plugin sends arrives here decoded from gob, exactly as a real server would receive it. Methods
// the plugin is not expected to call fall through to the mock, which fails loudly.
type FakeAPI struct {
	*plugintest.API

	mu       sync.Mutex
	kv       map[string][]byte
	posts    map[string]*model.Post
	nextPost int
	events   []event
	logs     []logLine
	updates  []*model.Post // posts as UpdatePost received them
	creates  []*model.Post // posts as CreatePost received them
	settings any
	failures map[string]*model.AppError // operation name -> error it answers with
	failGet  map[string]*model.AppError // key -> error KVGet answers with for it
	calls    map[string]int
	botID    string
	bots     []*model.Bot
	grants   map[string]map[string]bool // user -> channel -> may read it
	asked    []string                   // ids of the permissions HasPermissionToChannel was asked
	expires  map[string]time.Time       // keys stored with an expiry
	disabled bool                       // the plugin's entry in PluginStates says disabled
	commands map[string]*model.Command  // trigger -> the command as RegisterCommand received it
	dropped  []string                   // "team/trigger" of each UnregisterCommand

	// What the server knows of users and channels beyond the permission grants.
	admins   map[string]bool              // users who hold manage_system
	channels map[string]model.ChannelType // channels by id
	members  map[string]bool              // channels the bot is a member of
}

type event struct {
	name      string
	payload   map[string]any
	broadcast *model.WebsocketBroadcast
}

type logLine struct {
	level string
	msg   string
	pairs []any
}

func NewFakeAPI() *FakeAPI {
	return &FakeAPI{
		API:      &plugintest.API{},
		kv:       map[string][]byte{},
		posts:    map[string]*model.Post{},
		failures: map[string]*model.AppError{},
		failGet:  map[string]*model.AppError{},
		calls:    map[string]int{},
		grants:   map[string]map[string]bool{},
		admins:   map[string]bool{},
		channels: map[string]model.ChannelType{},
		members:  map[string]bool{},
		expires:  map[string]time.Time{},
		botID:    "pulseboardbotuserid0000001",
		settings: map[string]any{"sharedsecret": "s3cret"},
	}
}

// enter counts the call and returns the failure set for the operation, if any. Requires mu.
func (f *FakeAPI) enter(op string) *model.AppError {
	f.calls[op]++
	return f.failures[op]
}

func (f *FakeAPI) fail(op string, err *model.AppError) {
	f.mu.Lock()
	defer f.mu.Unlock()
	if err == nil {
		delete(f.failures, op)
	} else {
		f.failures[op] = err
	}
}

func (f *FakeAPI) count(op string) int {
	f.mu.Lock()
	defer f.mu.Unlock()
	return f.calls[op]
}

func (f *FakeAPI) setSettings(s any) {
	f.mu.Lock()
	defer f.mu.Unlock()
	f.settings = s
}

// SetSettings replaces the plugin's settings as the server would hand them over.
func (f *FakeAPI) SetSettings(s any) { f.setSettings(s) }

func (f *FakeAPI) EnsureBotUser(bot *model.Bot) (string, error) {
	f.mu.Lock()
	defer f.mu.Unlock()
	f.bots = append(f.bots, bot)
	if err := f.enter("EnsureBotUser"); err != nil {
		return "", err
	}
	return f.botID, nil
}

func (f *FakeAPI) KVSet(key string, value []byte) *model.AppError {
	f.mu.Lock()
	defer f.mu.Unlock()
	if err := f.enter("KVSet"); err != nil {
		return err
	}
	if err := checkKey(key); err != nil {
		return err
	}
	// As on a real server, an empty value removes the key.
	if len(value) == 0 {
		delete(f.kv, key)
		return nil
	}
	delete(f.expires, key)
	f.kv[key] = append([]byte(nil), value...)
	return nil
}

// checkKey is the server's own check of a key, which its store makes before every write.
func checkKey(key string) *model.AppError {
	if n := utf8.RuneCountInString(key); n == 0 || n > model.KeyValueKeyMaxRunes {
		return model.NewAppError("PluginKeyValue.IsValid", "model.plugin_key_value.is_valid.key.app_error", nil, "key="+key, 400)
	}
	return nil
}

// KVSetWithExpiry stores as KVSet does; like the server, reads and listings leave the key out
// once it ran out.
func (f *FakeAPI) KVSetWithExpiry(key string, value []byte, expireInSeconds int64) *model.AppError {
	f.mu.Lock()
	defer f.mu.Unlock()
	if err := f.enter("KVSetWithExpiry"); err != nil {
		return err
	}
	if err := checkKey(key); err != nil {
		return err
	}
	if len(value) == 0 {
		delete(f.kv, key)
		return nil
	}
	f.kv[key] = append([]byte(nil), value...)
	if expireInSeconds > 0 {
		f.expires[key] = time.Now().Add(time.Duration(expireInSeconds) * time.Second)
	}
	return nil
}

// expire makes `key` run out now, as a dead process's heartbeat does.
func (f *FakeAPI) expire(key string) {
	f.mu.Lock()
	defer f.mu.Unlock()
	f.expires[key] = time.Now()
}

// gone drops `key` when it ran out. Requires mu.
func (f *FakeAPI) gone(key string) bool {
	if t, ok := f.expires[key]; ok && !time.Now().Before(t) {
		delete(f.kv, key)
		delete(f.expires, key)
		return true
	}
	return false
}

// GetConfig answers with the plugin's entry in PluginStates only, which is all the plugin reads.
func (f *FakeAPI) GetConfig() *model.Config {
	f.mu.Lock()
	defer f.mu.Unlock()
	f.calls["GetConfig"]++
	cfg := &model.Config{}
	cfg.PluginSettings.PluginStates = map[string]*model.PluginState{pluginID: {Enable: !f.disabled}}
	return cfg
}

// setDisabled marks the plugin disabled in the configuration, as a disable does before the
// plugin is stopped on every node.
func (f *FakeAPI) setDisabled(on bool) {
	f.mu.Lock()
	defer f.mu.Unlock()
	f.disabled = on
}

func (f *FakeAPI) KVGet(key string) ([]byte, *model.AppError) {
	f.mu.Lock()
	defer f.mu.Unlock()
	if err := f.enter("KVGet"); err != nil {
		return nil, err
	}
	if err := f.failGet[key]; err != nil {
		return nil, err
	}
	f.gone(key)
	v, ok := f.kv[key]
	if !ok {
		return nil, nil
	}
	return append([]byte(nil), v...), nil
}

func (f *FakeAPI) KVDelete(key string) *model.AppError {
	f.mu.Lock()
	defer f.mu.Unlock()
	if err := f.enter("KVDelete"); err != nil {
		return err
	}
	delete(f.expires, key)
	delete(f.kv, key)
	return nil
}

func (f *FakeAPI) KVCompareAndSet(key string, oldValue, newValue []byte) (bool, *model.AppError) {
	f.mu.Lock()
	defer f.mu.Unlock()
	if err := f.enter("KVCompareAndSet"); err != nil {
		return false, err
	}
	if err := checkKey(key); err != nil {
		return false, err
	}
	cur, ok := f.kv[key]
	if oldValue == nil && ok || oldValue != nil && (!ok || string(cur) != string(oldValue)) {
		return false, nil
	}
	if len(newValue) == 0 {
		delete(f.kv, key)
	} else {
		f.kv[key] = append([]byte(nil), newValue...)
	}
	return true, nil
}

func (f *FakeAPI) KVCompareAndDelete(key string, oldValue []byte) (bool, *model.AppError) {
	f.mu.Lock()
	defer f.mu.Unlock()
	if err := f.enter("KVCompareAndDelete"); err != nil {
		return false, err
	}
	cur, ok := f.kv[key]
	if !ok || string(cur) != string(oldValue) {
		return false, nil
	}
	delete(f.kv, key)
	return true, nil
}

func (f *FakeAPI) KVList(page, perPage int) ([]string, *model.AppError) {
	f.mu.Lock()
	defer f.mu.Unlock()
	if err := f.enter("KVList"); err != nil {
		return nil, err
	}
	keys := make([]string, 0, len(f.kv))
	for k := range f.kv {
		if !f.gone(k) {
			keys = append(keys, k)
		}
	}
	sort.Strings(keys)
	start := page * perPage
	if start >= len(keys) {
		return []string{}, nil
	}
	end := min(start+perPage, len(keys))
	return keys[start:end], nil
}

func (f *FakeAPI) CreatePost(post *model.Post) (*model.Post, *model.AppError) {
	f.mu.Lock()
	defer f.mu.Unlock()
	f.creates = append(f.creates, post.Clone())
	if err := f.enter("CreatePost"); err != nil {
		return nil, err
	}
	if !model.IsValidId(post.UserId) {
		return nil, model.NewAppError("CreatePost", "api.post.create_post.user_id.app_error", nil,
			"user_id="+post.UserId, 400)
	}
	f.nextPost++
	p := post.Clone()
	p.Id = fmt.Sprintf("post%022d", f.nextPost)
	p.CreateAt = 1700000000000 + int64(f.nextPost)
	p.UpdateAt = p.CreateAt
	f.posts[p.Id] = p
	return p.Clone(), nil
}

func (f *FakeAPI) GetPost(id string) (*model.Post, *model.AppError) {
	f.mu.Lock()
	defer f.mu.Unlock()
	if err := f.enter("GetPost"); err != nil {
		return nil, err
	}
	p, ok := f.posts[id]
	if !ok {
		return nil, model.NewAppError("GetPost", "app.post.get.app_error", nil, "id="+id, 404)
	}
	return p.Clone(), nil
}

func (f *FakeAPI) UpdatePost(post *model.Post) (*model.Post, *model.AppError) {
	f.mu.Lock()
	defer f.mu.Unlock()
	f.updates = append(f.updates, post.Clone())
	if err := f.enter("UpdatePost"); err != nil {
		return nil, err
	}
	p := post.Clone()
	p.UpdateAt++
	f.posts[p.Id] = p
	return p.Clone(), nil
}

func (f *FakeAPI) HasPermissionToChannel(userID, channelID string, permission *model.Permission) bool {
	f.mu.Lock()
	defer f.mu.Unlock()
	f.calls["HasPermissionToChannel"]++
	if permission == nil {
		f.asked = append(f.asked, "<nil>")
		return false
	}
	f.asked = append(f.asked, permission.Id)
	return permission.Id == model.PermissionReadChannel.Id && f.grants[userID][channelID]
}

func (f *FakeAPI) HasPermissionTo(userID string, permission *model.Permission) bool {
	f.mu.Lock()
	defer f.mu.Unlock()
	f.calls["HasPermissionTo"]++
	if permission == nil {
		f.asked = append(f.asked, "<nil>")
		return false
	}
	f.asked = append(f.asked, permission.Id)
	return permission.Id == model.PermissionManageSystem.Id && f.admins[userID]
}

// GetChannel answers as the server does: a 404 AppError for a channel it does not know.
func (f *FakeAPI) GetChannel(id string) (*model.Channel, *model.AppError) {
	f.mu.Lock()
	defer f.mu.Unlock()
	if err := f.enter("GetChannel"); err != nil {
		return nil, err
	}
	t, ok := f.channels[id]
	if !ok {
		return nil, model.NewAppError("GetChannel", "app.channel.get.existing.app_error", nil, "", http.StatusNotFound)
	}
	return &model.Channel{Id: id, Type: t}, nil
}

// GetChannelMember answers for the bot only: a 404 AppError when it is not a member.
func (f *FakeAPI) GetChannelMember(channelID, userID string) (*model.ChannelMember, *model.AppError) {
	f.mu.Lock()
	defer f.mu.Unlock()
	if err := f.enter("GetChannelMember"); err != nil {
		return nil, err
	}
	if userID != f.botID || !f.members[channelID] {
		return nil, model.NewAppError("GetChannelMember", "app.channel.get_member.missing.app_error", nil, "", http.StatusNotFound)
	}
	return &model.ChannelMember{ChannelId: channelID, UserId: userID}, nil
}

// addChannel makes a channel of type t known; member puts the bot in it.
func (f *FakeAPI) addChannel(id string, t model.ChannelType, member bool) {
	f.mu.Lock()
	defer f.mu.Unlock()
	f.channels[id] = t
	f.members[id] = member
}

func (f *FakeAPI) makeAdmin(user string) {
	f.mu.Lock()
	defer f.mu.Unlock()
	f.admins[user] = true
}

func (f *FakeAPI) RegisterCommand(c *model.Command) error {
	f.mu.Lock()
	defer f.mu.Unlock()
	if err := f.enter("RegisterCommand"); err != nil {
		return err
	}
	if f.commands == nil {
		f.commands = map[string]*model.Command{}
	}
	copied := *c
	f.commands[c.Trigger] = &copied
	return nil
}

func (f *FakeAPI) UnregisterCommand(teamID, trigger string) error {
	f.mu.Lock()
	defer f.mu.Unlock()
	f.dropped = append(f.dropped, teamID+"/"+trigger)
	if err := f.enter("UnregisterCommand"); err != nil {
		return err
	}
	delete(f.commands, trigger)
	return nil
}

func (f *FakeAPI) command(trigger string) *model.Command {
	f.mu.Lock()
	defer f.mu.Unlock()
	return f.commands[trigger]
}

// GetPostsForChannel pages the channel's posts newest first, as the server's PostList orders them.
func (f *FakeAPI) GetPostsForChannel(channelID string, page, perPage int) (*model.PostList, *model.AppError) {
	f.mu.Lock()
	defer f.mu.Unlock()
	if err := f.enter("GetPostsForChannel"); err != nil {
		return nil, err
	}
	var mine []*model.Post
	for _, p := range f.posts {
		if p.ChannelId == channelID {
			mine = append(mine, p)
		}
	}
	sort.Slice(mine, func(i, j int) bool { return mine[i].CreateAt > mine[j].CreateAt })
	list := model.NewPostList()
	for i := page * perPage; i < len(mine) && i < (page+1)*perPage; i++ {
		list.AddPost(mine[i].Clone())
		list.AddOrder(mine[i].Id)
	}
	return list, nil
}

// grant lets `user` read `channel`.
func (f *FakeAPI) grant(user, channel string) {
	f.mu.Lock()
	defer f.mu.Unlock()
	if f.grants[user] == nil {
		f.grants[user] = map[string]bool{}
	}
	f.grants[user][channel] = true
}

func (f *FakeAPI) takeAsked() []string { return take(f, &f.asked) }

func (f *FakeAPI) PublishWebSocketEvent(name string, payload map[string]any, b *model.WebsocketBroadcast) {
	f.mu.Lock()
	defer f.mu.Unlock()
	f.calls["PublishWebSocketEvent"]++
	f.events = append(f.events, event{name, payload, b})
}

func (f *FakeAPI) log(level, msg string, pairs []any) {
	f.mu.Lock()
	defer f.mu.Unlock()
	f.logs = append(f.logs, logLine{level, msg, pairs})
}

func (f *FakeAPI) LogInfo(msg string, kv ...any)  { f.log("info", msg, kv) }
func (f *FakeAPI) LogWarn(msg string, kv ...any)  { f.log("warn", msg, kv) }
func (f *FakeAPI) LogError(msg string, kv ...any) { f.log("error", msg, kv) }
func (f *FakeAPI) LogDebug(msg string, kv ...any) { f.log("debug", msg, kv) }

func (f *FakeAPI) LoadPluginConfiguration(dest any) error {
	f.mu.Lock()
	defer f.mu.Unlock()
	if err := f.enter("LoadPluginConfiguration"); err != nil {
		return err
	}
	b, err := json.Marshal(f.settings)
	if err != nil {
		return err
	}
	return json.Unmarshal(b, dest)
}

// --- views for the tests ---

// take empties one of f's lists under its lock and hands back what it held.
func take[T any](f *FakeAPI, list *[]T) []T {
	f.mu.Lock()
	defer f.mu.Unlock()
	l := *list
	*list = nil
	return l
}

func (f *FakeAPI) takeEvents() []event { return take(f, &f.events) }

func (f *FakeAPI) takeLogs() []logLine { return take(f, &f.logs) }

func (f *FakeAPI) value(key string) (string, bool) {
	f.mu.Lock()
	defer f.mu.Unlock()
	v, ok := f.kv[key]
	return string(v), ok
}

// Put stores a value behind the plugin's back. A session record put so is written as by
// something that keeps no index of active sessions, so the index goes with it and the plugin
// rebuilds it from a full walk when it next needs it.
func (f *FakeAPI) Put(key, value string) {
	f.mu.Lock()
	defer f.mu.Unlock()
	f.kv[key] = []byte(value)
	if strings.HasPrefix(key, "pb_session_") {
		delete(f.kv, "pb_active_index")
	}
}

func (f *FakeAPI) post(id string) *model.Post {
	f.mu.Lock()
	defer f.mu.Unlock()
	if p, ok := f.posts[id]; ok {
		return p.Clone()
	}
	return nil
}

func (f *FakeAPI) putPost(p *model.Post) {
	f.mu.Lock()
	defer f.mu.Unlock()
	f.posts[p.Id] = p.Clone()
}
