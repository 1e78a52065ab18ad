// The page of `vorn view` in Debian's Chromium, headless, driven by puppeteer-core: it loads
// without console errors, lists a live tree sent from another process, draws a moved frame's
// triad where the frame now is, greys static links, follows the fixed-frame chooser, and moves
// a recording with its time slider and play button. The screenshot it takes is the README's.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { need, startSender, startView, stop } from "./view_support.mjs";

const puppeteer = need("puppeteer-core");

// The browser: $CHROMIUM, else chromium on PATH.
function chromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  try {
    return execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
  } catch {
    throw new Error("no chromium on PATH: run scripts/install-deps --for-tests, or set CHROMIUM");
  }
}

const scratch = mkdtempSync(join(tmpdir(), "vorn_view_page."));
let browser;
let live;
let sender;
const problems = []; // console errors and page errors, of every page

async function open(url) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1000, height: 640 });
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(`console: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`page: ${error.message}`));
  await page.goto(url, { waitUntil: "load" });
  return page;
}

// Whether the pixels of the scene around (x, y) hold a strong red, green or blue, as the triad
// draws its axes; and how many distinct colours the whole scene has.
function pixels(page, x, y) {
  return page.evaluate((x, y) => {
    const canvas = document.querySelector("#scene canvas");
    const copy = document.createElement("canvas");
    copy.width = canvas.width;
    copy.height = canvas.height;
    const context = copy.getContext("2d");
    context.drawImage(canvas, 0, 0);
    const box = canvas.getBoundingClientRect();
    const scale = canvas.width / box.width;
    const all = context.getImageData(0, 0, copy.width, copy.height).data;
    const colours = new Set();
    for (let i = 0; i < all.length; i += 4 * 97) colours.add((all[i] << 16) | (all[i + 1] << 8) | all[i + 2]);
    const px = Math.round((x - box.left) * scale);
    const py = Math.round((y - box.top) * scale);
    const r = 6 * scale;
    const around = context.getImageData(px - r, py - r, 2 * r + 1, 2 * r + 1).data;
    let best = [0, 0, 0];
    const chroma = ([red, green, blue]) => Math.max(red, green, blue) - Math.min(red, green, blue);
    for (let i = 0; i < around.length; i += 4) {
      const pixel = [around[i], around[i + 1], around[i + 2]];
      if (chroma(pixel) > chroma(best)) best = pixel;
    }
    return { axis: chroma(best) > 100, best, colours: colours.size };
  }, x, y);
}

const close = (actual, expected) =>
  actual !== null && actual.every((value, i) => Math.abs(value - expected[i]) < 1e-9);

before(async () => {
  live = await startView();
  sender = startSender();
  await sender.send("wait 1");
  await sender.send("move map base 1 0 0 0 0 0 1");
  await sender.send("move base arm 0 1 0 0 0 0 1");
  await sender.send("static base lidar 0.2 0 0.5 0 0 0 1");
  const args = [
    "--headless", "--disable-gpu", "--use-angle=swiftshader", "--enable-unsafe-swiftshader",
    "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", `--user-data-dir=${join(scratch, "profile")}`,
  ];
  // Chromium refuses to start as root with its sandbox; users who are not root keep it.
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  browser = await puppeteer.launch({ executablePath: chromium(), headless: true, args });
});

after(async () => {
  // Everything ends whatever the rest did: a process left running would keep this one waiting.
  const [, sent, served] = await Promise.all([browser?.close(), sender?.quit(),
    live && stop(live.child)]);
  rmSync(scratch, { recursive: true, force: true });
  assert.equal(sent, 0);
  assert.equal(served, 0, live?.stderr());
});

test("the page shows the live tree, moves a frame's triad, greys static links and changes the fixed frame", async () => {
  const page = await open(live.page);
  await page.waitForFunction(() => window.vornView?.frames().length === 4, { timeout: 10000 });
  assert.equal(await page.$eval("#count", (e) => e.textContent), "4 frames");
  assert.deepEqual(await page.$$eval("#frames li", (items) => items.map((i) => i.textContent)),
    ["arm", "base", "lidar", "map"]);
  assert.equal(await page.$eval("#fixed", (e) => e.value), "map");
  assert.equal(await page.evaluate(() => window.vornView.isStatic("lidar")), true);
  assert.deepEqual(await page.$$eval("#frames li.static", (items) => items.map((i) => i.textContent)),
    ["lidar"]);

  // The sender moves the arm; the page puts its triad at base + arm, in map.
  await sender.send("move base arm 0.5 -1 0.75 0 0 0 1");
  await page.waitForFunction(
    () => Math.abs(window.vornView.positionOf("arm")?.[1] + 1) < 1e-9, { timeout: 10000 });
  assert.ok(close(await page.evaluate(() => window.vornView.positionOf("arm")), [1.5, -1, 0.75]));
  await new Promise((resolve) => setTimeout(resolve, 200)); // a few frames drawn since
  const screen = await page.evaluate(() => window.vornView.screenOf("arm"));
  const box = await page.$eval("#scene canvas", (c) => c.getBoundingClientRect().toJSON());
  assert.ok(screen.x > box.left && screen.x < box.right && screen.y > box.top && screen.y < box.bottom,
    `the arm is drawn off the scene: ${JSON.stringify(screen)} in ${JSON.stringify(box)}`);
  const drawn = await pixels(page, screen.x, screen.y);
  assert.ok(drawn.axis, `no axis colour where the arm's triad should be: ${JSON.stringify(drawn)}`);
  assert.ok(drawn.colours > 10, `the scene looks blank: ${drawn.colours} colours`);
  const screenshot = join(process.cwd(), "view-page.png");
  writeFileSync(screenshot, await page.screenshot());

  // Chosen as fixed frame, base sits at the origin and the arm where the sender put it.
  await page.select("#fixed", "base");
  await page.waitForFunction(() => window.vornView.fixedFrame === "base");
  assert.ok(close(await page.evaluate(() => window.vornView.positionOf("base")), [0, 0, 0]));
  assert.ok(close(await page.evaluate(() => window.vornView.positionOf("arm")), [0.5, -1, 0.75]));
  assert.deepEqual(problems, []);
  await page.close();
});

