// Compose against a velvane program: a success, every failure a request can
// cause with its code, a run killed by a signal, and a run ended by the
// timeout.
//
//	cd examples/go && VELVANE=PROGRAM go test
//
// A run that has to be killed reads its base image from a FIFO that the test
// holds open and never writes, so it waits there until a signal ends it.
package main

import (
	"context"
	"errors"
	"os"
	"path/filepath"
	"runtime"
	"strconv"
	"strings"
	"syscall"
	"testing"
	"time"
)

func velvaneProgram(t *testing.T) string {
	program, err := filepath.Abs(os.Getenv("VELVANE"))
	if os.Getenv("VELVANE") == "" || err != nil {
		t.Fatal("VELVANE must name the velvane program to test")
	}
	return program
}

func baseRequest(work string) map[string]any {
	_, source, _, _ := runtime.Caller(0)
	samples := filepath.Join(filepath.Dir(source), "..", "..", "samples")
	return map[string]any{
		"base":   filepath.Join(samples, "background.png"),
		"person": filepath.Join(samples, "person-green.png"),
		"out":    filepath.Join(work, "out", "compose.png"),
		"box":    map[string]float64{"x": 0.12, "y": 0.42, "w": 0.25, "h": 0.56},
	}
}

// stalledRequest gives a request whose run waits for its base image until it
// is killed.
func stalledRequest(t *testing.T) map[string]any {
	work := t.TempDir()
	fifo := filepath.Join(work, "stall.png")
	if err := syscall.Mkfifo(fifo, 0o600); err != nil {
		t.Fatal(err)
	}
	writer, err := os.OpenFile(fifo, os.O_RDWR, 0) // a writer that never writes
	if err != nil {
		t.Fatal(err)
	}
	t.Cleanup(func() { writer.Close() })
	request := baseRequest(work)
	request["base"] = fifo
	return request
}

// velvaneChild gives the pid of the velvane this process started, once it
// runs velvane.
func velvaneChild(t *testing.T, velvane string) int {
	program, err := filepath.EvalSymlinks(velvane)
	if err != nil {
		t.Fatal(err)
	}
	for tries := 0; tries < 2000; tries++ {
		entries, _ := os.ReadDir("/proc")
		for _, entry := range entries {
			pid, err := strconv.Atoi(entry.Name())
			if err != nil {
				continue
			}
			stat, err := os.ReadFile(filepath.Join("/proc", entry.Name(), "stat"))
			if err != nil {
				continue // ended meanwhile
			}
			fields := strings.Fields(string(stat[strings.LastIndexByte(string(stat), ')')+1:]))
			exe, _ := os.Readlink(filepath.Join("/proc", entry.Name(), "exe"))
			if len(fields) > 1 && fields[1] == strconv.Itoa(os.Getpid()) && exe == program {
				return pid
			}
		}
		time.Sleep(10 * time.Millisecond)
	}
	t.Fatal("velvane did not start")
	return 0
}

func composeError(t *testing.T, err error) *ComposeError {
	t.Helper()
	var failure *ComposeError
	if !errors.As(err, &failure) {
		t.Fatalf("not a ComposeError: %v", err)
	}
	return failure
}

func TestSuccessReturnsTheResultLine(t *testing.T) {
	request := baseRequest(t.TempDir())
	result, err := Compose(context.Background(), velvaneProgram(t), request, time.Minute)
	if err != nil {
		t.Fatal(err)
	}
	want := Result{Engine: result.Engine, Height: 640, OK: true, Out: request["out"].(string), Width: 960}
	if result != want || !strings.HasPrefix(result.Engine, "velvane/") {
		t.Fatalf("got %+v, want %+v", result, want)
	}
	if info, err := os.Stat(result.Out); err != nil || info.Size() == 0 {
		t.Fatalf("%s not written: %v", result.Out, err)
	}
}

