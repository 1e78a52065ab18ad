// A small client of the Foxglove WebSocket protocol as `vorn view` speaks it (subprotocol
// foxglove.websocket.v1, JSON encoding): it subscribes to the channel of foxglove.FrameTransforms,
// hands on each message's transforms and the server's times, asks for seeks in a recording, and
// connects again a second after the server went away.
const SUBPROTOCOL = "foxglove.websocket.v1";
const SCHEMA = "foxglove.FrameTransforms";
const OP_MESSAGE_DATA = 1;
const OP_TIME = 2;
const NS_PER_SECOND = 1000000000n;

export class ViewClient {
  // new ViewClient(url, handlers): handlers are onInfo(serverInfo), onTransforms(transforms),
  // onTime(ns as BigInt), onStatus(status), onConnection(connected); each optional.
  constructor(url, handlers) {
    this.url = url;
    this.handlers = handlers;
    this.socket = null;
    this.connect();
  }

  connect() {
    const socket = new WebSocket(this.url, [SUBPROTOCOL]);
    socket.binaryType = "arraybuffer";
    socket.onopen = () => this.handlers.onConnection?.(true);
    socket.onclose = () => {
      this.handlers.onConnection?.(false);
      setTimeout(() => this.connect(), 1000);
    };
    socket.onmessage = (event) => {
      if (typeof event.data === "string") this.onText(JSON.parse(event.data));
      else this.onBinary(new DataView(event.data));
    };
    this.socket = socket;
  }

  onText(message) {
    if (message.op === "serverInfo") {
      this.handlers.onInfo?.(message);
    } else if (message.op === "advertise") {
      const channel = message.channels.find((c) => c.schemaName === SCHEMA && c.encoding === "json");
      if (channel) this.send({ op: "subscribe", subscriptions: [{ id: 1, channelId: channel.id }] });
    } else if (message.op === "status") {
      this.handlers.onStatus?.(message);
    }
  }

  onBinary(view) {
    const op = view.getUint8(0);
    if (op === OP_MESSAGE_DATA) {
      const text = new TextDecoder().decode(new Uint8Array(view.buffer, view.byteOffset + 13));
      this.handlers.onTransforms?.(JSON.parse(text).transforms);
    } else if (op === OP_TIME) {
      this.handlers.onTime?.(view.getBigUint64(1, true));
    }
  }

  // seek(ns): asks for every link as it was at `ns` (a BigInt of nanoseconds since the epoch).
  seek(ns) {
    this.send({
      op: "vorn.seek",
      time: { sec: Number(ns / NS_PER_SECOND), nsec: Number(ns % NS_PER_SECOND) },
    });
  }

  send(message) {
    if (this.socket?.readyState === WebSocket.OPEN) this.socket.send(JSON.stringify(message));
  }
}
