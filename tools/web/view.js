// The page of `vorn view`: the scene, the list of frames, the fixed-frame chooser and, for a
// recording, the time slider with play/pause. `window.vornView` tells what the page shows, for
// tests and for a look from the console.
import { ViewClient } from "./client.js";
import { FrameScene } from "./scene.js";

const $ = (id) => document.getElementById(id);
const scene = new FrameScene($("scene"));
const state = { connected: false, recording: null, timeNs: null, playing: false };
const NS_PER_MS = 1000000n;
// The most seeks a second the play loop asks for; the server sends each a whole tree.
const SEEK_PERIOD_MS = 40;

const client = new ViewClient(`ws://${location.host}/`, {
  onConnection(connected) {
    state.connected = connected;
    $("connection").textContent = connected ? "connected" : "disconnected: trying again";
    $("connection").className = connected ? "good" : "bad";
  },
  onInfo(info) {
    const start = info.metadata?.recordingStartNs;
    const end = info.metadata?.recordingEndNs;
    if (start === undefined || end === undefined) return;
    state.recording = { start: BigInt(start), end: BigInt(end) };
    $("playback").hidden = false;
    $("slider").max = String(Number((state.recording.end - state.recording.start) / NS_PER_MS));
  },
  onTransforms(transforms) {
    scene.update(transforms);
    refreshLists();
  },
  onTime(ns) {
    state.timeNs = ns;
    showTime();
  },
  onStatus(status) {
    const line = `server: ${status.message}`;
    if (status.level >= 2) console.warn(line);
    $("status").textContent = line;
  },
});

function refreshLists() {
  const names = scene.frameNames();
  $("count").textContent = `${names.length} frame${names.length === 1 ? "" : "s"}`;
  const list = $("frames");
  if (list.dataset.names !== names.join("\n")) {
    list.dataset.names = names.join("\n");
    list.replaceChildren(...names.map((name) => {
      const item = document.createElement("li");
      item.textContent = name;
      const link = scene.links.get(name);
      if (link?.isStatic) item.className = "static";
      return item;
    }));
    const chooser = $("fixed");
    chooser.replaceChildren(...names.map((name) => new Option(name, name)));
  }
  if (scene.dirty) scene.place();
  $("fixed").value = scene.fixedFrame;
}

$("fixed").addEventListener("change", (event) => scene.setFixedFrame(event.target.value));

// Playback: the slider's value is milliseconds into the recording.
function offsetMs() {
  return Number((state.timeNs ?? state.recording.start) - state.recording.start) / 1e6;
}

function showTime() {
  if (!state.recording) return;
  const length = Number(state.recording.end - state.recording.start) / 1e9;
  $("time").textContent = `${(offsetMs() / 1000).toFixed(3)} s of ${length.toFixed(3)} s`;
  if (document.activeElement !== $("slider") || state.playing) $("slider").value = String(offsetMs());
}

function seekMs(ms) {
  const ns = state.recording.start + BigInt(Math.round(ms)) * NS_PER_MS;
  client.seek(ns > state.recording.end ? state.recording.end : ns);
}

$("slider").addEventListener("input", (event) => seekMs(Number(event.target.value)));

let playFrom = null; // { wall: ms, offset: ms } when playing
let lastSeek = 0;
$("play").addEventListener("click", () => {
  state.playing = !state.playing;
  $("play").textContent = state.playing ? "Pause" : "Play";
  if (state.playing && offsetMs() >= Number($("slider").max)) seekMs(0);
  playFrom = state.playing ? { wall: performance.now(), offset: offsetMs() } : null;
});

function play(now) {
  if (!playFrom || now - lastSeek < SEEK_PERIOD_MS) return;
  lastSeek = now;
  const at = playFrom.offset + (now - playFrom.wall);
  const end = Number($("slider").max);
  seekMs(Math.min(at, end));
  if (at >= end) $("play").click();
}

function frame(now) {
  play(now);
  scene.render();
  requestAnimationFrame(frame);
}
requestAnimationFrame(frame);

window.vornView = {
  get connected() { return state.connected; },
  get fixedFrame() { return scene.fixedFrame; },
  get recording() { return state.recording && { start: String(state.recording.start), end: String(state.recording.end) }; },
  get timeNs() { return state.timeNs === null ? null : String(state.timeNs); },
  frames: () => scene.frameNames(),
  isStatic: (name) => scene.links.get(name)?.isStatic ?? false,
  positionOf: (name) => scene.positionOf(name),
  screenOf: (name) => scene.screenOf(name),
  setFixedFrame: (name) => { scene.setFixedFrame(name); refreshLists(); },
};
