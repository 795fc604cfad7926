package main

/*
#include <stdlib.h>
#include <string.h>
#include "bridge.h"
*/
import "C"

import (
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"net/http"
	"runtime/cgo"
	"strconv"
	"sync"
	"unsafe"

	"github.com/mattermost/mattermost/server/public/model"
	"github.com/mattermost/mattermost/server/public/plugin"

	"pulseboard/host/mattermost/wire"
)

func give(out *C.pb_bytes, b []byte) {
	if out == nil {
		return
	}
	out.data, out.len = nil, 0
	if len(b) == 0 {
		return
	}
	out.data = (*C.char)(C.CBytes(b))
	out.len = C.size_t(len(b))
}

func takeBytes(b C.pb_bytes) []byte {
	if b.data == nil {
		return nil
	}
	defer C.free(unsafe.Pointer(b.data))
	return C.GoBytes(unsafe.Pointer(b.data), C.int(b.len))
}

func bridgeError(where, detail string) *model.AppError {
	return &model.AppError{Id: "pulseboard.bridge.error", Message: "host bridge failure",
		DetailedError: detail, Where: "pulseboard." + where, StatusCode: 500}
}

//export pbgo_main
func pbgo_main() C.int {
	plugin.ClientMain(thePlugin)
	return 0
}

//export pbgo_body_read
func pbgo_body_read(call C.uintptr_t, buf *C.char, capacity C.size_t, n *C.size_t, errOut *C.pb_bytes) (code C.int) {
	*n = 0
	defer func() {
		if r := recover(); r != nil {
			give(errOut, []byte(fmt.Sprint("body read panicked: ", r)))
			code = C.PB_ERROR
		}
	}()
	hc := cgo.Handle(call).Value().(*httpCall)
	if capacity == 0 {
		return C.PB_OK
	}
	k, err := hc.read(unsafe.Slice((*byte)(unsafe.Pointer(buf)), int(capacity)))
	if err != nil {
		give(errOut, []byte(err.Error()))
		return C.PB_ERROR
	}
	*n = C.size_t(k)
	return C.PB_OK
}

//export pbgo_ready
func pbgo_ready(call C.uintptr_t) {
	// Called from C: a panic must not cross. A request readied only while it waits, so the
	// handle is live; a stale one is dropped rather than fatal.
	defer func() { _ = recover() }()
	if hc, ok := cgo.Handle(call).Value().(*httpCall); ok {
		select {
		case hc.ready <- struct{}{}:
		default:
		}
	}
}

// read reads the next body bytes into dst: how many (0 at the end), or the failure. The end of a
// body of known length comes without asking the server.
func (hc *httpCall) read(dst []byte) (int, error) {
	if hc.bodyErr != nil {
		return 0, hc.bodyErr
	}
	if hc.left >= 0 && int64(len(dst)) > hc.left {
		dst = dst[:hc.left]
	}
	if hc.r.Body == nil || len(dst) == 0 {
		return 0, nil
	}
	// A reader may hand out nothing without an error now and then; a long run of that is
	// treated as the end rather than spinning.
	for range 1000 {
		k, err := hc.r.Body.Read(dst)
		if k > 0 {
			if err != nil && !errors.Is(err, io.EOF) {
				hc.bodyErr = err
			}
			if hc.left >= 0 {
				hc.left -= int64(k)
			} else if k == len(dst) {
				hc.next = min(2*hc.next, maxBodyStep)
			}
			return k, nil
		}
		if errors.Is(err, io.EOF) {
			return 0, nil
		}
		if err != nil {
			return 0, err
		}
	}
	return 0, nil
}

