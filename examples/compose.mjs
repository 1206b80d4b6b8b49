#!/usr/bin/env node
// Calling velvane from Node with node:child_process.
//
// compose() runs one request: it starts velvane, writes the request to its
// standard input, closes it, and reads the one result line. It resolves to
// the success line; it rejects with a ComposeError carrying velvane's reason,
// also when the run is killed for taking too long.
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

export class ComposeError extends Error {
  constructor(reason, status) {
    super(reason);
    this.reason = reason;
    this.status = status;
  }
}

export function compose(request, { velvane = "velvane", timeout = 60000 } = {}) {
  return new Promise((resolvePromise, reject) => {
    const child = execFile(velvane, [], { timeout, encoding: "utf8" }, (error, stdout) => {
      let result = null;
      try {
        result = JSON.parse(stdout);
      } catch {
        // no complete result line: killed, or it could not start
      }
      if (!error && result?.ok === true) resolvePromise(result);
      else if (result?.ok === false) reject(new ComposeError(result.reason, error?.code));
      else reject(new ComposeError(`velvane gave no result: ${error?.message}`, error?.code));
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
    console.log(`a missing base fails as it should: ${failure.reason}`);
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  main().catch((error) => {
    console.error(error.message);
    process.exit(1);
  });
}
