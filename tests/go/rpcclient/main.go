// rpcclient calls the telemetry agent's RPC service the way the core agent does: net/rpc with
// its gob encoding, after "CONNECT /_goRPC_ HTTP/1.0", over TLS or plain TCP. It prints one JSON
// line per reply, for tests and demos. Standard library only.
package main

import (
	"bufio"
	"crypto/tls"
	"crypto/x509"
	"encoding/gob"
	"encoding/hex"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"net/rpc"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"
)

const usage = `usage: rpcclient [flags] COMMAND [ARGS]

Commands (one JSON line per reply on standard output):
  telemetry [RUNID]          Handler.GetTelemetryHandler with GetHealthReq{RunID}
  optin VALUE                Handler.TelemetryOptInHandler with OptInReq{OptInInfo}
  port VALUE                 Handler.UpdateAgentConfig with AgtCisInfo{Asi{AgtPort}}
  call METHOD SHAPE JSON     any ServiceMethod with an argument of the named shape, filled from JSON
  script FILE                one "METHOD SHAPE JSON" per line ('-' reads standard input), in order,
                             on one connection; empty lines and lines starting with # are skipped
  pipeline N BASE            N GetTelemetryHandler calls sent at once on one connection, with RunID
                             BASE+i; replies printed in the order they arrive
  conns N BASE               N connections at once, each with one GetTelemetryHandler call of RunID BASE+i
  raw-signed-seq             sends a Request whose Seq is a signed integer and reports whether the
                             server closed the connection without replying
  shapes                     lists the argument shapes

A reply line: {"ServiceMethod":..,"Seq":..,"Error":..,"Reply":{RPCResp fields}|null}. Seq is the
client's sequence number (calls numbered from 0 in the order sent). JsonBytes prints as a string.
A failure of the connection itself prints {"ServiceMethod":..,"Seq":..,"ClientError":..}.
Exit status: 0 when every call got a reply, 1 on bad usage, 2 on a connection failure, 3 on timeout.

Flags:
`

// The records of the agent's service, mirrored.
type ErrorCodeT string

type RPCResp struct {
	Err              bool
	HttpErrorCode    ErrorCodeT
	HttpOrigErr      error
	HttpErrorMessage string
	HttpRespCode     int64
	JsonBytes        []byte
}

type GetHealthReq struct{ RunID uint64 }
type OptInReq struct{ OptInInfo string }
type AgtSpecInfo struct{ AgtPort string }
type AgtCisInfo struct{ Asi AgtSpecInfo }

// Shapes for protocol tests.
type OptInReqInt struct{ OptInInfo int64 }
type OtherField struct{ Other string }
type Empty struct{}
type Carried struct {
	A int
	B string
}
type Inner struct {
	X int
	Y []string
	Z map[string][]int
}
type GetHealthReqExtra struct {
	Before string
	Flag   bool
	Neg    int32
	F      float64
	C      complex128
	B      []byte
	List   []string
	Arr    [2]int8
	Map    map[string]int
	Nested Inner
	Many   []Inner
	Any    interface{}
	When   time.Time
	RunID  uint64
	After  []Carried
}
type AgtSpecInfoExtra struct {
	Pre     []string
	AgtPort string
	Post    map[string]bool
}
type AgtCisInfoExtra struct {
	Extra int
	Asi   AgtSpecInfoExtra
	Tail  []AgtSpecInfoExtra
}
type OptInReqExtra struct {
	Flags     []bool
	OptInInfo string
	Sub       Carried
}

var shapes = map[string]func() interface{}{
	"GetHealthReq": func() interface{} { return &GetHealthReq{} },
	"OptInReq":     func() interface{} { return &OptInReq{} },
	"AgtCisInfo":   func() interface{} { return &AgtCisInfo{} },
	"OptInReqInt":  func() interface{} { return &OptInReqInt{} },
	"OtherField":   func() interface{} { return &OtherField{} },
	"Empty":        func() interface{} { return &Empty{} },
	"GetHealthReqExtra": func() interface{} {
		return &GetHealthReqExtra{
			Before: "before", Flag: true, Neg: -5, F: 2.5, C: complex(1, -2), B: []byte{1, 2, 3},
			List: []string{"x", "yz"}, Arr: [2]int8{3, -4}, Map: map[string]int{"k": 9},
			Nested: Inner{X: 7, Y: []string{"a"}, Z: map[string][]int{"z": {1, 2}}},
			Many:   []Inner{{X: 1}, {Y: []string{"b", "c"}}},
			Any:    Carried{A: 5, B: "carried"},
			When:   time.Date(2024, 11, 5, 9, 3, 7, 0, time.UTC),
			After:  []Carried{{A: 2}},
		}
	},
	"AgtCisInfoExtra": func() interface{} {
		return &AgtCisInfoExtra{
			Extra: 3,
			Asi:   AgtSpecInfoExtra{Pre: []string{"p"}, Post: map[string]bool{"q": true}},
			Tail:  []AgtSpecInfoExtra{{AgtPort: "ignored", Pre: []string{"r"}}},
		}
	},
	"OptInReqExtra": func() interface{} {
		return &OptInReqExtra{Flags: []bool{true, false}, Sub: Carried{A: 1, B: "s"}}
	},
}

