#!/usr/bin/env node
// Calling velvane from Node with node:child_process.
//
// compose() runs one request: it starts velvane, writes the request to its
// standard input, closes it, and reads the one result line. It resolves to
// the success line; it rejects with a ComposeError carrying velvane's reason
// and its code, or, for a run that ends without a result (killed by a signal,
// or by the timeout, which sends SIGTERM), the signal and whether the timeout
// ended it. A velvane that cannot be started rejects with the spawn error.
//
// Run as a program, it composes the shipped samples into OUT_DIR (default
// out/examples) and checks that the image is there:
//
//     node examples/compose.mjs [OUT_DIR]
//
// velvane is taken from $VELVANE, or else from PATH.
import { execFile } from "node:child_process";
import { statSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

// The fixed texts a reason starts with, and the code a program can match. A
// text ending in ": " is followed by a detail; the others stand alone.
export const REASON_CODES = [
  ["无法读取 stdin", "STDIN"],
  ["JSON 解析失败: ", "JSON"],
  ["不支持的操作: ", "OP"],
  ["base / person / out 三个路径都必须给出", "PATHS"],
  ["底图读取失败: ", "BASE"],
  ["人物图读取失败: ", "PERSON"],
  ["box.w / box.h 必须大于 0", "BOX"],
  ["创建输出目录失败: ", "OUTDIR"],
  ["保存输出失败: ", "SAVE"],
];

// The code of velvane's reason; null for a text that is none of its reasons.
export function reasonCode(reason) {
  for (const [text, code] of REASON_CODES) {
    if (reason === text || (text.endsWith(": ") && reason.startsWith(text))) return code;
  }
  return null;
}

// reason, code: velvane's reason and its code (null without a result).
// status: the exit status (null when a signal ended the run). signal: the
// signal's name, such as "SIGTERM" (null when it exited). timedOut: the run
// passed the timeout and was killed.
export class ComposeError extends Error {
  constructor(message, { reason = null, code = null, status = null, signal = null, timedOut = false } = {}) {
    super(message);
    this.name = "ComposeError";
    Object.assign(this, { reason, code, status, signal, timedOut });
  }
}

export function compose(request, { velvane = "velvane", timeout = 60000 } = {}) {
  return new Promise((resolvePromise, reject) => {
    const options = { timeout, encoding: "utf8", maxBuffer: Infinity };
    const child = execFile(velvane, [], options, (error, stdout) => {
      if (typeof error?.code === "string") return reject(error); // it could not start
      const status = child.exitCode;
      const signal = child.signalCode;
      let result = null;
      try {
        result = JSON.parse(stdout);
      } catch {
        // no complete result line
      }
      if (status === 0 && result?.ok === true) return resolvePromise(result);
      if (status === 1 && result?.ok === false) {
        const { reason } = result;
        return reject(new ComposeError(reason, { reason, code: reasonCode(reason), status }));
      }
      // execFile marks a run it killed itself, which it does at the timeout.
      const timedOut = error?.killed === true;
      const how = signal === null ? `status ${status}` : `killed by ${signal}`;
      const message = `velvane gave no result: ${how}${timedOut ? ` after the ${timeout} ms timeout` : ""}`;
      reject(new ComposeError(message, { status, signal, timedOut }));
    });
    child.stdin.on("error", () => {}); // it may end before reading everything
    child.stdin.end(JSON.stringify(request));
  });
}

async function main() {
  const samples = join(dirname(fileURLToPath(import.meta.url)), "..", "samples");
  const outDir = resolve(process.argv[2] ?? "out/examples");
  const velvane = process.env.VELVANE ?? "velvane";
  const request = {
    base: join(samples, "background.png"),
    person: join(samples, "person-green.png"),
    out: join(outDir, "compose-mjs.webp"),
    box: { x: 0.12, y: 0.42, w: 0.25, h: 0.56 },
    chroma: [0, 255, 0], tolerance: 40, feather: 3,
  };
  const result = await compose(request, { velvane });
  if (statSync(result.out).size === 0) throw new Error(`${result.out} is empty`);
  console.log(`wrote ${result.out}: ${result.width} x ${result.height} (${result.engine})`);

  try {
    await compose({ ...request, base: join(samples, "missing.png") }, { velvane });
    throw new Error("a missing base image did not fail");
  } catch (failure) {
    if (!(failure instanceof ComposeError)) throw failure;
    if (failure.code !== "BASE") throw new Error(`a missing base image failed with ${failure.code}: ${failure.message}`);
    console.log(`a missing base fails as it should: ${failure.code} ${failure.reason}`);
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  main().catch((error) => {
    console.error(error.message);
    process.exit(1);
  });
}
