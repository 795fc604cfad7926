package wire

import (
	"encoding/json"
	"fmt"
	"reflect"
	"strconv"

	"github.com/mattermost/mattermost/server/public/model"
)

// Carried is the part of a post that crosses to the plugin: the fields of host::Post.
type Carried struct {
	Id        string
	CreateAt  int64
	UpdateAt  int64
	UserId    string
	ChannelId string
	RootId    string
	Message   string
	Type      string
	HasProps  bool
	Props     map[string]any // gob-safe values, as Decode makes them
}

// carriedText takes the carried fields of a server post but its props, which it gives as their
// JSON text.
func carriedText(p *model.Post) (Carried, []byte, error) {
	c := Carried{
		Id: p.Id, CreateAt: p.CreateAt, UpdateAt: p.UpdateAt, UserId: p.UserId,
		ChannelId: p.ChannelId, RootId: p.RootId, Message: p.Message, Type: p.Type,
	}
	props := p.GetProps()
	if props == nil {
		return c, nil, nil
	}
	propsText, err := json.Marshal(props)
	if err != nil {
		return Carried{}, nil, fmt.Errorf("post props: %w", err)
	}
	c.HasProps = true
	return c, propsText, nil
}

// CarriedOf takes the carried fields of a server post. Props are normalised through their JSON
// text, so they compare equal to what the plugin hands back unchanged.
func CarriedOf(p *model.Post) (Carried, []byte, error) {
	c, propsText, err := carriedText(p)
	if err != nil || !c.HasProps {
		return c, propsText, err
	}
	if c.Props, err = DecodeObject(propsText); err != nil {
		return Carried{}, nil, fmt.Errorf("post props: %w", err)
	}
	if c.Props == nil {
		c.Props = map[string]any{}
	}
	return c, propsText, nil
}

// EncodePost makes the field list of a server post, and returns what it carried.
func EncodePost(p *model.Post) ([]byte, Carried, error) {
	c, propsText, err := CarriedOf(p)
	if err != nil {
		return nil, Carried{}, err
	}
	return encodeCarried(&c, propsText), c, nil
}

// PostFields is EncodePost without what was carried, for a post no update starts from: its
// props are only turned into JSON text, not read back.
func PostFields(p *model.Post) ([]byte, error) {
	c, propsText, err := carriedText(p)
	if err != nil {
		return nil, err
	}
	return encodeCarried(&c, propsText), nil
}

func encodeCarried(c *Carried, propsText []byte) []byte {
	var created, updated [20]byte
	createAt := strconv.AppendInt(created[:0], c.CreateAt, 10)
	updateAt := strconv.AppendInt(updated[:0], c.UpdateAt, 10)
	has := "0"
	if c.HasProps {
		has = "1"
	}
	out := make([]byte, 0, 10*4+len(c.Id)+len(createAt)+len(updateAt)+len(c.UserId)+
		len(c.ChannelId)+len(c.RootId)+len(c.Message)+len(c.Type)+1+len(propsText))
	out = Append(out, c.Id)
	out = AppendBytes(out, createAt)
	out = AppendBytes(out, updateAt)
	for _, f := range [...]string{c.UserId, c.ChannelId, c.RootId, c.Message, c.Type, has} {
		out = Append(out, f)
	}
	return AppendBytes(out, propsText)
}

// EncodePostList makes the field list of a page of posts: the count, then each post as EncodePost
// makes it, in the list's order (the server's is newest first). A post the order names but the
// list lacks is left out.
func EncodePostList(list *model.PostList) ([]byte, error) {
	var posts []*model.Post
	if list != nil {
		for _, id := range list.Order {
			if p, ok := list.Posts[id]; ok && p != nil {
				posts = append(posts, p)
			}
		}
	}
	b := Append(nil, strconv.Itoa(len(posts)))
	for _, p := range posts {
		one, err := PostFields(p)
		if err != nil {
			return nil, fmt.Errorf("post %s: %w", p.Id, err)
		}
		b = append(b, one...)
	}
	return b, nil
}