type replyOut struct {
	Err              bool
	HttpErrorCode    string
	HttpOrigErr      *string
	HttpErrorMessage string
	HttpRespCode     int64
	JsonBytes        string
}

type lineOut struct {
	ServiceMethod string
	Seq           uint64
	Error         *string   `json:",omitempty"`
	Reply         *replyOut `json:",omitempty"`
	ClientError   *string   `json:",omitempty"`
}

var (
	addr       = flag.String("addr", "127.0.0.1:65302", "host:port of the agent")
	useTLS     = flag.Bool("tls", false, "use TLS")
	caFile     = flag.String("ca", "", "PEM file with the CA certificates to trust (implies -tls)")
	insecure   = flag.Bool("insecure", false, "do not verify the server certificate (implies -tls)")
	serverName = flag.String("servername", "", "name to verify the server certificate against (default: host of -addr)")
	path       = flag.String("path", "/_goRPC_", "path of the CONNECT request")
	timeout    = flag.Duration("timeout", 60*time.Second, "overall time limit")

	outMu    sync.Mutex
	exitCode = 0
)

func main() {
	gob.Register(Carried{})
	flag.Usage = func() {
		fmt.Fprint(os.Stderr, usage)
		flag.PrintDefaults()
	}
	flag.Parse()
	args := flag.Args()
	if len(args) == 0 {
		flag.Usage()
		os.Exit(1)
	}
	time.AfterFunc(*timeout, func() {
		fmt.Fprintln(os.Stderr, "rpcclient: timeout")
		os.Exit(3)
	})
	cmd, rest := args[0], args[1:]
	switch cmd {
	case "telemetry":
		runID := uint64(0)
		if len(rest) > 0 {
			runID = mustUint(rest[0])
		}
		oneCall("Handler.GetTelemetryHandler", &GetHealthReq{RunID: runID})
	case "optin":
		need(rest, 1)
		oneCall("Handler.TelemetryOptInHandler", &OptInReq{OptInInfo: rest[0]})
	case "port":
		need(rest, 1)
		oneCall("Handler.UpdateAgentConfig", &AgtCisInfo{Asi: AgtSpecInfo{AgtPort: rest[0]}})
	case "call":
		need(rest, 3)
		oneCall(rest[0], mustShape(rest[1], rest[2]))
	case "script":
		need(rest, 1)
		script(rest[0])
	case "pipeline":
		need(rest, 2)
		pipeline(int(mustUint(rest[0])), mustUint(rest[1]))
	case "conns":
		need(rest, 2)
		conns(int(mustUint(rest[0])), mustUint(rest[1]))
	case "raw-signed-seq":
		rawSignedSeq()
	case "shapes":
		for name := range shapes {
			fmt.Println(name)
		}
	default:
		flag.Usage()
		os.Exit(1)
	}
	os.Exit(exitCode)
}

func need(args []string, n int) {
	if len(args) < n {
		flag.Usage()
		os.Exit(1)
	}
}

func mustUint(s string) uint64 {
	v, err := strconv.ParseUint(s, 10, 64)
	if err != nil {
		fmt.Fprintln(os.Stderr, "rpcclient:", err)
		os.Exit(1)
	}
	return v
}

func mustShape(name, js string) interface{} {
	newShape, ok := shapes[name]
	if !ok {
		fmt.Fprintln(os.Stderr, "rpcclient: unknown shape", name)
		os.Exit(1)
	}
	v := newShape()
	if err := json.Unmarshal([]byte(js), v); err != nil {
		fmt.Fprintln(os.Stderr, "rpcclient: argument:", err)
		os.Exit(1)
	}
	return v
}

// dial connects and upgrades the connection the way net/rpc's DialHTTPPath does.
func dial() (net.Conn, error) {
	var conn net.Conn
	var err error
	if *useTLS || *caFile != "" || *insecure {
		cfg := &tls.Config{InsecureSkipVerify: *insecure, ServerName: *serverName}
		if cfg.ServerName == "" {
			host, _, _ := net.SplitHostPort(*addr)
			cfg.ServerName = host
		}
		if *caFile != "" {
			pem, err := os.ReadFile(*caFile)
			if err != nil {
				return nil, err
			}
			cfg.RootCAs = x509.NewCertPool()
			if !cfg.RootCAs.AppendCertsFromPEM(pem) {
				return nil, fmt.Errorf("no certificate in %s", *caFile)
			}
		}
		conn, err = tls.Dial("tcp", *addr, cfg)
	} else {
		conn, err = net.Dial("tcp", *addr)
	}
	if err != nil {
		return nil, err
	}
	io.WriteString(conn, "CONNECT "+*path+" HTTP/1.0\n\n")
	resp, err := http.ReadResponse(bufio.NewReader(conn), &http.Request{Method: "CONNECT"})
	if err == nil && resp.Status == "200 Connected to Go RPC" {
		return conn, nil
	}
	if err == nil {
		err = errors.New("unexpected HTTP response: " + resp.Status)
	}
	conn.Close()
	return nil, err
}

