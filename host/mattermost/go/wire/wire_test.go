package wire

import (
	"bytes"
	"encoding/json"
	"reflect"
	"testing"

	"github.com/mattermost/mattermost/server/public/model"
)

func TestDecode(t *testing.T) {
	cases := []struct {
		name string
		in   string
		want any
		err  bool
	}{
		{"int64 beyond float64's exact range", `9007199254740993`, int64(9007199254740993), false},
		{"largest int64", `9223372036854775807`, int64(9223372036854775807), false},
		{"negative", `-3`, int64(-3), false},
		{"fraction", `1.5`, 1.5, false},
		{"exponent", `1e3`, float64(1000), false},
		{"beyond int64", `9223372036854775808`, 9223372036854775808.0, false},
		{"nested", `{"a":[1,{"b":null}],"c":true}`, map[string]any{"a": []any{int64(1), map[string]any{"b": nil}}, "c": true}, false},
		{"empty list", `[]`, []any{}, false},
		{"text after the value", `{} x`, nil, true},
		{"not JSON", `{`, nil, true},
		{"number out of float range", `1e400`, nil, true},
	}
	for _, c := range cases {
		t.Run(c.name, func(t *testing.T) {
			got, err := Decode([]byte(c.in))
			if (err != nil) != c.err {
				t.Fatalf("error %v, want error %v", err, c.err)
			}
			if !c.err && !reflect.DeepEqual(got, c.want) {
				t.Fatalf("got %#v, want %#v", got, c.want)
			}
		})
	}
	if _, err := DecodeObject([]byte(`[1]`)); err == nil {
		t.Fatal("a list was taken for an object")
	}
}

func TestFieldLists(t *testing.T) {
	b := Encode("", "a", string([]byte{0, 0xff}))
	r := NewReader(b)
	if got := []string{r.Next(), r.Next(), r.Next()}; !reflect.DeepEqual(got, []string{"", "a", "\x00\xff"}) || !r.AtEnd() {
		t.Fatalf("round trip gave %q", got)
	}
	for _, cut := range []int{0, 1, 3, 5, len(b) - 1} {
		r := NewReader(b[:cut])
		r.Next()
		r.Next()
		r.Next()
		if r.Err() == nil {
			t.Fatalf("a list cut at %d read without error", cut)
		}
	}
	r = NewReader(Encode("x1"))
	if r.NextInt(); r.Err() == nil {
		t.Fatal("a non-number read as an integer")
	}
}

func serverPost() *model.Post {
	p := &model.Post{Id: "p1", CreateAt: 10, UpdateAt: 11, EditAt: 12, IsPinned: true, UserId: "u",
		ChannelId: "c", RootId: "r", Message: "m", Type: "custom_pulseboard", Hashtags: "#x",
		FileIds: model.StringArray{"f"}}
	p.SetProps(map[string]any{"session_key": "k", "ratio": 1.5, "count": float64(3), "gone": "x"})
	return p
}

func TestMerge(t *testing.T) {
	base := serverPost()
	b, given, err := EncodePost(base)
	if err != nil {
		t.Fatal(err)
	}
	carried, err := ReadPost(NewReader(b))
	if err != nil {
		t.Fatal(err)
	}
	if !reflect.DeepEqual(carried, given) {
		t.Fatalf("read back %+v, handed out %+v", carried, given)
	}
	// The answers of creates and updates carry the same fields, props and all.
	for _, p := range []*model.Post{base, {Id: "p2"}} {
		full, _, _ := EncodePost(p)
		if fields, err := PostFields(p); err != nil || !bytes.Equal(fields, full) {
			t.Fatalf("post %s: fields %q (%v), encoded %q", p.Id, fields, err, full)
		}
	}

	t.Run("unchanged keeps the server's values and types", func(t *testing.T) {
		out := Merge(base, given, carried)
		if !reflect.DeepEqual(out.GetProps(), base.GetProps()) || out.EditAt != 12 || !out.IsPinned || out.Hashtags != "#x" {
			t.Fatalf("merged %+v", out)
		}
		if _, isFloat := out.GetProps()["count"].(float64); !isFloat {
			t.Fatal("an untouched prop changed type")
		}
	})
	t.Run("changes, additions and removals apply", func(t *testing.T) {
		changed := carried
		changed.Message = "new"
		changed.Props = map[string]any{}
		for k, v := range carried.Props {
			changed.Props[k] = v
		}
		changed.Props["status"] = "done"
		changed.Props["ratio"] = int64(2)
		delete(changed.Props, "gone")
		out := Merge(base, given, changed)
		want := map[string]any{"session_key": "k", "ratio": int64(2), "count": float64(3), "status": "done"}
		if !reflect.DeepEqual(map[string]any(out.GetProps()), want) || out.Message != "new" || out.RootId != "r" {
			t.Fatalf("merged %+v props %#v", out, out.GetProps())
		}
		if base.Message != "m" || base.GetProps()["gone"] != "x" {
			t.Fatal("the server's post was modified")
		}
	})
	t.Run("a post without props stays without", func(t *testing.T) {
		bare := &model.Post{Id: "p2"}
		_, g, _ := EncodePost(bare)
		if out := Merge(bare, g, g); out.GetProps() != nil {
			t.Fatalf("props appeared: %#v", out.GetProps())
		}
	})
	t.Run("overlay keeps server props the plugin does not name", func(t *testing.T) {
		changed := Carried{Id: "p1", HasProps: true, Props: map[string]any{"status": "done"}, Type: "custom_pulseboard"}
		out := Overlay(base, changed)
		if out.GetProps()["status"] != "done" || out.GetProps()["gone"] != "x" || out.Message != "" || !out.IsPinned {
			t.Fatalf("overlay %+v props %#v", out, out.GetProps())
		}
	})
}

func TestEncodeAppError(t *testing.T) {
	e := model.NewAppError("Where", "id", nil, "detail", 404).Wrap(json.Unmarshal([]byte("{"), new(any)))
	r := NewReader(EncodeAppError(e))
	got := []string{r.Next(), r.Next(), r.Next(), r.Next(), r.Next(), r.Next(), r.Next()}
	want := []string{"id", e.Message, "detail", "Where", "404", "1", "unexpected end of JSON input"}
	if !reflect.DeepEqual(got, want) || !r.AtEnd() {
		t.Fatalf("fields %q, want %q", got, want)
	}
}

func TestEncodePostList(t *testing.T) {
	list := model.NewPostList()
	for i, id := range []string{"newer", "older"} {
		p := &model.Post{Id: id, ChannelId: "c", CreateAt: int64(20 - i), Type: "custom_pulseboard"}
		p.AddProp("finished", i == 1)
		list.AddPost(p)
		list.AddOrder(id)
	}
	// An id the order names without its post is left out rather than sent empty.
	list.AddOrder("missing")
	b, err := EncodePostList(list)
	if err != nil {
		t.Fatal(err)
	}
	r := NewReader(b)
	if n := r.NextInt(); n != 2 {
		t.Fatalf("count %d", n)
	}
	for _, want := range []string{"newer", "older"} {
		c, err := ReadPost(r)
		if err != nil || c.Id != want || c.Props["finished"] != (want == "older") {
			t.Fatalf("post %+v (%v), want %s", c, err, want)
		}
	}
	if !r.AtEnd() {
		t.Fatal("bytes left after the posts")
	}
	for _, empty := range []*model.PostList{nil, model.NewPostList()} {
		b, err := EncodePostList(empty)
		if err != nil || string(b) != string(Encode("0")) {
			t.Fatalf("empty list: %q %v", b, err)
		}
	}
}
