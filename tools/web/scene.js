// The frames in 3D: every frame as a red/green/blue axes triad with its name, a line to its
// parent, and a grid on the fixed frame, all placed in the fixed frame. Z is up.
//
// The scene keeps every link it was sent (child -> parent, pose, static or not) and places a
// frame by composing the links from its tree's root, then expressing that in the fixed frame.
// Frames of another tree than the fixed frame's are hidden: nothing relates them to it.
import * as THREE from "three";
import { OrbitControls } from "three/addons/controls/OrbitControls.js";
import { CSS2DObject, CSS2DRenderer } from "three/addons/renderers/CSS2DRenderer.js";

const TRIAD_LENGTH = 0.3;
const MOVING_LINE = 0xe0c040;
const STATIC_GREY = 0x8a8a8a;

const stripSlash = (name) => (name.startsWith("/") ? name.slice(1) : name);

// One geometry serves every triad: x red, y green, z blue, each from the origin.
const TRIAD = (() => {
  const geometry = new THREE.BufferGeometry();
  const l = TRIAD_LENGTH;
  geometry.setAttribute("position", new THREE.Float32BufferAttribute(
    [0, 0, 0, l, 0, 0, 0, 0, 0, 0, l, 0, 0, 0, 0, 0, 0, l], 3));
  geometry.setAttribute("color", new THREE.Float32BufferAttribute(
    [1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0.2, 0.4, 1, 0.2, 0.4, 1], 3));
  return { geometry, material: new THREE.LineBasicMaterial({ vertexColors: true }) };
})();

export class FrameScene {
  constructor(container) {
    this.links = new Map(); // child -> { parent, matrix, isStatic }
    this.objects = new Map(); // frame -> { group, triad, label, line }
    this.fixedFrame = "";
    this.dirty = true;

    this.renderer = new THREE.WebGLRenderer({ antialias: true, preserveDrawingBuffer: true });
    this.renderer.setPixelRatio(window.devicePixelRatio);
    container.appendChild(this.renderer.domElement);
    this.labels = new CSS2DRenderer();
    this.labels.domElement.className = "labels";
    container.appendChild(this.labels.domElement);

    this.scene = new THREE.Scene();
    this.scene.background = new THREE.Color(0x1d2026);
    this.camera = new THREE.PerspectiveCamera(50, 1, 0.01, 1000);
    this.camera.up.set(0, 0, 1);
    this.camera.position.set(3, -4, 3);
    this.controls = new OrbitControls(this.camera, this.labels.domElement);
    this.controls.target.set(0, 0, 0);
    this.controls.update();
    // The view fits the frames whenever new ones appear, until the user moves it.
    this.userMoved = false;
    this.fittedNames = "";
    this.controls.addEventListener("start", () => (this.userMoved = true));

    // GridHelper lies in x-z; turned onto x-y, the ground of a z-up frame.
    this.grid = new THREE.GridHelper(10, 20, 0x5a6070, 0x353a44);
    this.grid.rotation.x = Math.PI / 2;
    this.scene.add(this.grid);

    this.container = container;
    new ResizeObserver(() => this.resize()).observe(container);
    this.resize();
  }

  resize() {
    const { clientWidth: width, clientHeight: height } = this.container;
    this.renderer.setSize(width, height);
    this.labels.setSize(width, height);
    this.camera.aspect = width / Math.max(height, 1);
    this.camera.updateProjectionMatrix();
  }

  // update(transforms): takes in FrameTransform messages, each the newest of its link.
  update(transforms) {
    for (const t of transforms) {
      const child = stripSlash(t.child_frame_id);
      const parent = stripSlash(t.parent_frame_id);
      const { translation: p, rotation: q } = t;
      const matrix = new THREE.Matrix4().compose(
        new THREE.Vector3(p.x, p.y, p.z),
        new THREE.Quaternion(q.x, q.y, q.z, q.w),
        new THREE.Vector3(1, 1, 1),
      );
      this.links.set(child, { parent, matrix, isStatic: t.static === true });
    }
    this.dirty = true;
  }

  // Every frame named, as a child or a parent, sorted.
  frameNames() {
    const names = new Set(this.links.keys());
    for (const { parent } of this.links.values()) names.add(parent);
    return [...names].sort();
  }

  // rootPose(frame): the frame's tree root and the frame's pose in it.
  rootPose(frame, memo) {
    if (memo.has(frame)) return memo.get(frame);
    memo.set(frame, null); // a loop of links resolves to nothing
    const link = this.links.get(frame);
    let result = { root: frame, matrix: new THREE.Matrix4() };
    if (link) {
      const above = this.rootPose(link.parent, memo);
      result = above && { root: above.root, matrix: above.matrix.clone().multiply(link.matrix) };
    }
    memo.set(frame, result);
    return result;
  }

