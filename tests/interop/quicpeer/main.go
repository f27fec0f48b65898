// quicpeer is an independent QUIC peer (quic-go) for the interop tests.
//
//	quicpeer client -addr HOST:PORT -pin HEX  pinned client of a vesk server
//	quicpeer server                           pinned server a vesk client dials
//	quicpeer relay -host-id N -token T        minimal relay answering Register
//
// Server modes print "LISTEN <port> <pin hex>" once they listen. Every mode
// exits 0 when its exchange went as expected and 1 otherwise.
package main

import (
	"bytes"
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/rand"
	"crypto/sha256"
	"crypto/tls"
	"crypto/x509"
	"crypto/x509/pkix"
	"encoding/binary"
	"encoding/hex"
	"errors"
	"flag"
	"fmt"
	"io"
	"math/big"
	"os"
	"strings"
	"time"

	"github.com/lucas-clemente/quic-go"
)

const alpn = "vesk/1"

// Datagrams at least this long count as "big": they prove the other side
// filled the frame size we announce without passing it.
const bigDatagram = 1000

func quicConfig() *quic.Config {
	return &quic.Config{
		EnableDatagrams:      true,
		HandshakeIdleTimeout: 5 * time.Second,
		MaxIdleTimeout:       10 * time.Second,
	}
}

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "quicpeer: "+format+"\n", args...)
	os.Exit(1)
}

// A self-signed ECDSA P-256 certificate and the SHA-256 of its DER bytes.
func selfSigned() (tls.Certificate, string) {
	key, err := ecdsa.GenerateKey(elliptic.P256(), rand.Reader)
	if err != nil {
		fail("key: %v", err)
	}
	template := x509.Certificate{
		SerialNumber: big.NewInt(1),
		Subject:      pkix.Name{CommonName: "quicpeer"},
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(24 * time.Hour),
		DNSNames:     []string{"vesk"},
	}
	der, err := x509.CreateCertificate(rand.Reader, &template, &template, &key.PublicKey, key)
	if err != nil {
		fail("certificate: %v", err)
	}
	sum := sha256.Sum256(der)
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: key}, hex.EncodeToString(sum[:])
}

func listen() quic.Listener {
	cert, pin := selfSigned()
	tlsConf := &tls.Config{
		Certificates: []tls.Certificate{cert},
		NextProtos:   []string{alpn},
		MinVersion:   tls.VersionTLS13,
	}
	listener, err := quic.ListenAddr("127.0.0.1:0", tlsConf, quicConfig())
	if err != nil {
		fail("listen: %v", err)
	}
	_, port, _ := strings.Cut(listener.Addr().String(), ":")
	fmt.Printf("LISTEN %s %s\n", port, pin)
	return listener
}

func acceptOne(listener quic.Listener) quic.Connection {
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	conn, err := listener.Accept(ctx)
	if err != nil {
		fail("accept: %v", err)
	}
	return conn
}

// Echo role on one bidirectional stream: everything up to FIN comes back
// behind "echo:".
func echoStream(conn quic.Connection) error {
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	stream, err := conn.AcceptStream(ctx)
	if err != nil {
		return fmt.Errorf("accept stream: %w", err)
	}
	data, err := io.ReadAll(stream)
	if err != nil {
		return fmt.Errorf("read stream: %w", err)
	}
	if _, err := stream.Write(append([]byte("echo:"), data...)); err != nil {
		return fmt.Errorf("write stream: %w", err)
	}
	return stream.Close()
}

// Echo role for datagrams: a short one comes back behind "dg-echo:", a big
// one is answered with "big:<its length>". Runs until the connection ends.
func echoDatagrams(conn quic.Connection, got chan<- struct{}) {
	told := false
	for {
		msg, err := conn.ReceiveMessage()
		if err != nil {
			return
		}
		if !told {
			told = true
			close(got)
		}
		if len(msg) >= bigDatagram {
			_ = conn.SendMessage([]byte(fmt.Sprintf("big:%d", len(msg))))
		} else {
			_ = conn.SendMessage(append([]byte("dg-echo:"), msg...))
		}
	}
}

func runServer() {
	listener := listen()
	defer listener.Close()
	conn := acceptOne(listener)
	got := make(chan struct{})
	go echoDatagrams(conn, got)
	if err := echoStream(conn); err != nil {
		fail("%v", err)
	}
	select {
	case <-got:
	case <-time.After(10 * time.Second):
		fail("no datagram arrived")
	}
	<-conn.Context().Done()
}

