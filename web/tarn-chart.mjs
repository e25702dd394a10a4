// Live chart of the current bandwidth (kbit/s) against the seconds since the
// test started, one line per direction, drawn on a canvas. Readings are
// marked with a dot; between them the line is carried on at the last reading.

import { formatRate, formatLulMs, directionName } from "./tarn-summary.mjs";

const COLOURS = { d: "#1f6fb5", u: "#d2691e" };
const NAMES = { d: "download", u: "upload" };
const MAX_POINTS = 4000;
const MIN_STEP_MS = 50;  // progress can arrive every few ms; a point per 50 ms is plenty

export class BandwidthChart {
  constructor(canvas, legend) {
    this.canvas = canvas;
    this.legend = legend;
    this.reset(null);
  }

  reset(kind) {
    this.kind = kind;
    this.start = performance.now();
    this.series = new Map();
    this.lastAdd = new Map();
    this.readings = new Map();
    this.peak = 0;
    this.samples = 0;
    this.points = 0;
    this.scheduleDraw();
  }

  // The line carried on to now at the direction's last reading.
  hold(direction) {
    const points = this.series.get(direction);
    if (!points || points.length === 0)
      return;
    const now = performance.now();
    this.lastAdd.set(direction, now);
    points.push([(now - this.start) / 1000, points[points.length - 1][1]]);
    if (points.length > MAX_POINTS)
      points.splice(0, points.length - MAX_POINTS);
    this.points++;
    this.scheduleDraw();
  }

  add(direction, kbps) {
    const now = performance.now();
    const last = this.lastAdd.get(direction);
    if (last !== undefined && now - last < MIN_STEP_MS)
      return;
    this.lastAdd.set(direction, now);
    if (!this.series.has(direction))
      this.series.set(direction, []);
    const points = this.series.get(direction);
    const changed = points.length === 0 || points[points.length - 1][1] !== kbps;
    points.push([(now - this.start) / 1000, kbps]);
    if (points.length > MAX_POINTS)
      points.splice(0, points.length - MAX_POINTS);
    if (changed) {
      if (!this.readings.has(direction))
        this.readings.set(direction, []);
      this.readings.get(direction).push(points[points.length - 1]);
      this.samples++;
    }
    this.peak = Math.max(this.peak, kbps);
    this.points++;
    this.scheduleDraw();
  }

  scheduleDraw() {
    if (this.pending)
      return;
    this.pending = true;
    requestAnimationFrame(() => {
      this.pending = false;
      this.draw();
    });
  }

  draw() {
    const canvas = this.canvas;
    const ratio = window.devicePixelRatio || 1;
    const width = canvas.clientWidth || 600;
    const height = canvas.clientHeight || 220;
    if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(height * ratio);
    }
    const g = canvas.getContext("2d");
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, width, height);

    const left = 80, right = 12, top = 12, bottom = 28;
    const plotW = width - left - right;
    const plotH = height - top - bottom;
    let maxT = 5;
    for (const points of this.series.values()) {
      if (points.length)
        maxT = Math.max(maxT, points[points.length - 1][0]);
    }
    const maxY = niceCeiling(Math.max(this.peak, 1000));
    const x = (t) => left + (t / maxT) * plotW;
    const y = (v) => top + plotH - (v / maxY) * plotH;

    g.font = "11px sans-serif";
    g.strokeStyle = "#ddd";
    g.fillStyle = "#555";
    g.lineWidth = 1;
    g.textAlign = "right";
    g.textBaseline = "middle";
    for (let i = 0; i <= 4; i++) {
      const v = (maxY * i) / 4;
      g.beginPath();
      g.moveTo(left, y(v));
      g.lineTo(left + plotW, y(v));
      g.stroke();
      g.fillText(formatRate(v), left - 6, y(v));
    }
    g.textAlign = "center";
    g.textBaseline = "top";
    const step = Math.max(1, Math.ceil(maxT / 8));
    for (let t = 0; t <= maxT; t += step)
      g.fillText(t + " s", x(t), top + plotH + 6);
    g.strokeStyle = "#888";
    g.strokeRect(left, top, plotW, plotH);

    for (const [direction, points] of this.series) {
      g.strokeStyle = COLOURS[direction] || "#333";
      g.lineWidth = 2;
      g.beginPath();
      points.forEach(([t, v], i) => (i ? g.lineTo(x(t), y(v)) : g.moveTo(x(t), y(v))));
      g.stroke();
      // The engines take a reading about once a second: mark each one.
      const readings = this.readings.get(direction) || [];
      if (readings.length <= 200) {
        g.fillStyle = COLOURS[direction] || "#333";
        for (const [t, v] of readings) {
          g.beginPath();
          g.arc(x(t), y(v), 3, 0, 2 * Math.PI);
          g.fill();
        }
      }
    }

    const items = [];
    for (const [direction, points] of this.series) {
      const last = points[points.length - 1];
      const swatch = document.createElement("span");
      swatch.className = "swatch";
      swatch.style.background = COLOURS[direction] || "#333";
      items.push(swatch, (NAMES[direction] || direction) + " " + formatRate(last ? last[1] : 0) + "  ");
    }
    this.legend.replaceChildren(...items,
      this.samples ? "peak " + formatRate(this.peak) + ", " + this.samples + " readings" : "no readings yet");
    this.canvas.dataset.samples = String(this.samples);
    this.canvas.dataset.points = String(this.points);
    for (const [direction, points] of this.series)
      this.legend.dataset[direction] = String(points.length);
  }
}

