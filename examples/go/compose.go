// Command compose calls velvane from Go with the standard library alone.
//
// Compose runs one request: it starts velvane with exec.CommandContext,
// writes the request to its standard input, closes it, and reads the one
// result line. It returns the success line, or a *ComposeError carrying
// velvane's reason and its code, or, for a run that ends without a result
// (killed by a signal, or by the timeout, which sends SIGKILL), the signal and
// whether the timeout ended it. A velvane that cannot be started gives the
// error of exec.
//
// Run as a program, it composes the shipped samples into OUT_DIR (default
// out/examples) and checks that the image is there:
//
//	cd examples/go && go run . [OUT_DIR]
//
// velvane is taken from $VELVANE, or else from PATH.
package main

import (
	"bytes"
	"context"
	"encoding/json"
	"errors"
	"fmt"
	"os"
	"os/exec"
	"path/filepath"
	"runtime"
	"strings"
	"syscall"
	"time"
)

// ReasonCodes holds the fixed texts a reason starts with, and the code a
// program can match. A text ending in ": " is followed by a detail; the
// others stand alone.
var ReasonCodes = []struct{ Text, Code string }{
	{"无法读取 stdin", "STDIN"},
	{"JSON 解析失败: ", "JSON"},
	{"不支持的操作: ", "OP"},
	{"base / person / out 三个路径都必须给出", "PATHS"},
	{"底图读取失败: ", "BASE"},
	{"人物图读取失败: ", "PERSON"},
	{"box.w / box.h 必须大于 0", "BOX"},
	{"创建输出目录失败: ", "OUTDIR"},
	{"保存输出失败: ", "SAVE"},
}

// ReasonCode gives the code of velvane's reason; "" for a text that is none
// of its reasons.
func ReasonCode(reason string) string {
	for _, r := range ReasonCodes {
		if reason == r.Text || (strings.HasSuffix(r.Text, ": ") && strings.HasPrefix(reason, r.Text)) {
			return r.Code
		}
	}
	return ""
}

// Result is the success line.
type Result struct {
	Engine string `json:"engine"`
	Height uint32 `json:"height"`
	OK     bool   `json:"ok"`
	Out    string `json:"out"`
	Width  uint32 `json:"width"`
}

// ComposeError is a failure velvane reported, or a run that ended without a
// result.
type ComposeError struct {
	Reason   string         // velvane's reason; "" without a result
	Code     string         // the reason's code; "" without a result
	Status   int            // the exit status; -1 when a signal ended the run
	Signal   syscall.Signal // the signal that ended the run; 0 when it exited
	TimedOut bool           // the run passed the timeout and was killed
}

func (e *ComposeError) Error() string {
	switch {
	case e.Reason != "":
		return e.Reason
	case e.TimedOut:
		return fmt.Sprintf("velvane gave no result: killed by signal %d (%v) after the timeout", int(e.Signal), e.Signal)
	case e.Signal != 0:
		return fmt.Sprintf("velvane gave no result: killed by signal %d (%v)", int(e.Signal), e.Signal)
	}
	return fmt.Sprintf("velvane gave no result: status %d", e.Status)
}

// Compose runs one request (any value encoding/json turns into the request
// object) and returns the success line.
func Compose(ctx context.Context, velvane string, request any, timeout time.Duration) (Result, error) {
	input, err := json.Marshal(request)
	if err != nil {
		return Result{}, err
	}
	ctx, cancel := context.WithTimeout(ctx, timeout)
	defer cancel()
	cmd := exec.CommandContext(ctx, velvane)
	cmd.Stdin = bytes.NewReader(input)
	var stdout bytes.Buffer
	cmd.Stdout = &stdout
	if err := cmd.Run(); cmd.ProcessState == nil {
		return Result{}, err // it could not start
	}
	status := cmd.ProcessState.Sys().(syscall.WaitStatus)
	switch {
	case status.Exited() && status.ExitStatus() == 0:
		var result Result
		if json.Unmarshal(stdout.Bytes(), &result) == nil && result.OK {
			return result, nil
		}
	case status.Exited() && status.ExitStatus() == 1:
		var failure struct {
			OK     *bool   `json:"ok"`
			Reason *string `json:"reason"`
		}
		if json.Unmarshal(stdout.Bytes(), &failure) == nil && failure.OK != nil && !*failure.OK && failure.Reason != nil {
			return Result{}, &ComposeError{Reason: *failure.Reason, Code: ReasonCode(*failure.Reason), Status: 1}
		}
	case status.Signaled():
		timedOut := errors.Is(ctx.Err(), context.DeadlineExceeded)
		return Result{}, &ComposeError{Status: -1, Signal: status.Signal(), TimedOut: timedOut}
	}
	return Result{}, &ComposeError{Status: status.ExitStatus()}
}

func main() {
	_, source, _, _ := runtime.Caller(0)
	samples := filepath.Join(filepath.Dir(source), "..", "..", "samples")
	outDir := "out/examples"
	if len(os.Args) > 1 {
		outDir = os.Args[1]
	}
	outDir, _ = filepath.Abs(outDir)
	velvane := os.Getenv("VELVANE")
	if velvane == "" {
		velvane = "velvane"
	}
	request := map[string]any{
		"base":   filepath.Join(samples, "background.png"),
		"person": filepath.Join(samples, "person-green.png"),
		"out":    filepath.Join(outDir, "compose-go.png"),
		"box":    map[string]float64{"x": 0.12, "y": 0.42, "w": 0.25, "h": 0.56},
		"chroma": []int{0, 255, 0}, "tolerance": 40, "feather": 3,
	}
	result, err := Compose(context.Background(), velvane, request, time.Minute)
	if err != nil {
		fail(err.Error())
	}
	if info, err := os.Stat(result.Out); err != nil || info.Size() == 0 {
		fail(result.Out + " was not written")
	}
	fmt.Printf("wrote %s: %d x %d (%s)\n", result.Out, result.Width, result.Height, result.Engine)

	request["base"] = filepath.Join(samples, "missing.png")
	_, err = Compose(context.Background(), velvane, request, time.Minute)
	var failure *ComposeError
	if !errors.As(err, &failure) || failure.Code != "BASE" {
		fail(fmt.Sprintf("a missing base image did not fail with BASE: %v", err))
	}
	fmt.Printf("a missing base fails as it should: %s %s\n", failure.Code, failure.Reason)
}

func fail(message string) {
	fmt.Fprintln(os.Stderr, message)
	os.Exit(1)
}
