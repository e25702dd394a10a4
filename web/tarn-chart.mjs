// Live chart of the current bandwidth (kbit/s) against the seconds since the
// test started, one line per direction, drawn on a canvas. Readings are
// marked with a dot; between them the line is carried on at the last reading.

import { formatRate } from "./tarn-summary.mjs";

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

function niceCeiling(value) {
  const power = Math.pow(10, Math.floor(Math.log10(value)));
  for (const m of [1, 2, 2.5, 5, 10]) {
    if (value <= m * power)
      return m * power;
  }
  return 10 * power;
}