function niceStep(value) {
  const power = Math.pow(10, Math.floor(Math.log10(value)));
  for (const m of [1, 2, 5]) {
    if (value <= m * power * (1 + 1e-9))
      return m * power;
  }
  return 10 * power;
}

function niceCeiling(value) {
  const power = Math.pow(10, Math.floor(Math.log10(value)));
  for (const m of [1, 2, 2.5, 5, 10]) {
    if (value <= m * power)
      return m * power;
  }
  return 10 * power;
}

// ---------------------------------------------------------------- probes under load

// Where the probes of one speed direction go on a chart of round trip (ms)
// against the ms since the transfer started: dots for the answered probes,
// marks on the top edge for failed ones and for timeouts above the scale,
// and the idle median as a reference line. No DOM, so that node can test it.
// The scale follows the answered probes; a 3 s timeout would flatten them.
export function probeChartModel(probes, idleUs, { width = 640, height = 200 } = {}) {
  const left = 56, right = 14, top = 16, bottom = 30;
  const plot = { left, top, w: width - left - right, h: height - top - bottom };
  const answered = probes.filter((p) => p.us !== null && !p.timedOut);
  const idleMs = idleUs === null || idleUs === undefined ? null : idleUs / 1000;
  const highest = Math.max(0, ...answered.map((p) => p.us / 1000));
  // Four or fewer steps of 1, 2 or 5 times a power of ten, so that the labels read plainly.
  const wanted = Math.max(highest, idleMs === null ? 0 : idleMs * 1.25, 0.1);
  const yStep = niceStep(wanted / 4);
  const yTop = yStep * Math.max(1, Math.ceil(wanted / yStep - 1e-9));
  const maxT = Math.max(1000, ...probes.map((p) => p.t));
  const x = (t) => left + (t / maxT) * plot.w;
  const y = (ms) => top + plot.h - (Math.min(ms, yTop) / yTop) * plot.h;
  const yTicks = [];
  for (let i = 0; i * yStep <= yTop + 1e-9; i++)
    yTicks.push({ y: y(i * yStep), label: formatLulMs(i * yStep) });
  const stepMs = niceCeiling(maxT / 6);
  const xTicks = [];
  for (let t = 0; t <= maxT + 1e-9 && xTicks.length < 20; t += stepMs)
    xTicks.push({ x: x(t), label: (stepMs < 1000 ? (t / 1000).toFixed(1) : String(Math.round(t / 1000))) + " s" });
  return {
    width, height, plot, yTop, maxT, yTicks, xTicks,
    points: answered.map((p) => ({ x: x(p.t), y: y(p.us / 1000), t: p.t, ms: p.us / 1000 })),
    timeouts: probes.filter((p) => p.us !== null && p.timedOut).map((p) => ({ x: x(p.t), y: y(p.us / 1000), t: p.t })),
    failures: probes.filter((p) => p.us === null).map((p) => ({ x: x(p.t), y: top, t: p.t })),
    idle: idleMs === null ? null : { y: y(idleMs), label: "idle " + formatLulMs(idleMs), text: formatLulMs(idleMs) },
  };
}