// ReadPost reads the field list of a post from the plugin.
func ReadPost(r *Reader) (Carried, error) {
	c := Carried{Id: r.Next(), CreateAt: r.NextInt(), UpdateAt: r.NextInt(), UserId: r.Next(),
		ChannelId: r.Next(), RootId: r.Next(), Message: r.Next(), Type: r.Next()}
	has := r.Next()
	propsText := r.NextBytes()
	if r.Err() != nil {
		return Carried{}, r.Err()
	}
	if has == "1" {
		props, err := DecodeObject(propsText)
		if err != nil {
			return Carried{}, fmt.Errorf("post props: %w", err)
		}
		if props == nil {
			props = map[string]any{}
		}
		c.HasProps, c.Props = true, props
	}
	return c, nil
}

// NewPost makes a server post of the carried fields alone.
func (c Carried) NewPost() *model.Post {
	p := &model.Post{
		Id: c.Id, CreateAt: c.CreateAt, UpdateAt: c.UpdateAt, UserId: c.UserId,
		ChannelId: c.ChannelId, RootId: c.RootId, Message: c.Message, Type: c.Type,
	}
	if c.HasProps {
		p.SetProps(c.Props)
	}
	return p
}

// Merge applies to `base`, the post as the server gave it, what the plugin changed: the fields
// and props of `changed` that differ from `given`, what the plugin was handed. Every other field
// and prop keeps the server's own value and type. `base` is not modified.
func Merge(base *model.Post, given, changed Carried) *model.Post {
	out := base.Clone()
	takeChanged(&out.Id, changed.Id, given.Id)
	takeChanged(&out.CreateAt, changed.CreateAt, given.CreateAt)
	takeChanged(&out.UpdateAt, changed.UpdateAt, given.UpdateAt)
	takeChanged(&out.UserId, changed.UserId, given.UserId)
	takeChanged(&out.ChannelId, changed.ChannelId, given.ChannelId)
	takeChanged(&out.RootId, changed.RootId, given.RootId)
	takeChanged(&out.Message, changed.Message, given.Message)
	takeChanged(&out.Type, changed.Type, given.Type)
	props := make(map[string]any, len(base.GetProps())+len(changed.Props))
	for k, v := range base.GetProps() {
		props[k] = v
	}
	for k, v := range changed.Props {
		if old, ok := given.Props[k]; !ok || !reflect.DeepEqual(old, v) {
			props[k] = v
		}
	}
	for k := range given.Props {
		if _, ok := changed.Props[k]; !ok {
			delete(props, k)
		}
	}
	if base.GetProps() == nil && !changed.HasProps {
		props = nil
	}
	out.SetProps(props)
	return out
}

// Overlay is for a post the plugin did not get from GetPost: every carried field it sends wins,
// its props are laid over the server's, and the server's other fields and props stay.
func Overlay(base *model.Post, changed Carried) *model.Post {
	out := base.Clone()
	out.Id, out.CreateAt, out.UpdateAt = changed.Id, changed.CreateAt, changed.UpdateAt
	out.UserId, out.ChannelId, out.RootId = changed.UserId, changed.ChannelId, changed.RootId
	out.Message, out.Type = changed.Message, changed.Type
	if changed.HasProps {
		props := make(map[string]any, len(base.GetProps())+len(changed.Props))
		for k, v := range base.GetProps() {
			props[k] = v
		}
		for k, v := range changed.Props {
			props[k] = v
		}
		out.SetProps(props)
	}
	return out
}

// EncodeAppError makes the field list of a host error.
func EncodeAppError(e *model.AppError) []byte {
	wrapped, hasWrapped := "", "0"
	if w := e.Unwrap(); w != nil {
		wrapped, hasWrapped = w.Error(), "1"
	}
	return Encode(e.Id, e.Message, e.DetailedError, e.Where, strconv.Itoa(e.StatusCode),
		hasWrapped, wrapped)
}

// takeChanged sets *dst to changed when the plugin changed the value it was given.
func takeChanged[T comparable](dst *T, changed, given T) {
	if changed != given {
		*dst = changed
	}
}
