// Package wire holds what the Go side of the binding needs besides cgo: the field lists that
// cross the C boundary, and the conversions between the plugin's JSON and the value types that
// the server's gob decoder accepts.
package wire

import (
	"encoding/binary"
	"errors"
	"strconv"
)

// Append adds one field (4-byte little-endian length, then the bytes) to dst.
func Append(dst []byte, field string) []byte {
	dst = binary.LittleEndian.AppendUint32(dst, uint32(len(field)))
	return append(dst, field...)
}

// AppendBytes is Append for a field held as bytes.
func AppendBytes(dst []byte, field []byte) []byte {
	dst = binary.LittleEndian.AppendUint32(dst, uint32(len(field)))
	return append(dst, field...)
}

// Encode makes a field list of the given fields.
func Encode(fields ...string) []byte {
	n := 0
	for _, f := range fields {
		n += 4 + len(f)
	}
	out := make([]byte, 0, n)
	for _, f := range fields {
		out = Append(out, f)
	}
	return out
}

// ErrMalformed reports a field list that ends inside a field or lacks a field.
var ErrMalformed = errors.New("malformed field list")

// Reader walks a field list.
type Reader struct {
	b   []byte
	err error
}

func NewReader(b []byte) *Reader { return &Reader{b: b} }

// Next returns the next field; past the end, or on a cut field, it returns "" and Err reports it.
func (r *Reader) Next() string {
	return string(r.NextBytes())
}

// NextBytes is Next without a copy: the field's bytes within the list, valid as long as the list.
func (r *Reader) NextBytes() []byte {
	if r.err != nil {
		return nil
	}
	if len(r.b) < 4 {
		r.err = ErrMalformed
		return nil
	}
	n := binary.LittleEndian.Uint32(r.b)
	if uint64(len(r.b)-4) < uint64(n) {
		r.err = ErrMalformed
		return nil
	}
	f := r.b[4 : 4+n : 4+n]
	r.b = r.b[4+n:]
	return f
}

func (r *Reader) NextInt() int64 {
	f := r.Next()
	if r.err != nil {
		return 0
	}
	v, err := strconv.ParseInt(f, 10, 64)
	if err != nil {
		r.err = ErrMalformed
	}
	return v
}

func (r *Reader) AtEnd() bool { return r.err == nil && len(r.b) == 0 }
func (r *Reader) Err() error  { return r.err }