func client() *rpc.Client {
	conn, err := dial()
	if err != nil {
		fmt.Fprintln(os.Stderr, "rpcclient: dial:", err)
		os.Exit(2)
	}
	return rpc.NewClient(conn)
}

func report(method string, seq uint64, reply *RPCResp, err error) {
	l := lineOut{ServiceMethod: method, Seq: seq}
	var serverErr rpc.ServerError
	switch {
	case err == nil:
		r := &replyOut{Err: reply.Err, HttpErrorCode: string(reply.HttpErrorCode), HttpErrorMessage: reply.HttpErrorMessage,
			HttpRespCode: reply.HttpRespCode, JsonBytes: string(reply.JsonBytes)}
		if reply.HttpOrigErr != nil {
			s := reply.HttpOrigErr.Error()
			r.HttpOrigErr = &s
		}
		l.Reply = r
	case errors.As(err, &serverErr):
		s := string(serverErr)
		l.Error = &s
	default:
		s := err.Error()
		l.ClientError = &s
	}
	b, _ := json.Marshal(l)
	outMu.Lock()
	defer outMu.Unlock()
	if l.ClientError != nil {
		exitCode = 2
	}
	fmt.Println(string(b))
}

func oneCall(method string, arg interface{}) {
	c := client()
	defer c.Close()
	var reply RPCResp
	err := c.Call(method, arg, &reply)
	report(method, 0, &reply, err)
}

func script(file string) {
	in := os.Stdin
	if file != "-" {
		f, err := os.Open(file)
		if err != nil {
			fmt.Fprintln(os.Stderr, "rpcclient:", err)
			os.Exit(1)
		}
		defer f.Close()
		in = f
	}
	c := client()
	defer c.Close()
	scanner := bufio.NewScanner(in)
	seq := uint64(0)
	for scanner.Scan() {
		line := strings.TrimSpace(scanner.Text())
		if line == "" || strings.HasPrefix(line, "#") {
			continue
		}
		parts := strings.SplitN(line, " ", 3)
		if len(parts) < 3 {
			fmt.Fprintln(os.Stderr, "rpcclient: script line needs METHOD SHAPE JSON:", line)
			os.Exit(1)
		}
		method := parts[0]
		if method == `""` {
			method = ""
		}
		var reply RPCResp
		err := c.Call(method, mustShape(parts[1], parts[2]), &reply)
		report(method, seq, &reply, err)
		seq++
		if exitCode != 0 {
			return
		}
	}
}

func pipeline(n int, base uint64) {
	c := client()
	defer c.Close()
	done := make(chan *rpc.Call, n)
	seqOf := map[*rpc.Call]uint64{}
	for i := 0; i < n; i++ {
		call := c.Go("Handler.GetTelemetryHandler", &GetHealthReq{RunID: base + uint64(i)}, &RPCResp{}, done)
		seqOf[call] = uint64(i)
	}
	for i := 0; i < n; i++ {
		call := <-done
		report(call.ServiceMethod, seqOf[call], call.Reply.(*RPCResp), call.Error)
	}
}

func conns(n int, base uint64) {
	clients := make([]*rpc.Client, n)
	for i := range clients {
		clients[i] = client() // every connection is open before the first call
	}
	var wg sync.WaitGroup
	for i, c := range clients {
		wg.Add(1)
		go func(i int, c *rpc.Client) {
			defer wg.Done()
			var reply RPCResp
			err := c.Call("Handler.GetTelemetryHandler", &GetHealthReq{RunID: base + uint64(i)}, &reply)
			report("Handler.GetTelemetryHandler", 0, &reply, err)
			c.Close()
		}(i, c)
	}
	wg.Wait()
}

func rawSignedSeq() {
	conn, err := dial()
	if err != nil {
		fmt.Fprintln(os.Stderr, "rpcclient: dial:", err)
		os.Exit(2)
	}
	defer conn.Close()
	type Request struct {
		ServiceMethod string
		Seq           int64
	}
	enc := gob.NewEncoder(conn)
	if err := enc.Encode(Request{ServiceMethod: "Handler.UpdateAgentConfig", Seq: 1}); err != nil {
		fmt.Fprintln(os.Stderr, "rpcclient:", err)
		os.Exit(2)
	}
	enc.Encode(AgtCisInfo{Asi: AgtSpecInfo{AgtPort: "1"}})
	got, err := io.ReadAll(conn)
	out := map[string]interface{}{"closed": err == nil, "bytes": hex.EncodeToString(got)}
	b, _ := json.Marshal(out)
	fmt.Println(string(b))
}