// step makes one host call that a request handed back (bridge.h): the result code and the bytes
// for pb_resume.
func (p *pulseBoard) step(hc *httpCall, op int, in []byte) (code C.int, out []byte) {
	defer func() {
		if r := recover(); r != nil {
			if op == C.PB_OP_BODY_READ {
				code, out = C.PB_ERROR, []byte(fmt.Sprint("body read panicked: ", r))
			} else {
				code, out = C.PB_ERROR, wire.EncodeAppError(bridgeError("api", fmt.Sprint("panic: ", r)))
			}
		}
	}()
	if op == C.PB_OP_BODY_READ {
		r := wire.NewReader(in)
		n := r.NextInt()
		if r.Err() != nil || n < 0 {
			return C.PB_ERROR, []byte("malformed body read")
		}
		dst := hc.buffer(int(min(n, 1<<30)))
		k, err := hc.read(dst)
		if err != nil {
			return C.PB_ERROR, []byte(err.Error())
		}
		return C.PB_OK, dst[:k]
	}
	result, status, appErr := p.call(op, wire.NewReader(in))
	if appErr != nil {
		return C.PB_ERROR, wire.EncodeAppError(appErr)
	}
	return status, result
}

//export pbgo_api
func pbgo_api(op C.int, in *C.char, inLen C.size_t, out *C.pb_bytes) (code C.int) {
	out.data, out.len = nil, 0
	defer func() {
		if r := recover(); r != nil {
			give(out, wire.EncodeAppError(bridgeError("api", fmt.Sprint("panic: ", r))))
			code = C.PB_ERROR
		}
	}()
	var input []byte
	if inLen > 0 {
		input = C.GoBytes(unsafe.Pointer(in), C.int(inLen))
	}
	result, status, appErr := thePlugin.call(int(op), wire.NewReader(input))
	if appErr != nil {
		give(out, wire.EncodeAppError(appErr))
		return C.PB_ERROR
	}
	give(out, result)
	return status
}