test("with a recording, the time slider and play move the frames through it", async () => {
  // Ten seconds of a robot driving along x at a metre a second.
  const poses = Array.from({ length: 11 }, (_, i) => `${1000 + i} ${i} 0 0 0 0 0 1`).join("\n");
  writeFileSync(join(scratch, "drive.txt"), poses + "\n");
  execFileSync(process.env.VORN_PROGRAM, ["import", "tum", join(scratch, "drive.txt"),
    "--parent", "map", "--child", "robot", "--out", join(scratch, "drive.db")]);
  const recorded = await startView(["--from", join(scratch, "drive.db")]);
  try {
    const page = await open(recorded.page);
    await page.waitForFunction(() => window.vornView?.positionOf("robot") !== null, { timeout: 10000 });
    assert.equal(await page.$eval("#playback", (e) => e.hidden), false);
    assert.deepEqual(await page.evaluate(() => window.vornView.recording),
      { start: "1000000000000", end: "1010000000000" });
    assert.ok(close(await page.evaluate(() => window.vornView.positionOf("robot")), [0, 0, 0]));

    // The slider asks the server for 6.5 s in: the robot stands at 6.5 m.
    await page.$eval("#slider", (slider) => {
      slider.value = "6500";
      slider.dispatchEvent(new Event("input"));
    });
    await page.waitForFunction(() => window.vornView.timeNs === "1006500000000", { timeout: 5000 });
    await page.waitForFunction(
      () => Math.abs(window.vornView.positionOf("robot")[0] - 6.5) < 1e-9, { timeout: 5000 });

    // Playing goes on from there; pausing stops.
    await page.click("#play");
    await page.waitForFunction(() => window.vornView.positionOf("robot")[0] > 6.9, { timeout: 5000 });
    await page.click("#play");
    await new Promise((resolve) => setTimeout(resolve, 200));
    const paused = await page.evaluate(() => window.vornView.positionOf("robot")[0]);
    await new Promise((resolve) => setTimeout(resolve, 400));
    assert.equal(await page.evaluate(() => window.vornView.positionOf("robot")[0]), paused);
    assert.deepEqual(problems, []);
    await page.close();
  } finally {
    assert.equal(await stop(recorded.child), 0, recorded.stderr());
  }
});