func runClient(addr, pin string) {
	tlsConf := &tls.Config{
		// The pin below is the whole check: no certificate authority is involved.
		InsecureSkipVerify: true,
		ServerName:         "vesk",
		NextProtos:         []string{alpn},
		MinVersion:         tls.VersionTLS13,
		VerifyPeerCertificate: func(raw [][]byte, _ [][]*x509.Certificate) error {
			if len(raw) == 0 {
				return errors.New("no certificate")
			}
			sum := sha256.Sum256(raw[0])
			if hex.EncodeToString(sum[:]) != strings.ToLower(pin) {
				return errors.New("pin mismatch")
			}
			return nil
		},
	}
	conn, err := quic.DialAddr(addr, tlsConf, quicConfig())
	if err != nil {
		fail("dial: %v", err)
	}
	if conn.ConnectionState().TLS.NegotiatedProtocol != alpn {
		fail("alpn %q", conn.ConnectionState().TLS.NegotiatedProtocol)
	}

	stream, err := conn.OpenStreamSync(context.Background())
	if err != nil {
		fail("open stream: %v", err)
	}
	hello := []byte("hello from quic-go")
	if _, err := stream.Write(hello); err != nil {
		fail("write: %v", err)
	}
	stream.Close()
	reply, err := io.ReadAll(stream)
	if err != nil {
		fail("read: %v", err)
	}
	if !bytes.Equal(reply, append([]byte("echo:"), hello...)) {
		fail("stream reply %q", reply)
	}

	// The server answers each datagram with its echo and one datagram as
	// large as our announced frame size lets it be.
	replies := make(chan []byte, 64)
	go func() {
		for {
			msg, err := conn.ReceiveMessage()
			if err != nil {
				close(replies)
				return
			}
			replies <- msg
		}
	}()
	gotEcho, gotBig := false, false
	deadline := time.After(10 * time.Second)
	tick := time.NewTicker(50 * time.Millisecond)
	for !gotEcho || !gotBig {
		select {
		case <-tick.C:
			_ = conn.SendMessage([]byte("dg:quic-go"))
		case msg, ok := <-replies:
			if !ok {
				fail("connection ended during datagrams")
			}
			if string(msg) == "dg-echo:dg:quic-go" {
				gotEcho = true
			} else if len(msg) >= bigDatagram {
				gotBig = true
			}
		case <-deadline:
			fail("datagrams: echo %v, big %v", gotEcho, gotBig)
		}
	}
	_ = conn.CloseWithError(0, "bitti")
}

// One relay frame: u32 big-endian body length, then the body.
func readFrame(r io.Reader) ([]byte, error) {
	var length [4]byte
	if _, err := io.ReadFull(r, length[:]); err != nil {
		return nil, err
	}
	body := make([]byte, binary.BigEndian.Uint32(length[:]))
	_, err := io.ReadFull(r, body)
	return body, err
}

func runRelay(hostID uint64, token string) {
	listener := listen()
	defer listener.Close()
	conn := acceptOne(listener)
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Second)
	defer cancel()
	stream, err := conn.AcceptStream(ctx)
	if err != nil {
		fail("accept stream: %v", err)
	}
	body, err := readFrame(stream)
	if err != nil {
		fail("read frame: %v", err)
	}
	// Register: variant 0 (u32 LE), host id (u64 LE), token (u64 LE length + UTF-8).
	if len(body) < 20 || binary.LittleEndian.Uint32(body[0:4]) != 0 {
		fail("not a Register: %x", body)
	}
	gotID := binary.LittleEndian.Uint64(body[4:12])
	n := binary.LittleEndian.Uint64(body[12:20])
	if uint64(len(body)-20) < n || gotID != hostID || string(body[20:20+n]) != token {
		fail("Register for %d with %q", gotID, body[20:])
	}
	// Registered: variant 1 and nothing else.
	registered := []byte{0, 0, 0, 4, 1, 0, 0, 0}
	if _, err := stream.Write(registered); err != nil {
		fail("write: %v", err)
	}
	<-conn.Context().Done()
}

func main() {
	if len(os.Args) < 2 {
		fail("usage: quicpeer client|server|relay [flags]")
	}
	flags := flag.NewFlagSet(os.Args[1], flag.ExitOnError)
	addr := flags.String("addr", "", "server address (client)")
	pin := flags.String("pin", "", "server certificate SHA-256, hex (client)")
	hostID := flags.Uint64("host-id", 0, "expected host id (relay)")
	token := flags.String("token", "", "expected token (relay)")
	_ = flags.Parse(os.Args[2:])
	switch os.Args[1] {
	case "client":
		runClient(*addr, *pin)
	case "server":
		runServer()
	case "relay":
		runRelay(*hostID, *token)
	default:
		fail("unknown mode %q", os.Args[1])
	}
}