  // place(): puts every frame where it is in the fixed frame.
  place() {
    const names = this.frameNames();
    if (!names.includes(this.fixedFrame)) this.fixedFrame = this.defaultFixedFrame(names);
    const memo = new Map();
    const fixed = this.rootPose(this.fixedFrame, memo);
    const toFixed = fixed ? fixed.matrix.clone().invert() : new THREE.Matrix4();
    for (const name of names) {
      const object = this.objectOf(name);
      const pose = this.rootPose(name, memo);
      const shown = Boolean(fixed && pose && pose.root === fixed.root);
      object.group.visible = shown;
      object.label.visible = shown;
      if (!shown) continue;
      object.group.matrix.copy(toFixed).multiply(pose.matrix);
      object.group.matrixWorldNeedsUpdate = true;
    }
    // Lines run from each child's origin to its parent's, once both are placed.
    for (const name of names) {
      const object = this.objects.get(name);
      const link = this.links.get(name);
      const parent = link && this.objects.get(link.parent);
      const shown = Boolean(link && object.group.visible && parent?.group.visible);
      object.line.visible = shown;
      if (!shown) continue;
      const from = new THREE.Vector3().setFromMatrixPosition(object.group.matrix);
      const to = new THREE.Vector3().setFromMatrixPosition(parent.group.matrix);
      object.line.geometry.setFromPoints([from, to]);
      object.line.material.color.setHex(link.isStatic ? STATIC_GREY : MOVING_LINE);
      object.label.element.classList.toggle("static", link.isStatic);
    }
    this.dirty = false;
    if (!this.userMoved && this.fittedNames !== names.join("\n")) {
      this.fittedNames = names.join("\n");
      this.fit();
    }
  }

  // fit(): looks at the shown frames from the same direction, from far enough to see them all.
  fit() {
    const box = new THREE.Box3();
    for (const { group } of this.objects.values())
      if (group.visible) box.expandByPoint(new THREE.Vector3().setFromMatrixPosition(group.matrix));
    if (box.isEmpty()) return;
    const center = box.getCenter(new THREE.Vector3());
    const radius = Math.max(box.getSize(new THREE.Vector3()).length() / 2, TRIAD_LENGTH * 2);
    const direction = this.camera.position.clone().sub(this.controls.target).normalize();
    this.controls.target.copy(center);
    this.camera.position.copy(center).addScaledVector(direction, radius * 4 + 1);
    this.controls.update();
  }

  // The fixed frame when none was chosen: the root with the most frames below it.
  defaultFixedFrame(names) {
    const memo = new Map();
    const counts = new Map();
    for (const name of names) {
      const root = this.rootPose(name, memo)?.root;
      if (root !== undefined) counts.set(root, (counts.get(root) ?? 0) + 1);
    }
    let best = "";
    for (const [root, count] of counts) if (!best || count > counts.get(best)) best = root;
    return best;
  }

  objectOf(name) {
    let object = this.objects.get(name);
    if (object) return object;
    const group = new THREE.Group();
    group.matrixAutoUpdate = false;
    group.add(new THREE.LineSegments(TRIAD.geometry, TRIAD.material));
    const element = document.createElement("div");
    element.className = "label";
    element.textContent = name;
    const label = new CSS2DObject(element);
    label.position.set(0, 0, TRIAD_LENGTH * 0.4);
    group.add(label);
    const line = new THREE.Line(new THREE.BufferGeometry(), new THREE.LineBasicMaterial());
    line.visible = false;
    this.scene.add(group, line);
    object = { group, label, line };
    this.objects.set(name, object);
    return object;
  }

  setFixedFrame(name) {
    this.fixedFrame = name;
    this.dirty = true;
  }

  // positionOf(name): the frame's origin in the fixed frame, or null when it is not shown.
  positionOf(name) {
    if (this.dirty) this.place();
    const object = this.objects.get(name);
    if (!object?.group.visible) return null;
    return new THREE.Vector3().setFromMatrixPosition(object.group.matrix).toArray();
  }

  // screenOf(name): where the frame's origin is drawn, in CSS pixels of the page.
  screenOf(name) {
    const position = this.positionOf(name);
    if (!position) return null;
    const ndc = new THREE.Vector3(...position).project(this.camera);
    const box = this.renderer.domElement.getBoundingClientRect();
    return {
      x: box.left + ((ndc.x + 1) / 2) * box.width,
      y: box.top + ((1 - ndc.y) / 2) * box.height,
    };
  }

  render() {
    if (this.dirty) this.place();
    this.controls.update();
    this.renderer.render(this.scene, this.camera);
    this.labels.render(this.scene, this.camera);
  }
}