const SVG = "http://www.w3.org/2000/svg";

function svg(tag, attrs = {}, text) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attrs))
    node.setAttribute(name, String(value));
  if (text !== undefined)
    node.textContent = text;
  return node;
}

// The chart of one direction as a <figure> with an SVG drawing and a caption.
export function probeChart(direction, probes, idleUs) {
  const m = probeChartModel(probes, idleUs);
  const { left, top, w, h } = m.plot;
  const drawing = svg("svg", { viewBox: "0 0 " + m.width + " " + m.height, width: m.width, height: m.height,
    role: "img", class: "probe-svg" });
  drawing.append(svg("title", {}, "Round trip of each probe during the " + directionName(direction)));
  for (const tick of m.yTicks) {
    drawing.append(svg("line", { x1: left, x2: left + w, y1: tick.y, y2: tick.y, class: "grid" }));
    drawing.append(svg("text", { x: left - 6, y: tick.y, "text-anchor": "end", "dominant-baseline": "middle" }, tick.label));
  }
  for (const tick of m.xTicks)
    drawing.append(svg("text", { x: tick.x, y: top + h + 18, "text-anchor": "middle" }, tick.label));
  drawing.append(svg("rect", { x: left, y: top, width: w, height: h, class: "frame" }));
  if (m.idle) {
    drawing.append(svg("line", { x1: left, x2: left + w, y1: m.idle.y, y2: m.idle.y, class: "idle" }));
    drawing.append(svg("text", { x: left + w - 4, y: m.idle.y - 4, "text-anchor": "end", class: "idle-label" }, m.idle.label));
  }
  if (m.points.length > 1)
    drawing.append(svg("polyline", { points: m.points.map((p) => p.x.toFixed(1) + "," + p.y.toFixed(1)).join(" "), class: "trace" }));
  for (const p of m.points)
    drawing.append(svg("circle", { cx: p.x.toFixed(1), cy: p.y.toFixed(1), r: 2.2, class: "probe" }));
  for (const p of m.timeouts)
    drawing.append(svg("path", { d: "M" + (p.x - 4).toFixed(1) + "," + (p.y + 6).toFixed(1) + " l4,-7 l4,7 z", class: "timeout" }));
  for (const p of m.failures)
    drawing.append(svg("path", { d: "M" + (p.x - 4).toFixed(1) + "," + (p.y - 4).toFixed(1) + " l8,8 m0,-8 l-8,8", class: "failed" }));
  const caption = ["Each dot is a TCP connect to the test server during the " + directionName(direction) +
    " (" + m.points.length + " answered), by the time since its transfer started"];
  if (m.idle)
    caption.push("dashed line: the idle median before the transfer, " + m.idle.text);
  if (m.timeouts.length)
    caption.push("\u25B2 " + m.timeouts.length + " timed out at 3 s");
  if (m.failures.length)
    caption.push("\u00D7 " + m.failures.length + " failed");
  const figure = document.createElement("figure");
  figure.className = "probe-chart";
  figure.dataset.direction = direction;
  figure.dataset.points = String(m.points.length);
  figure.dataset.failed = String(m.failures.length);
  figure.dataset.timeouts = String(m.timeouts.length);
  const heading = document.createElement("p");
  heading.className = "probe-heading";
  heading.textContent = "Probes during the " + directionName(direction);
  const title = document.createElement("figcaption");
  title.textContent = caption.join("; ") + ".";
  figure.append(heading, drawing, title);
  return figure;
}
