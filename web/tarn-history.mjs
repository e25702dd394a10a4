// Finished runs kept in this browser: the stored list, the entry a finished
// run leaves, and the panel that lists, compares and downloads them. The
// store and the entries need no DOM, so that node can test them directly.
import { HEADLINES, LUL_FIGURES, formatHeadline, testHeadlines, historyCsv, historyJson } from "./tarn-summary.mjs";
import { $, el, table, download } from "./tarn-dom.mjs";

export const HISTORY_KEY = "tarn.history";
export const HISTORY_MAX = 200;

// The figures with a column of their own in the list; the others share one.
export const HISTORY_COLUMNS = ["download_mbps", "upload_mbps", "latency_ms", "jitter_ms", "loss_pct", "mos", "hops"];

// The runs in a Storage (localStorage); what another version or a hand left
// there that is no run is passed over.
export function loadHistory(storage) {
  try {
    const list = JSON.parse(storage.getItem(HISTORY_KEY) || "[]");
    return Array.isArray(list) ? list.filter((e) => e && typeof e === "object" && Array.isArray(e.tests)) : [];
  } catch {
    return [];
  }
}

export function saveHistory(storage, list) {
  try {
    storage.setItem(HISTORY_KEY, JSON.stringify(list.slice(-HISTORY_MAX)));
  } catch {
    // A full or disabled store keeps the page working without history.
  }
}

// The entry of a finished series, or null when none of its tests ended.
export function historyEntry(job) {
  const finished = job.tests.filter((t) => !t.running && t.outcome);
  if (!finished.length)
    return null;
  return {
    id: "run-" + job.started.getTime().toString(36),
    time: job.started.toISOString(),
    server: job.server,
    outcome: finished.every((t) => t.outcome === "complete") && finished.length === job.plan.length ? "complete" : "partial",
    figures: job.figures || {},
    notes: job.notes || {},
    tests: finished.map((t) => {
      const reportId = t.reportIds.length ? Number(t.reportIds[t.reportIds.length - 1].get("repid")) : null;
      return { type: t.type, outcome: t.outcome, error: t.outcome === "complete" ? "" : t.detail,
        reportId: Number.isFinite(reportId) && reportId > 0 ? reportId : null, figures: testHeadlines(t).figures };
    }),
  };
}

export function testNames(entry) {
  return [...new Set(entry.tests.map((t) => t.type))].join(", ");
}

export function fileName(entries, suffix) {
  const stamp = entries.length === 1 ? entries[0].time.replace(/[:.]/g, "-") : "all";
  return "tarn-runs-" + stamp + "." + suffix;
}

// Two runs side by side, earlier first: [label, earlier, later] rows of text;
// a figure neither run has is left out.
export function comparisonRows(runs, timeText = (iso) => new Date(iso).toLocaleString()) {
  const ordered = runs.slice().sort((a, b) => a.time.localeCompare(b.time));
  const rows = [["Time", ...ordered.map((r) => timeText(r.time))], ["Server", ...ordered.map((r) => r.server)],
    ["Tests", ...ordered.map(testNames)]];
  for (const h of [...HEADLINES, ...LUL_FIGURES]) {
    if (ordered.every((r) => (r.figures || {})[h.key] === undefined))
      continue;
    rows.push([h.label, ...ordered.map((r) => {
      const value = formatHeadline(h.key, (r.figures || {})[h.key]) || "\u2013";
      const note = (r.notes || {})[h.key];
      return note ? value + " (" + note + ")" : value;
    })]);
  }
  return rows;
}

// ---------------------------------------------------------------- the panel

function downloadEntries(entries, format) {
  if (format === "json")
    download(fileName(entries, "json"), "application/json", historyJson(entries));
  else
    download(fileName(entries, "csv"), "text/csv", historyCsv(entries));
}

export class HistoryPanel {
  constructor(storage) {
    this.storage = storage;
    $("compare").addEventListener("click", () => this.compare());
    $("download-all-json").addEventListener("click", () => downloadEntries(this.load(), "json"));
    $("download-all-csv").addEventListener("click", () => downloadEntries(this.load(), "csv"));
    $("clear-history").addEventListener("click", () => {
      saveHistory(this.storage, []);
      $("comparison").hidden = true;
      this.show();
    });
  }

  load() {
    return loadHistory(this.storage);
  }

  keep(job) {
    const entry = historyEntry(job);
    if (!entry)
      return;
    const list = this.load();
    list.push(entry);
    saveHistory(this.storage, list);
    this.show();
  }

  show() {
    const list = this.load();
    const body = $("history").tBodies[0];
    const rows = list.slice().reverse().map((entry) => {
      const f = entry.figures || {};
      const pick = el("input", { type: "checkbox", className: "pick-run", value: entry.id, "aria-label": "compare this run" });
      pick.addEventListener("change", () => this.updateCompare());
      const json = el("button", { type: "button", className: "download-json" }, "JSON");
      json.addEventListener("click", () => downloadEntries([entry], "json"));
      const csv = el("button", { type: "button", className: "download-csv" }, "CSV");
      csv.addEventListener("click", () => downloadEntries([entry], "csv"));
      const cells = [pick, new Date(entry.time).toLocaleString(), entry.server, testNames(entry),
        ...HISTORY_COLUMNS.map((k) => formatHeadline(k, f[k]) || "\u2013"),
        HEADLINES.filter((h) => !HISTORY_COLUMNS.includes(h.key) && f[h.key] !== undefined)
          .map((h) => h.label + " " + formatHeadline(h.key, f[h.key])).join(", ") || "\u2013",
        el("span", {}, json, " ", csv)];
      return el("tr", { "data-id": entry.id }, ...cells.map((c) => el("td", {}, c)));
    });
    body.replaceChildren(...rows);
    $("history").hidden = list.length === 0;
    $("history-empty").hidden = list.length > 0;
    for (const id of ["download-all-json", "download-all-csv", "clear-history"])
      $(id).disabled = list.length === 0;
    this.updateCompare();
  }

  picked() {
    const ids = [...document.querySelectorAll(".pick-run:checked")].map((box) => box.value);
    return this.load().filter((e) => ids.includes(e.id));
  }

  updateCompare() {
    $("compare").disabled = this.picked().length !== 2;
  }

  compare() {
    const runs = this.picked();
    if (runs.length !== 2)
      return;
    $("comparison").replaceChildren(el("h3", {}, "Two runs side by side"),
      table("comparison", ["", "Earlier", "Later"], comparisonRows(runs)));
    $("comparison").hidden = false;
  }
}
