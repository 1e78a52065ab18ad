// `vorn view` through the Foxglove WebSocket protocol's own client: the channel and schema it
// advertises, and exactly the transforms a sender in another process sent, through subscribe,
// unsubscribe and a reconnection.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import {
  need, startSender, startView, stop, transformLine, unit, withTimeout,
} from "./view_support.mjs";

const { FoxgloveClient } = need("@foxglove/ws-protocol");
const WebSocket = need("ws");
const { FrameTransforms } = need("@foxglove/schemas/jsonschema");

// A client that keeps what the server sent: its information, channels, and per link the newest
// transform received.
function connect(url) {
  const client = new FoxgloveClient({
    ws: new WebSocket(url, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]),
  });
  const seen = { messages: 0, links: new Map(), statuses: [] };
  seen.info = new Promise((resolve) => client.on("serverInfo", resolve));
  seen.channels = new Promise((resolve) => client.on("advertise", resolve));
  client.on("status", (status) => seen.statuses.push(status));
  client.on("message", ({ data }) => {
    seen.messages += 1;
    const message = JSON.parse(new TextDecoder().decode(data));
    for (const transform of message.transforms) seen.links.set(transform.child_frame_id, transform);
  });
  // until(condition): resolves once `condition(seen)` holds after a message.
  seen.until = (condition, what) =>
    withTimeout(
      new Promise((resolve) => {
        const check = () => condition(seen) && (client.off("message", check), resolve());
        client.on("message", check);
        check();
      }),
      10000,
      what,
    );
  return { client, seen };
}

const moving = [
  {
    timestamp: { sec: 1700000000, nsec: 123456789 },
    parent_frame_id: "map",
    child_frame_id: "odom",
    translation: { x: 1 / 3, y: -2.5e-7, z: 12345.678901234567 },
    rotation: unit(0.1, 0.2, 0.3, 0.9),
  },
  {
    timestamp: { sec: 1700000001, nsec: 1 },
    parent_frame_id: "odom",
    child_frame_id: "base",
    translation: { x: -Math.PI, y: 0, z: 1e-300 },
    rotation: unit(0, 0, Math.sin(0.35), Math.cos(0.35)),
  },
];
const mount = {
  parent_frame_id: "base",
  child_frame_id: "camera",
  translation: { x: 0.1, y: 0.2, z: 0.3 },
  rotation: { x: 0, y: 0, z: 0, w: 1 },
};

let view;
let sender;
before(async () => {
  view = await startView();
  sender = startSender();
  await sender.send("wait 1");
  // Discovery is mutual but not simultaneous: a moving link seen through the server shows that
  // the receiver hears the sender before anything sent once goes out.
  await sender.send("move world warm 0 0 0 0 0 0 1");
  const { client, seen } = connect(view.url);
  client.subscribe((await withTimeout(seen.channels, 5000, "advertise"))[0].id);
  await seen.until((s) => s.links.has("warm"), "the warm-up link");
  client.close();
});

const names = ["odom", "base", "camera"];
const allOf = (seen) => names.every((name) => seen.links.has(name));
after(async () => {
  // Both end whatever the other did: a process left running would keep this one waiting.
  const [sent, served] = await Promise.all([sender.quit(), stop(view.child)]);
  assert.equal(sent, 0);
  assert.equal(served, 0, view.stderr());
});

test("the advertised channel carries foxglove.FrameTransforms with the package's schema", async () => {
  const { client, seen } = connect(view.url);
  const info = await withTimeout(seen.info, 5000, "serverInfo");
  assert.equal(info.name, "vorn view");
  assert.deepEqual(info.supportedEncodings, ["json"]);
  const [channel, ...others] = await withTimeout(seen.channels, 5000, "advertise");
  assert.equal(others.length, 0);
  assert.equal(channel.schemaName, "foxglove.FrameTransforms");
  assert.equal(channel.encoding, "json");
  assert.equal(channel.schemaEncoding, "jsonschema");
  assert.deepEqual(JSON.parse(channel.schema), FrameTransforms);
  client.close();
});

test("a subscriber receives exactly what the sender sent; unsubscribed, nothing; reconnected, the newest", async () => {
  const first = connect(view.url);
  const [channel] = await withTimeout(first.seen.channels, 5000, "advertise");
  const subscription = first.client.subscribe(channel.id);
  for (const transform of moving) await sender.send(transformLine("once", transform));
  await sender.send(transformLine("static", mount));
  await first.seen.until(allOf, "three links");

  for (const sent of moving) assert.deepEqual(first.seen.links.get(sent.child_frame_id), sent);
  const camera = first.seen.links.get("camera");
  assert.equal(camera.static, true);
  const { timestamp, static: _, ...rest } = camera;
  assert.deepEqual(rest, mount);
  assert.ok(timestamp.sec > 1700000001, "a static link keeps the stamp it was sent with");
  assert.deepEqual(first.seen.statuses, []);

  // Unsubscribed, the client hears nothing more, though the sender goes on.
  first.client.unsubscribe(subscription);
  await new Promise((resolve) => setTimeout(resolve, 200));
  const count = first.seen.messages;
  const newer = { ...moving[0], timestamp: { sec: 1700000002, nsec: 999999999 } };
  await sender.send(transformLine("once", newer));
  await new Promise((resolve) => setTimeout(resolve, 500));
  assert.equal(first.seen.messages, count);
  first.client.close();

  // A new connection is sent every link at once, each as newest.
  const second = connect(view.url);
  const [again] = await withTimeout(second.seen.channels, 5000, "advertise again");
  second.client.subscribe(again.id);
  await second.seen.until(allOf, "three links again");
  assert.deepEqual(second.seen.links.get("odom"), newer);
  assert.deepEqual(second.seen.links.get("base"), moving[1]);
  second.client.close();
});
