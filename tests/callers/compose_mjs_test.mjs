// examples/compose.mjs against a velvane program: a success, every failure a
// request can cause with its code, a run killed by a signal, and a run ended
// by the timeout.
//
//     VELVANE=PROGRAM node --test tests/callers/compose_mjs_test.mjs
//
// A run that has to be killed reads its base image from a FIFO that the test
// holds open and never writes, so it waits there until a signal ends it.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { closeSync, mkdtempSync, openSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { ComposeError, REASON_CODES, compose, reasonCode } from "../../examples/compose.mjs";

const velvane = resolve(process.env.VELVANE);
const samples = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "samples");
const box = { x: 0.12, y: 0.42, w: 0.25, h: 0.56 };

function workDir(t) {
  const work = mkdtempSync(join(tmpdir(), "compose-mjs-"));
  t.after(() => rmSync(work, { recursive: true, force: true }));
  return work;
}

function baseRequest(work) {
  return {
    base: join(samples, "background.png"),
    person: join(samples, "person-green.png"),
    out: join(work, "out", "compose.png"),
    box,
  };
}

// A request whose run waits for its base image until it is killed.
function stalledRequest(t, work) {
  const fifo = join(work, "stall.png");
  execFileSync("mkfifo", [fifo]);
  const writer = openSync(fifo, "r+"); // a writer that never writes
  t.after(() => closeSync(writer));
  return { ...baseRequest(work), base: fifo };
}

// The pid of the velvane this process started, once it runs velvane.
async function velvaneChild() {
  const program = realpathSync(velvane);
  for (let tries = 0; tries < 2000; tries++) {
    for (const name of readdirSync("/proc")) {
      if (!/^\d+$/.test(name)) continue;
      try {
        const parent = Number(readFileSync(`/proc/${name}/stat`, "latin1").split(")").pop().trim().split(" ")[1]);
        if (parent === process.pid && readlinkSync(`/proc/${name}/exe`) === program) return Number(name);
      } catch {
        // ended meanwhile
      }
    }
    await sleep(10);
  }
  throw new Error("velvane did not start");
}

test("a success resolves to the result line", async (t) => {
  const request = baseRequest(workDir(t));
  const result = await compose(request, { velvane });
  assert.deepEqual(result, { engine: result.engine, height: 640, ok: true, out: request.out, width: 960 });
  assert.match(result.engine, /^velvane\//);
  assert.ok(statSync(request.out).size > 0);
});

test("failures carry reason and code", async (t) => {
  const work = workDir(t);
  writeFileSync(join(work, "file"), "");
  const cases = [
    ["OP", { op: "resize" }, "不支持的操作: resize"],
    ["PATHS", { out: "" }, "base / person / out 三个路径都必须给出"],
    ["BASE", { base: join(work, "missing.png") }, "底图读取失败: No such file or directory (os error 2)"],
    ["PERSON", { person: join(work, "missing.png") }, "人物图读取失败: No such file or directory (os error 2)"],
    ["BOX", { box: { w: 0, h: 0.5 } }, "box.w / box.h 必须大于 0"],
    ["OUTDIR", { out: join(work, "file", "dir", "o.png") }, "创建输出目录失败: "],
    ["SAVE", { out: join(work, "o.txt") }, "保存输出失败: "],
  ];
  for (const [code, change, reason] of cases) {
    await t.test(code, async () => {
      const failure = await compose({ ...baseRequest(work), ...change }, { velvane }).then(
        (result) => assert.fail(`composed: ${JSON.stringify(result)}`),
        (error) => error,
      );
      assert.ok(failure instanceof ComposeError, failure);
      assert.equal(failure.code, code);
      assert.ok(failure.reason.startsWith(reason), failure.reason);
      assert.equal(failure.message, failure.reason);
      assert.deepEqual([failure.status, failure.signal, failure.timedOut], [1, null, false]);
    });
  }
});

test("reasonCode knows every text", () => {
  for (const [text, code] of REASON_CODES) {
    assert.equal(reasonCode(text), code);
    assert.equal(reasonCode(text.endsWith(": ") ? `${text}a detail` : text), code);
  }
  for (const other of ["", "无法读取 stdin: x", "box.w / box.h 必须大于 0 ", "底图读取失败:", "JSON 解析失败"]) {
    assert.equal(reasonCode(other), null, other);
  }
});

test("a killed run carries the signal", async (t) => {
  const running = compose(stalledRequest(t, workDir(t)), { velvane, timeout: 600000 });
  process.kill(await velvaneChild(), "SIGKILL");
  await assert.rejects(running, (failure) => {
    assert.ok(failure instanceof ComposeError, failure);
    assert.deepEqual([failure.reason, failure.code, failure.status], [null, null, null]);
    assert.deepEqual([failure.signal, failure.timedOut], ["SIGKILL", false]);
    assert.equal(failure.message, "velvane gave no result: killed by SIGKILL");
    return true;
  });
});

test("the timeout kills the run", async (t) => {
  const running = compose(stalledRequest(t, workDir(t)), { velvane, timeout: 500 });
  await assert.rejects(running, (failure) => {
    assert.ok(failure instanceof ComposeError, failure);
    assert.deepEqual([failure.reason, failure.code, failure.status], [null, null, null]);
    assert.deepEqual([failure.signal, failure.timedOut], ["SIGTERM", true]);
    assert.equal(failure.message, "velvane gave no result: killed by SIGTERM after the 500 ms timeout");
    return true;
  });
});

test("a velvane that cannot start rejects with the spawn error", async (t) => {
  const missing = join(workDir(t), "no-velvane");
  await assert.rejects(compose(baseRequest(dirname(missing)), { velvane: missing }), { code: "ENOENT" });
});
