// What the Node.js tests of `vorn view` share: the program and the sender started in processes
// of their own on the loopback network (a domain id and topic prefix of this process), and the
// npm packages of tools/web, which hold the clients vorn did not write.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import { join } from "node:path";
import { createInterface } from "node:readline";

for (const name of ["VORN_PROGRAM", "VORN_VIEW_SENDER", "VORN_WEB_DIR", "CYCLONEDDS_URI"]) {
  if (!process.env[name]) throw new Error(`${name} is not set: run these tests through ctest`);
}

// need(name): an npm package of tools/web (scripts/install-deps --for-tests installs them all).
export const need = createRequire(join(process.env.VORN_WEB_DIR, "package.json"));

export const domain = String(10 + (process.pid % 200));
export const prefix = `vw${process.pid}_`;

const running = new Set();
process.on("exit", () => {
  for (const child of running) child.kill("SIGKILL");
});

// lines(child): each line of the child's stdout, in turn, as promises.
function lines(child) {
  const waiting = [];
  const arrived = [];
  createInterface({ input: child.stdout }).on("line", (line) => {
    const next = waiting.shift();
    if (next) next(line);
    else arrived.push(line);
  });
  return () =>
    arrived.length > 0 ? Promise.resolve(arrived.shift()) : new Promise((r) => waiting.push(r));
}

// Under the sanitizers (CMake names the suppression files), the programs read the suppressions of
// this directory on top of the options the run already gives.
function environment() {
  const env = { ...process.env };
  const add = (variable, option) => {
    env[variable] = env[variable] ? `${env[variable]}:${option}` : option;
  };
  if (env.VORN_TSAN_SUPPRESSIONS) add("TSAN_OPTIONS", `suppressions=${env.VORN_TSAN_SUPPRESSIONS}`);
  if (env.VORN_LSAN_SUPPRESSIONS) {
    add("LSAN_OPTIONS", `suppressions=${env.VORN_LSAN_SUPPRESSIONS}`);
    add("ASAN_OPTIONS", "fast_unwind_on_malloc=0");
  }
  return env;
}

function started(program, args) {
  const child = spawn(program, args, { stdio: ["pipe", "pipe", "pipe"], env: environment() });
  running.add(child);
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  child.on("exit", () => running.delete(child));
  return { child, stderr: () => stderr };
}

// stop(child): SIGINT, and the exit status once it ended; SIGKILL (and status null) when it
// has not ended 10 s later.
export function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(child.exitCode);
  return new Promise((resolve) => {
    const kill = setTimeout(() => child.kill("SIGKILL"), 10000);
    child.on("exit", (code) => {
      clearTimeout(kill);
      resolve(code);
    });
    child.kill("SIGINT");
  });
}

// startView(args, program): `vorn view` on a free loopback port; resolves once it printed its
// URLs.
export async function startView(args = [], program = process.env.VORN_PROGRAM) {
  const { child, stderr } = started(program, [
    "view", "--port", "0", "--domain", domain, "--prefix", prefix, ...args,
  ]);
  const next = lines(child);
  const printed = [];
  for (;;) {
    const line = await Promise.race([
      next(),
      new Promise((_, reject) =>
        child.on("exit", () => reject(new Error(`vorn view ended: ${stderr()}`)))),
    ]);
    printed.push(line);
    const ws = line.match(/ws:\/\/(\S+)/);
    if (ws) {
      return { child, stderr, printed, host: ws[1], url: `ws://${ws[1]}`, page: `http://${ws[1]}/` };
    }
  }
}

// startSender(): the sender of view_sender.cpp; `send(line)` resolves with its answer.
export function startSender() {
  const { child, stderr } = started(process.env.VORN_VIEW_SENDER, [domain, prefix]);
  const next = lines(child);
  return {
    child,
    async send(line) {
      child.stdin.write(line + "\n");
      const answer = await next();
      if (answer.startsWith("error")) throw new Error(`sender: ${answer} ${stderr()}`);
      return answer;
    },
    // quit(): ends the sender; resolves with its exit status (null when it had to be killed
    // 10 s later).
    quit() {
      if (child.exitCode !== null || child.signalCode !== null) {
        return Promise.resolve(child.exitCode);
      }
      return new Promise((resolve) => {
        const kill = setTimeout(() => child.kill("SIGKILL"), 10000);
        child.on("exit", (code) => {
          clearTimeout(kill);
          resolve(code);
        });
        child.stdin.end();
      });
    },
  };
}

// withTimeout(promise, ms, what): the promise, or a failure naming `what` after `ms`.
export function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms: ${what}`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// transformLine(command, t): a sender line for the FrameTransform-shaped `t`; numbers in
// JavaScript's shortest text, which names the same double in C++.
export function transformLine(command, t) {
  const stamp = command === "once" ? ` ${t.timestamp.sec} ${t.timestamp.nsec}` : "";
  const { translation: p, rotation: q } = t;
  return `${command} ${t.parent_frame_id} ${t.child_frame_id}${stamp} ${p.x} ${p.y} ${p.z} ` +
    `${q.x} ${q.y} ${q.z} ${q.w}`;
}

// unit(x, y, z, w): the quaternion scaled to unit length.
export function unit(x, y, z, w) {
  const n = Math.hypot(x, y, z, w);
  return { x: x / n, y: y / n, z: z / n, w: w / n };
}