func TestFailuresCarryReasonAndCode(t *testing.T) {
	work := t.TempDir()
	if err := os.WriteFile(filepath.Join(work, "file"), nil, 0o600); err != nil {
		t.Fatal(err)
	}
	cases := []struct {
		code, key string
		value     any
		reason    string
	}{
		{"OP", "op", "resize", "不支持的操作: resize"},
		{"PATHS", "out", "", "base / person / out 三个路径都必须给出"},
		{"BASE", "base", filepath.Join(work, "missing.png"), "底图读取失败: No such file or directory (os error 2)"},
		{"PERSON", "person", filepath.Join(work, "missing.png"), "人物图读取失败: No such file or directory (os error 2)"},
		{"BOX", "box", map[string]float64{"w": 0, "h": 0.5}, "box.w / box.h 必须大于 0"},
		{"OUTDIR", "out", filepath.Join(work, "file", "dir", "o.png"), "创建输出目录失败: "},
		{"SAVE", "out", filepath.Join(work, "o.txt"), "保存输出失败: "},
	}
	for _, c := range cases {
		t.Run(c.code, func(t *testing.T) {
			request := baseRequest(work)
			request[c.key] = c.value
			_, err := Compose(context.Background(), velvaneProgram(t), request, time.Minute)
			failure := composeError(t, err)
			if failure.Code != c.code || !strings.HasPrefix(failure.Reason, c.reason) || err.Error() != failure.Reason {
				t.Fatalf("got %q %q, want %s %q", failure.Code, failure.Reason, c.code, c.reason)
			}
			if failure.Status != 1 || failure.Signal != 0 || failure.TimedOut {
				t.Fatalf("got %+v", failure)
			}
		})
	}
}

func TestReasonCodeOfEveryText(t *testing.T) {
	for _, r := range ReasonCodes {
		detailed := r.Text
		if strings.HasSuffix(r.Text, ": ") {
			detailed += "a detail"
		}
		if ReasonCode(r.Text) != r.Code || ReasonCode(detailed) != r.Code {
			t.Errorf("%q: %q and %q", r.Text, ReasonCode(r.Text), ReasonCode(detailed))
		}
	}
	for _, other := range []string{"", "无法读取 stdin: x", "box.w / box.h 必须大于 0 ", "底图读取失败:", "JSON 解析失败"} {
		if code := ReasonCode(other); code != "" {
			t.Errorf("%q gives %q", other, code)
		}
	}
}

func TestKilledRunCarriesTheSignal(t *testing.T) {
	velvane := velvaneProgram(t)
	request := stalledRequest(t)
	done := make(chan error, 1)
	go func() {
		_, err := Compose(context.Background(), velvane, request, 10*time.Minute)
		done <- err
	}()
	if err := syscall.Kill(velvaneChild(t, velvane), syscall.SIGTERM); err != nil {
		t.Fatal(err)
	}
	err := <-done
	failure := composeError(t, err)
	want := ComposeError{Status: -1, Signal: syscall.SIGTERM}
	if *failure != want || err.Error() != "velvane gave no result: killed by signal 15 (terminated)" {
		t.Fatalf("got %+v: %v", failure, err)
	}
}

func TestTimeoutKillsTheRun(t *testing.T) {
	_, err := Compose(context.Background(), velvaneProgram(t), stalledRequest(t), 500*time.Millisecond)
	failure := composeError(t, err)
	want := ComposeError{Status: -1, Signal: syscall.SIGKILL, TimedOut: true}
	if *failure != want || !strings.Contains(err.Error(), "after the timeout") {
		t.Fatalf("got %+v: %v", failure, err)
	}
}

func TestMissingProgramGivesTheExecError(t *testing.T) {
	_, err := Compose(context.Background(), filepath.Join(t.TempDir(), "no-velvane"), baseRequest(t.TempDir()), time.Minute)
	var failure *ComposeError
	if err == nil || errors.As(err, &failure) || !errors.Is(err, os.ErrNotExist) {
		t.Fatalf("got %v", err)
	}
}
