// Clients that misbehave, each answered as the protocol allows (a status message at error
// level, or a close with a code and a reason), and after each a well-behaved client that is
// still served every link.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { need, startSender, startView, stop, withTimeout } from "./view_support.mjs";

const WebSocket = need("ws");
const SUBPROTOCOL = "foxglove.websocket.v1";
const MAX_CONNECTIONS = 6;

// A raw client: what it was sent, in order (text parsed, binary as { op, json }), and how it
// was closed.
function connect(url, protocols = [SUBPROTOCOL]) {
  const ws = new WebSocket(url, protocols);
  const got = { texts: [], data: [], closed: null };
  const waiters = [];
  const notify = () => waiters.splice(0).forEach((wake) => wake());
  ws.on("message", (data, binary) => {
    if (!binary) got.texts.push(JSON.parse(data.toString()));
    else if (data[0] === 1) got.data.push(JSON.parse(data.subarray(13).toString()));
    notify();
  });
  ws.on("close", (code, reason) => {
    got.closed = { code, reason: reason.toString() };
    notify();
  });
  ws.on("error", () => {});
  got.until = (condition, what) =>
    withTimeout(
      new Promise((resolve) => {
        const check = () => (condition(got) ? resolve() : waiters.push(check));
        check();
      }),
      10000,
      what,
    );
  got.opened = new Promise((resolve) => ws.on("open", resolve));
  // done(): closes, and resolves once the server saw the close too.
  got.done = () => {
    if (!got.closed) ws.close();
    return got.until((g) => g.closed, "the close");
  };
  return { ws, got };
}

const status = (got) => got.texts.find((message) => message.op === "status");

let view;
let sender;

// served(): a good client subscribes and is sent the warm-up link.
async function served() {
  const { ws, got } = connect(view.url);
  await got.until((g) => g.texts.some((m) => m.op === "advertise"), "advertise");
  ws.send(JSON.stringify({ op: "subscribe", subscriptions: [{ id: 7, channelId: 1 }] }));
  await got.until(
    (g) => g.data.some((m) => m.transforms.some((t) => t.child_frame_id === "warm")),
    "a good client served after a bad one",
  );
  assert.equal(status(got), undefined);
  await got.done();
}

before(async () => {
  view = await startView(["--max-connections", String(MAX_CONNECTIONS)]);
  sender = startSender();
  await sender.send("wait 1");
  await sender.send("move world warm 0 0 0 0 0 0 1");
  await served();
});

after(async () => {
  // Both end whatever the other did: a process left running would keep this one waiting.
  const [sent, served] = await Promise.all([sender.quit(), stop(view.child)]);
  assert.equal(sent, 0);
  assert.equal(served, 0, view.stderr());
});

// Each row: what the client sends, and what the status message's text must hold.
const refusedWithStatus = [
  ["not JSON", "hello {", /not JSON/],
  ["JSON but not an object", "[1, 2]", /must be a JSON object/],
  ["no op", '{"subscriptions": []}', /no 'op'/],
  ["an unknown op", '{"op": "fly"}', /'fly' is not an op this server offers/],
  ["client publishing", '{"op": "advertise", "channels": []}', /'advertise' is not an op/],
  ["a channel that does not exist",
    '{"op": "subscribe", "subscriptions": [{"id": 1, "channelId": 99}]}', /there is no channel 99/],
  ["a negative subscription id",
    '{"op": "subscribe", "subscriptions": [{"id": -1, "channelId": 1}]}', /'id' must be a whole/],
  ["subscriptions that are not an array",
    '{"op": "subscribe", "subscriptions": {"id": 1}}', /must be an array/],
  ["an unsubscription of nothing", '{"op": "unsubscribe", "subscriptionIds": [42]}',
    /no subscription 42/],
  ["a seek on a live server", '{"op": "vorn.seek", "time": {"sec": 1, "nsec": 0}}',
    /needs a recording/],
  ["a seek past a second of nanoseconds",
    '{"op": "vorn.seek", "time": {"sec": 1, "nsec": 1000000000}}', /below 1000000000/],
  ["nesting deeper than any message", "[".repeat(5000) + "]".repeat(5000), /nests deeper/],
  ["a binary message", Buffer.from([1, 0, 0, 0, 1, 2, 3]), /binary messages are not served/],
];

for (const [name, message, expected] of refusedWithStatus) {
  test(`${name}: a status message, and the client stays connected`, async () => {
    const { ws, got } = connect(view.url);
    await got.opened;
    ws.send(message);
    await got.until(status, "a status message");
    assert.match(status(got).message, expected);
    assert.equal(got.closed, null);
    await got.done();
    await served();
  });
}

// Each row: how the client misbehaves, and the close code and reason it must get.
const refusedWithClose = [
  ["a message over 1 MiB", (ws) => ws.send("x".repeat((1 << 20) + 1)), 1009,
    /messages are limited to 1048576 bytes/],
  ["a message over 1 MiB in fragments", (ws) => {
    for (let i = 0; i < 20; ++i) ws.send("x".repeat(64 * 1024), { fin: false });
    ws.send("", { fin: true });
  }, 1009, /messages are limited/],
  ["a client that does not ask for the subprotocol", () => {}, 1002,
    /ask for the subprotocol foxglove.websocket.v1/, []],
];

for (const [name, misbehave, code, reason, protocols] of refusedWithClose) {
  test(`${name}: closed with code ${code}`, async () => {
    const { ws, got } = connect(view.url, protocols);
    await got.opened;
    misbehave(ws);
    await got.until((g) => g.closed, "the close");
    assert.equal(got.closed.code, code);
    assert.match(got.closed.reason, reason);
    await served();
  });
}

test("a flood of connections past the limit: each one past it closed with code 1013", async () => {
  const flood = Array.from({ length: MAX_CONNECTIONS + 3 }, () => connect(view.url));
  await Promise.all(flood.map(({ got }) => got.until((g) => g.texts.length > 0 || g.closed, "an answer")));
  const refused = flood.filter(({ got }) => got.closed);
  assert.equal(refused.length, 3);
  for (const { got } of refused) {
    assert.equal(got.closed.code, 1013);
    assert.match(got.closed.reason, /too many connections \(the limit is 6\)/);
  }
  await Promise.all(flood.map(({ got }) => got.done()));
  await served();
});

test("a client that stops reading is dropped with one line on stderr; the others are served meanwhile", async () => {
  await sender.send("many base fan 300 0.5");
  const healthy = connect(view.url);
  await healthy.got.until((g) => g.texts.some((m) => m.op === "advertise"), "advertise");
  healthy.ws.send(JSON.stringify({ op: "subscribe", subscriptions: [{ id: 1, channelId: 1 }] }));
  await healthy.got.until((g) => g.data.length > 0, "the healthy client's first message");
  await sender.send(`stall ${view.url.split(":").pop()}`);
  const before = healthy.got.data.length;
  const dropped = () => view.stderr().match(/vorn view: dropped 127\.0\.0\.1:\d+: .*/g) ?? [];
  const started = Date.now();
  while (dropped().length === 0) {
    assert.ok(Date.now() - started < 30000, "the stalled client was not dropped in 30 s");
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.equal(dropped().length, 1);
  assert.match(dropped()[0], /it took more than 3000 ms to take one message/);
  // The healthy client kept receiving while the other one stalled.
  assert.ok(healthy.got.data.length >= before + 3,
    `${healthy.got.data.length - before} messages while the other client stalled`);
  await healthy.got.done();
  await sender.send("many base fan 0 0");
  await served();
});