// call runs one host operation for the C++ side: the result field list and PB_OK or
// PB_NOT_FOUND, or the host's error.
func (p *pulseBoard) call(op int, in *wire.Reader) ([]byte, C.int, *model.AppError) {
	api := p.hostAPI()
	if api == nil {
		return nil, 0, bridgeError("api", "the plugin API is not available yet")
	}
	switch op {
	case C.PB_OP_KV_SET:
		// The values are views into the request's input: the SDK has sent them once its call
		// returns, and nothing keeps them.
		key, value := in.Next(), in.NextBytes()
		if in.Err() != nil {
			return nil, 0, bridgeError("KVSet", in.Err().Error())
		}
		return nil, C.PB_OK, api.KVSet(key, value)
	case C.PB_OP_KV_SET_WITH_EXPIRY:
		key, value, seconds := in.Next(), in.NextBytes(), in.NextInt()
		if in.Err() != nil {
			return nil, 0, bridgeError("KVSetWithExpiry", in.Err().Error())
		}
		return nil, C.PB_OK, api.KVSetWithExpiry(key, value, seconds)
	case C.PB_OP_PLUGIN_ENABLED:
		id := in.Next()
		if in.Err() != nil {
			return nil, 0, bridgeError("PluginEnabled", in.Err().Error())
		}
		cfg := api.GetConfig()
		if cfg == nil {
			return nil, 0, bridgeError("PluginEnabled", "no configuration")
		}
		// A disable clears Enable in the shared configuration before the plugin is stopped.
		if state, ok := cfg.PluginSettings.PluginStates[id]; ok && state != nil && !state.Enable {
			return wire.Encode("0"), C.PB_OK, nil
		}
		return wire.Encode("1"), C.PB_OK, nil
	case C.PB_OP_KV_GET:
		key := in.Next()
		if in.Err() != nil {
			return nil, 0, bridgeError("KVGet", in.Err().Error())
		}
		v, err := api.KVGet(key)
		if err != nil {
			return nil, 0, err
		}
		if v == nil {
			return nil, C.PB_NOT_FOUND, nil
		}
		return wire.AppendBytes(make([]byte, 0, 4+len(v)), v), C.PB_OK, nil
	case C.PB_OP_KV_DELETE:
		key := in.Next()
		if in.Err() != nil {
			return nil, 0, bridgeError("KVDelete", in.Err().Error())
		}
		return nil, C.PB_OK, api.KVDelete(key)
	case C.PB_OP_KV_COMPARE_AND_SET:
		key, hasOld, old, value := in.Next(), in.Next(), in.NextBytes(), in.NextBytes()
		if in.Err() != nil {
			return nil, 0, bridgeError("KVCompareAndSet", in.Err().Error())
		}
		// Empty bytes travel as nil over the server's RPC, so an empty old value is no old
		// value, and an empty new value asks for the key's removal.
		var oldValue []byte
		if hasOld == "1" && len(old) > 0 {
			oldValue = old
		}
		var changed bool
		var err *model.AppError
		switch {
		case len(value) > 0:
			changed, err = api.KVCompareAndSet(key, oldValue, value)
		case oldValue != nil:
			changed, err = api.KVCompareAndDelete(key, oldValue)
		default:
			// "Store nothing where nothing is stored": holds exactly when the key is absent. The
			// read checks no key, so the server's own check of one comes first, as a write's would
			// (the plugin id only fills the record).
			if err = (&model.PluginKeyValue{PluginId: "pulseboard", Key: key}).IsValid(); err != nil {
				break
			}
			var v []byte
			v, err = api.KVGet(key)
			changed = err == nil && v == nil
		}
		if err != nil {
			return nil, 0, err
		}
		return wire.Encode(boolField(changed)), C.PB_OK, nil
	case C.PB_OP_KV_COMPARE_AND_DELETE:
		key, old := in.Next(), in.NextBytes()
		if in.Err() != nil {
			return nil, 0, bridgeError("KVCompareAndDelete", in.Err().Error())
		}
		if len(old) == 0 {
			return wire.Encode(boolField(false)), C.PB_OK, nil
		}
		changed, err := api.KVCompareAndDelete(key, old)
		if err != nil {
			return nil, 0, err
		}
		return wire.Encode(boolField(changed)), C.PB_OK, nil
	case C.PB_OP_KV_GET_MANY:
		var keys []string
		for !in.AtEnd() {
			keys = append(keys, in.Next())
			if in.Err() != nil {
				return nil, 0, bridgeError("KVGetMany", in.Err().Error())
			}
		}
		return readMany(api, keys, max(1, readAheadWidth()), nil), C.PB_OK, nil
	case C.PB_OP_KV_LIST:
		page, perPage := in.NextInt(), in.NextInt()
		if in.Err() != nil {
			return nil, 0, bridgeError("KVList", in.Err().Error())
		}
		keys, err := api.KVList(int(page), int(perPage))
		if err != nil {
			return nil, 0, err
		}
		b := wire.Append(nil, strconv.Itoa(len(keys)))
		for _, k := range keys {
			b = wire.Append(b, k)
		}
		return prefetch(api, keys, b), C.PB_OK, nil
	case C.PB_OP_CREATE_POST:
		return p.createPost(api, in)
	case C.PB_OP_GET_POST:
		return p.getPost(api, in)
	case C.PB_OP_UPDATE_POST:
		return p.updatePost(api, in)
	case C.PB_OP_PUBLISH:
		p.publish(api, in)
		return nil, C.PB_OK, nil
	case C.PB_OP_LOG_INFO, C.PB_OP_LOG_WARN:
		msg := in.Next()
		var pairs []any
		for !in.AtEnd() {
			f := in.Next()
			if in.Err() != nil {
				break
			}
			pairs = append(pairs, f)
		}
		if op == C.PB_OP_LOG_INFO {
			api.LogInfo(msg, pairs...)
		} else {
			api.LogWarn(msg, pairs...)
		}
		return nil, C.PB_OK, nil
	case C.PB_OP_HAS_PERMISSION_TO_CHANNEL:
		user, channel, name := in.Next(), in.Next(), in.Next()
		if in.Err() != nil {
			return nil, 0, bridgeError("HasPermissionToChannel", in.Err().Error())
		}
		perm, known := channelPermissions[name]
		if !known {
			return nil, 0, bridgeError("HasPermissionToChannel", "unknown permission "+strconv.Quote(name))
		}
		if api.HasPermissionToChannel(user, channel, perm) {
			return wire.Encode("1"), C.PB_OK, nil
		}
		return wire.Encode("0"), C.PB_OK, nil
	case C.PB_OP_HAS_PERMISSION_TO:
		user, name := in.Next(), in.Next()
		if in.Err() != nil {
			return nil, 0, bridgeError("HasPermissionTo", in.Err().Error())
		}
		perm, known := systemPermissions[name]
		if !known {
			return nil, 0, bridgeError("HasPermissionTo", "unknown permission "+strconv.Quote(name))
		}
		return wire.Encode(boolField(api.HasPermissionTo(user, perm))), C.PB_OK, nil
	case C.PB_OP_GET_CHANNEL:
		id := in.Next()
		if in.Err() != nil {
			return nil, 0, bridgeError("GetChannel", in.Err().Error())
		}
		ch, appErr := api.GetChannel(id)
		if appErr != nil {
			return nil, 0, appErr
		}
		if ch == nil {
			return nil, 0, bridgeError("GetChannel", "no channel and no error")
		}
		return wire.Encode(ch.Id, string(ch.Type)), C.PB_OK, nil
	case C.PB_OP_BOT_IS_CHANNEL_MEMBER:
		channel := in.Next()
		if in.Err() != nil {
			return nil, 0, bridgeError("BotIsChannelMember", in.Err().Error())
		}
		bot := p.botUserID.Load()
		if bot == nil {
			return nil, 0, bridgeError("BotIsChannelMember", "the bot account is not ready")
		}
		_, appErr := api.GetChannelMember(channel, *bot)
		if appErr != nil {
			// Not a member, or no such channel: both a plain no.
			if appErr.StatusCode == http.StatusNotFound {
				return wire.Encode("0"), C.PB_OK, nil
			}
			return nil, 0, appErr
		}
		return wire.Encode("1"), C.PB_OK, nil
	case C.PB_OP_REGISTER_COMMAND:
		cmd := &model.Command{Trigger: in.Next(), DisplayName: in.Next(), Description: in.Next(),
			AutoComplete: in.Next() == "1", AutoCompleteDesc: in.Next(), AutoCompleteHint: in.Next()}
		if in.Err() != nil {
			return nil, 0, bridgeError("RegisterCommand", in.Err().Error())
		}
		return nil, C.PB_OK, commandError("RegisterCommand", api.RegisterCommand(cmd))
	case C.PB_OP_UNREGISTER_COMMAND:
		trigger := in.Next()
		if in.Err() != nil {
			return nil, 0, bridgeError("UnregisterCommand", in.Err().Error())
		}
		// A plugin's command is registered for every team, under the empty team id.
		return nil, C.PB_OK, commandError("UnregisterCommand", api.UnregisterCommand("", trigger))
	case C.PB_OP_GET_POSTS_FOR_CHANNEL:
		channel, page, perPage := in.Next(), in.NextInt(), in.NextInt()
		if in.Err() != nil {
			return nil, 0, bridgeError("GetPostsForChannel", in.Err().Error())
		}
		list, appErr := api.GetPostsForChannel(channel, int(page), int(perPage))
		if appErr != nil {
			return nil, 0, appErr
		}
		b, err := wire.EncodePostList(list)
		if err != nil {
			return nil, 0, bridgeError("GetPostsForChannel", err.Error())
		}
		return b, C.PB_OK, nil
	case C.PB_OP_LOAD_CONFIGURATION:
		var settings json.RawMessage
		if err := api.LoadPluginConfiguration(&settings); err != nil {
			var appErr *model.AppError
			if errors.As(err, &appErr) {
				return nil, 0, appErr
			}
			return nil, 0, &model.AppError{Id: "pulseboard.configuration.error",
				Message: "failed to read the plugin settings", DetailedError: err.Error(),
				Where: "pulseboard.LoadPluginConfiguration", StatusCode: 500}
		}
		// The SDK reports a failed transfer only in its log, leaving nothing here; taking that as
		// empty settings would wipe the secret, so it fails the load instead.
		if len(settings) == 0 {
			return nil, 0, &model.AppError{Id: "pulseboard.configuration.error",
				Message: "no plugin settings arrived from the server",
				Where:   "pulseboard.LoadPluginConfiguration", StatusCode: 500}
		}
		return wire.Encode(string(settings)), C.PB_OK, nil
	}
	return nil, 0, bridgeError("api", fmt.Sprintf("unknown operation %d", op))
}

