package wire

import (
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"io"
)

// Decode reads one JSON text into the value types that the server's gob decoder knows:
// map[string]any, []any, string, int64, float64, bool and nil. Whole numbers within the int64
// range become int64 with every digit kept; other numbers become float64.
func Decode(text []byte) (any, error) {
	dec := json.NewDecoder(bytes.NewReader(text))
	dec.UseNumber()
	var v any
	if err := dec.Decode(&v); err != nil {
		return nil, err
	}
	if _, err := dec.Token(); !errors.Is(err, io.EOF) {
		return nil, errors.New("text after the JSON value")
	}
	return gobSafe(v)
}

// DecodeObject is Decode for a text that must be a JSON object; null gives a nil map.
func DecodeObject(text []byte) (map[string]any, error) {
	v, err := Decode(text)
	if err != nil {
		return nil, err
	}
	switch m := v.(type) {
	case nil:
		return nil, nil
	case map[string]any:
		return m, nil
	}
	return nil, fmt.Errorf("not a JSON object: %T", v)
}

func gobSafe(v any) (any, error) {
	switch x := v.(type) {
	case json.Number:
		if i, err := x.Int64(); err == nil {
			return i, nil
		}
		f, err := x.Float64()
		if err != nil {
			return nil, fmt.Errorf("number %s: %w", x.String(), err)
		}
		return f, nil
	case map[string]any:
		for k, e := range x {
			s, err := gobSafe(e)
			if err != nil {
				return nil, err
			}
			x[k] = s
		}
		return x, nil
	case []any:
		for i, e := range x {
			s, err := gobSafe(e)
			if err != nil {
				return nil, err
			}
			x[i] = s
		}
		return x, nil
	}
	return v, nil
}
