// An independent viewer built on quic-go: logs in to a host session, watches
// its video datagrams, sends KeyframeRequest datagrams and reports how long
// each took to bring a complete keyframe. Exits 0 when every request was
// answered within the limit.
package main

import (
	"bytes"
	"context"
	"crypto/tls"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"os"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

const (
	kindVideoChunk      = 0
	kindKeyframeRequest = 1
	chunkHeaderLen      = 9
	frameHeaderLen      = 13
)

func putString(b *bytes.Buffer, s string) {
	binary.Write(b, binary.LittleEndian, uint64(len(s)))
	b.WriteString(s)
}

func writeFrame(w io.Writer, body []byte) error {
	var head [4]byte
	binary.BigEndian.PutUint32(head[:], uint32(len(body)))
	if _, err := w.Write(head[:]); err != nil {
		return err
	}
	_, err := w.Write(body)
	return err
}

func readFrame(r io.Reader) ([]byte, error) {
	var head [4]byte
	if _, err := io.ReadFull(r, head[:]); err != nil {
		return nil, err
	}
	n := binary.BigEndian.Uint32(head[:])
	if n > 1<<24 {
		return nil, errors.New("frame too long")
	}
	body := make([]byte, n)
	_, err := io.ReadFull(r, body)
	return body, err
}

func hello(device string) []byte {
	var b bytes.Buffer
	binary.Write(&b, binary.LittleEndian, uint32(0)) // Hello
	binary.Write(&b, binary.LittleEndian, uint16(1)) // version
	binary.Write(&b, binary.LittleEndian, uint32(1)) // Viewer
	putString(&b, device)
	return b.Bytes()
}

func auth(password string) []byte {
	var b bytes.Buffer
	binary.Write(&b, binary.LittleEndian, uint32(1)) // Auth
	putString(&b, password)
	return b.Bytes()
}

func containsKeyframe(b []byte) bool {
	for i := 0; i+3 < len(b); {
		if b[i] == 0 && b[i+1] == 0 && b[i+2] == 1 {
			t := b[i+3] & 0x1f
			if t == 5 || t == 7 {
				return true
			}
			i += 3
		} else {
			i++
		}
	}
	return false
}

// Reassembles chunks into frames; reports each complete frame.
type assembly struct {
	id       uint32
	count    uint16
	received uint16
	chunks   [][]byte
}

type frame struct {
	id       uint32
	keyframe bool
	at       time.Time
}

func (a *assembly) add(d []byte) (frame, bool) {
	if len(d) < chunkHeaderLen || d[0] != kindVideoChunk {
		return frame{}, false
	}
	id := binary.LittleEndian.Uint32(d[1:])
	count := binary.LittleEndian.Uint16(d[5:])
	index := binary.LittleEndian.Uint16(d[7:])
	ahead := int32(id - a.id)
	if ahead < 0 {
		return frame{}, false
	}
	if ahead > 0 {
		a.id, a.count, a.received = id, count, 0
		a.chunks = make([][]byte, count)
	}
	if int(index) >= len(a.chunks) || a.chunks[index] != nil {
		return frame{}, false
	}
	a.chunks[index] = append([]byte{}, d[chunkHeaderLen:]...)
	a.received++
	if a.count == 0 || a.received != a.count {
		return frame{}, false
	}
	a.count, a.received = 0, 0
	payload := bytes.Join(a.chunks, nil)
	if len(payload) < frameHeaderLen {
		return frame{}, false
	}
	return frame{id: id, keyframe: containsKeyframe(payload[frameHeaderLen:]), at: time.Now()}, true
}

func run() error {
	addr := flag.String("addr", "", "host address, ip:port")
	password := flag.String("password", "", "session password")
	requests := flag.Int("requests", 5, "keyframe requests to send")
	limit := flag.Duration("limit", 1500*time.Millisecond, "longest wait for a requested keyframe")
	flag.Parse()

	tlsConf := &tls.Config{InsecureSkipVerify: true, NextProtos: []string{"vesk/1"}, ServerName: "vesk"}
	conf := &quic.Config{EnableDatagrams: true, MaxIdleTimeout: 30 * time.Second}
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	conn, err := quic.DialAddrContext(ctx, *addr, tlsConf, conf)
	if err != nil {
		return fmt.Errorf("dial: %w", err)
	}
	defer conn.CloseWithError(0, "bitti")

	fmt.Println("connected")
	stream, err := conn.OpenStreamSync(ctx)
	if err != nil {
		return fmt.Errorf("open stream: %w", err)
	}
	if err := writeFrame(stream, hello("go-izleyici")); err != nil {
		return err
	}
	if err := writeFrame(stream, auth(*password)); err != nil {
		return err
	}
	stream.SetReadDeadline(time.Now().Add(10 * time.Second))
	answer, err := readFrame(stream)
	if err != nil {
		return fmt.Errorf("auth result: %w", err)
	}
	if len(answer) < 5 || binary.LittleEndian.Uint32(answer) != 2 || answer[4] != 1 {
		return fmt.Errorf("login refused: % x", answer)
	}
	if _, err := readFrame(stream); err != nil {
		return fmt.Errorf("monitor list: %w", err)
	}
	fmt.Println("logged in")

	frames := make(chan frame, 64)
	go func() {
		var a assembly
		for {
			d, err := conn.ReceiveMessage()
			if err != nil {
				close(frames)
				return
			}
			if f, ok := a.add(d); ok {
				frames <- f
			}
		}
	}()

	// nextKeyframe waits for a complete keyframe newer than `after`.
	latest := uint32(0)
	nextKeyframe := func(after uint32, wait time.Duration) (frame, bool) {
		deadline := time.After(wait)
		for {
			select {
			case f, ok := <-frames:
				if !ok {
					return frame{}, false
				}
				latest = f.id
				if f.keyframe && int32(f.id-after) > 0 {
					return f, true
				}
			case <-deadline:
				return frame{}, false
			}
		}
	}
	first, ok := nextKeyframe(0, 10*time.Second)
	if !ok {
		return errors.New("no first keyframe")
	}
	fmt.Printf("first keyframe: frame %d\n", first.id)

	for i := 1; i <= *requests; i++ {
		// Past the host's one-keyframe-a-second limit, with delta frames between.
		drain := time.After(1100 * time.Millisecond)
	waiting:
		for {
			select {
			case f, ok := <-frames:
				if !ok {
					return errors.New("connection ended")
				}
				latest = f.id
			case <-drain:
				break waiting
			}
		}
		asked := time.Now()
		if err := conn.SendMessage([]byte{kindKeyframeRequest}); err != nil {
			return fmt.Errorf("send request: %w", err)
		}
		f, ok := nextKeyframe(latest, *limit)
		if !ok {
			return fmt.Errorf("request %d: no keyframe within %v (latest frame %d)", i, *limit, latest)
		}
		fmt.Printf("request %d: keyframe frame %d after %d ms\n", i, f.id, time.Since(asked).Milliseconds())
	}
	return nil
}

func main() {
	if err := run(); err != nil {
		fmt.Fprintln(os.Stderr, "keyframe_viewer:", err)
		os.Exit(1)
	}
}