// commandError is the AppError of a command call, whose SDK methods answer a plain error.
func commandError(where string, err error) *model.AppError {
	if err == nil {
		return nil
	}
	var appErr *model.AppError
	if errors.As(err, &appErr) {
		return appErr
	}
	return &model.AppError{Id: "pulseboard.command.error", Message: err.Error(),
		Where: "pulseboard." + where, StatusCode: 500}
}

func boolField(b bool) string {
	if b {
		return "1"
	}
	return "0"
}

// The channel permissions the C++ side may ask about, by the names it sends.
var channelPermissions = map[string]*model.Permission{
	model.PermissionReadChannel.Id: model.PermissionReadChannel,
}

// The system-wide permissions the C++ side may ask about, by the names it sends.
var systemPermissions = map[string]*model.Permission{
	model.PermissionManageSystem.Id: model.PermissionManageSystem,
}

// Reads in flight at once when a page of keys is read ahead; 0 reads nothing ahead. Set when
// building (-ldflags "-X main.readAhead=N", CMake's PULSEBOARD_MM_READ_AHEAD) to measure the walk
// either way.
var readAhead = "8"

func readAheadWidth() int {
	n, err := strconv.Atoi(readAhead)
	if err != nil || n < 0 {
		return 8
	}
	return n
}

