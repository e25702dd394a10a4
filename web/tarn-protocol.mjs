// Control messages between the test page and the agent, and the result texts
// the tests send. No DOM here, so that node can test it directly.

// "!!" + three digit groups + code + type + the two field starts (020 = right
// after the 20-character head, 000 = no field).
export function command(type, field1 = "", field2 = "", code = "000") {
  const pad3 = (n) => String(n).padStart(3, "0");
  const start1 = field1 ? 20 : 0;
  const start2 = field2 ? 20 + field1.length : 0;
  return "!!0101000" + pad3(code) + String(type).padStart(2, "0") + pad3(start1) + pad3(start2) + field1 + field2;
}

// A message from the agent: head fields, or null for a text sent without a head.
export function parseMessage(text) {
  if (typeof text !== "string" || text.length < 20 || !text.startsWith("%%") || !/^\d{18}$/.test(text.substring(2, 20)))
    return null;
  const start1 = Number(text.substring(14, 17));
  const start2 = Number(text.substring(17, 20));
  let field1 = "";
  let field2 = "";
  if (start1 > 0 && start1 <= text.length)
    field1 = start2 > start1 ? text.substring(start1, start2) : text.substring(start1);
  if (start2 > 0 && start2 <= text.length)
    field2 = text.substring(start2);
  return {
    head: text.substring(0, 20),
    code: text.substring(9, 12),
    type: text.substring(12, 14),
    field1,
    field2,
    payload: text.substring(20),
  };
}

// "a=1&b=2" (also with a leading "&") into an ordered list of [key, value].
// Values run to the next "&"; a value may itself hold "=".
export function keyValues(text) {
  const pairs = [];
  for (const piece of String(text).split("&")) {
    if (!piece)
      continue;
    const eq = piece.indexOf("=");
    pairs.push(eq < 0 ? [piece, ""] : [piece.substring(0, eq), piece.substring(eq + 1)]);
  }
  return pairs;
}

// The first value of each key, as the agent's own key lookup would see it.
export function keyMap(text) {
  const map = new Map();
  for (const [key, value] of keyValues(text)) {
    if (!map.has(key))
      map.set(key, value);
  }
  return map;
}

// Test specification from the form values: keys in order, empty values left out
// (the agent then uses its default). Values cannot carry "&" or ",", which the
// agent reads as separators, nor "=" in a key.
export function buildSpec(testType, entries) {
  const parts = ["testtype=" + testType];
  const bad = [];
  for (const [key, rawValue] of entries) {
    const value = String(rawValue).trim();
    if (!/^[A-Za-z0-9_]+$/.test(key) || /[&,]/.test(value)) {
      bad.push(key);
      continue;
    }
    if (value !== "")
      parts.push(key + "=" + value);
  }
  return { spec: parts.join("&"), bad };
}

// Route hop table: rows "i,responder,timedout,avg,max,min,loss,name,provider,place,dsf;".
export const HOP_COLUMNS = ["Hop", "Responder", "Timed out", "Average (ms)", "Maximum (ms)", "Minimum (ms)",
  "Loss (%)", "Name", "Provider", "Place", "DSF"];

export function parseHops(hopdata) {
  const rows = [];
  for (const row of String(hopdata || "").split(";")) {
    if (!row)
      continue;
    const cells = row.split(",");
    while (cells.length < 11)
      cells.push("");
    rows.push(cells);
  }
  return rows;
}

// Route result or progress detail: "bi=..&dir=..&address=..&pph=..&hopdata=...".
// The hop table is last and is taken whole.
export function parseRoute(text) {
  const at = text.indexOf("&hopdata=");
  const head = at < 0 ? text : text.substring(0, at);
  const map = keyMap(head);
  return {
    bidirectional: map.get("bi") || "",
    direction: map.get("dir") || "",
    address: map.get("address") || "",
    pingsPerHop: map.get("pph") || "",
    hops: at < 0 ? [] : parseHops(text.substring(at + "&hopdata=".length)),
  };
}

// Firewall result: "op=80:TCP;81:UDP&bp=...&popen=N&pblock=M".
export function parseFirewall(text) {
  const map = keyMap(text);
  const ports = [];
  for (const [key, state] of [["op", "open"], ["bp", "blocked"]]) {
    for (const item of (map.get(key) || "").split(";")) {
      if (!item)
        continue;
      const [port, protocol = ""] = item.split(":");
      ports.push({ port, protocol, state });
    }
  }
  return { ports, open: map.get("popen") || "", blocked: map.get("pblock") || "" };
}

// VoIP per-packet list: "-" lost, "?" no data, else a figure.
export function packetListSummary(list) {
  if (list === undefined)
    return null;
  if (list === "error")
    return { error: true };
  const items = list === "" ? [] : list.split(",");
  let lost = 0;
  let missing = 0;
  for (const item of items) {
    if (item === "-")
      lost++;
    else if (item === "?")
      missing++;
  }
  return { error: false, packets: items.length, lost, missing, received: items.length - lost - missing };
}

// Report ids: "&repid=N", or "repid=N&gid=G&ct=..&pxy=..", possibly "&tot=" or "&mssids=".
export function parseReportIds(text) {
  return keyMap(text);
}

// Stages the agent names in its keep-alive reply (second two digits).
export const KEEPALIVE_STAGES = {
  "00": "idle", "01": "version answered", "02": "update requested", "03": "agent too old",
  "04": "testing", "06": "sending report", "07": "test complete", "08": "test failed",
  "09": "test terminated", "10": "test server set", "11": "relaying", "12": "relaying",
  "13": "test thread started",
};

// Test types the agent names in its keep-alive reply (first two digits).
export const KEEPALIVE_TESTS = {
  "00": "", "01": "voip", "02": "speed", "03": "route", "07": "capacity", "12": "firewall",
  "16": "efficiency", "17": "dhcp",
};
