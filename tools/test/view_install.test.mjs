// `vorn view` as installed by `cmake --install` into a scratch prefix, away from the source
// and build trees: it serves its page and the live tree of two sender processes.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, test } from "node:test";

import { need, startSender, startView, stop, withTimeout } from "./view_support.mjs";

const WebSocket = need("ws");
const prefix = mkdtempSync(join(tmpdir(), "vorn_view_install."));
after(() => rmSync(prefix, { recursive: true, force: true }));

test("the installed program serves its page and the tree of two senders", async () => {
  execFileSync(process.env.CMAKE_COMMAND, ["--install", process.env.VORN_BUILD_DIR, "--prefix", prefix],
    { stdio: "ignore" });
  const view = await startView([], join(prefix, "bin", "vorn"));
  const wheels = startSender();
  const mounts = startSender();
  try {
    await wheels.send("wait 1");
    await mounts.send("wait 1");
    await wheels.send("move map base 1 2 0 0 0 0 1");
    await mounts.send("static base lidar 0 0 0.5 0 0 0 1");

    for (const [path, holds] of [["/", "<title>vorn view</title>"],
      ["/three/three.module.js", "three.core.js"],
      ["/three/addons/controls/OrbitControls.js", "OrbitControls"]]) {
      const response = await fetch(new URL(path, view.page));
      assert.equal(response.status, 200, path);
      assert.ok((await response.text()).includes(holds), path);
    }

    const ws = new WebSocket(view.url, ["foxglove.websocket.v1"]);
    const links = new Map();
    await withTimeout(new Promise((resolve) => {
      ws.on("open", () => ws.send(JSON.stringify({
        op: "subscribe", subscriptions: [{ id: 1, channelId: 1 }],
      })));
      ws.on("message", (data, binary) => {
        if (!binary) return;
        for (const t of JSON.parse(data.subarray(13).toString()).transforms) links.set(t.child_frame_id, t);
        if (links.has("base") && links.has("lidar")) resolve();
      });
    }), 10000, "both senders' links");
    assert.deepEqual(links.get("base").translation, { x: 1, y: 2, z: 0 });
    assert.equal(links.get("lidar").static, true);
    ws.close();
  } finally {
    // All end whatever the others did: a process left running would keep this one waiting.
    const ended = await Promise.all([wheels.quit(), mounts.quit(), stop(view.child)]);
    assert.deepEqual(ended, [0, 0, 0], view.stderr());
  }
});