// prefetch reads the values of a listed page with a bounded number of reads in flight and adds
// each key's result (code, then the value or the encoded error) after the keys. The only caller
// of a key listing reads every listed key next, one host round trip at a time; with the reads
// overlapped here, the C++ side answers those KVGet calls from what came back (host_api.cpp).
func prefetch(api plugin.API, keys []string, b []byte) []byte {
	width := readAheadWidth()
	if width == 0 {
		return b
	}
	return readMany(api, keys, width, b)
}

// readMany reads `keys` with at most `width` reads in flight and appends each key's result (code,
// then the value or the encoded error) to b, in the keys' order.
func readMany(api plugin.API, keys []string, width int, b []byte) []byte {
	type result struct {
		code    int
		payload []byte
	}
	results := make([]result, len(keys))
	sem := make(chan struct{}, width)
	var wg sync.WaitGroup
	for i, k := range keys {
		sem <- struct{}{}
		wg.Add(1)
		go func() {
			defer wg.Done()
			defer func() { <-sem }()
			defer func() {
				if r := recover(); r != nil {
					results[i] = result{C.PB_ERROR, wire.EncodeAppError(bridgeError("KVGet", fmt.Sprint("panic: ", r)))}
				}
			}()
			v, appErr := api.KVGet(k)
			switch {
			case appErr != nil:
				results[i] = result{C.PB_ERROR, wire.EncodeAppError(appErr)}
			case v == nil:
				results[i] = result{C.PB_NOT_FOUND, nil}
			default:
				results[i] = result{C.PB_OK, v}
			}
		}()
	}
	wg.Wait()
	for _, r := range results {
		b = wire.Append(b, strconv.Itoa(r.code))
		b = wire.AppendBytes(b, r.payload)
	}
	return b
}

func (p *pulseBoard) createPost(api plugin.API, in *wire.Reader) ([]byte, C.int, *model.AppError) {
	c, err := wire.ReadPost(in)
	if err != nil {
		return nil, 0, bridgeError("CreatePost", err.Error())
	}
	post := c.NewPost()
	// The server refuses a post without a real author: the plugin posts as its bot.
	if post.UserId == "" {
		bot := p.botUserID.Load()
		if bot == nil {
			return nil, 0, bridgeError("CreatePost", "the bot account is not ready; the plugin is not activated")
		}
		post.UserId = *bot
	}
	created, appErr := api.CreatePost(post)
	if appErr != nil {
		return nil, 0, appErr
	}
	if created == nil {
		return nil, 0, bridgeError("CreatePost", "the server returned no post")
	}
	b, err := wire.PostFields(created)
	if err != nil {
		return nil, 0, bridgeError("CreatePost", err.Error())
	}
	return b, C.PB_OK, nil
}

func (p *pulseBoard) getPost(api plugin.API, in *wire.Reader) ([]byte, C.int, *model.AppError) {
	id := in.Next()
	if in.Err() != nil {
		return nil, 0, bridgeError("GetPost", in.Err().Error())
	}
	post, appErr := api.GetPost(id)
	if appErr != nil {
		return nil, 0, appErr
	}
	if post == nil {
		return nil, 0, bridgeError("GetPost", "the server returned no post")
	}
	b, given, err := wire.EncodePost(post)
	if err != nil {
		return nil, 0, bridgeError("GetPost", err.Error())
	}
	p.posts.put(post.Id, cachedPost{base: post, given: given})
	return b, C.PB_OK, nil
}

func (p *pulseBoard) updatePost(api plugin.API, in *wire.Reader) ([]byte, C.int, *model.AppError) {
	changed, err := wire.ReadPost(in)
	if err != nil {
		return nil, 0, bridgeError("UpdatePost", err.Error())
	}
	var post *model.Post
	if e, ok := p.posts.take(changed.Id); ok {
		post = wire.Merge(e.base, e.given, changed)
	} else {
		// Not read through GetPost first: start from the server's current post.
		base, appErr := api.GetPost(changed.Id)
		if appErr != nil {
			return nil, 0, appErr
		}
		post = wire.Overlay(base, changed)
	}
	updated, appErr := api.UpdatePost(post)
	if appErr != nil {
		return nil, 0, appErr
	}
	if updated == nil {
		return nil, 0, bridgeError("UpdatePost", "the server returned no post")
	}
	b, err := wire.PostFields(updated)
	if err != nil {
		return nil, 0, bridgeError("UpdatePost", err.Error())
	}
	return b, C.PB_OK, nil
}

func (p *pulseBoard) publish(api plugin.API, in *wire.Reader) {
	event, payloadText := in.Next(), in.NextBytes()
	b := &model.WebsocketBroadcast{UserId: in.Next(), ChannelId: in.Next(), TeamId: in.Next(),
		ConnectionId: in.Next(), OmitConnectionId: in.Next()}
	for !in.AtEnd() {
		u := in.Next()
		if in.Err() != nil {
			break
		}
		if b.OmitUsers == nil {
			b.OmitUsers = map[string]bool{}
		}
		b.OmitUsers[u] = true
	}
	if in.Err() != nil {
		api.LogWarn("Failed to publish event", "error", in.Err().Error())
		return
	}
	payload, err := wire.DecodeObject(payloadText)
	if err != nil {
		api.LogWarn("Failed to publish event", "error", err.Error())
		return
	}
	api.PublishWebSocketEvent(event, payload, b)
}
