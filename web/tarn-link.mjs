// The page's link to the agent: one WebSocket, the greeting that names this
// test server, and the agent's answers about itself (version, update,
// confirmation). Every other message goes on to `message`. No DOM here.
import { command, parseMessage } from "./tarn-protocol.mjs";

// handlers: connecting(), unreachable(error), opened(), silent(), closed(wasOpen),
// sent(text), received(text), version(text), versionCheck(state, text),
// updateOffered(shown), confirm(state, text), message(text, parsed).
export class AgentLink {
  constructor(url, { versionMin, versionMax, server }, handlers, WebSocketImpl = globalThis.WebSocket) {
    this.url = url;
    this.versionMin = versionMin;
    this.versionMax = versionMax;
    this.server = server;
    this.handlers = handlers;
    this.WebSocketImpl = WebSocketImpl;
    this.socket = null;
    this.opened = false;
    this.confirmed = false;
  }

  connect() {
    this.confirmed = false;
    this.opened = false;
    this.handlers.connecting();
    let socket;
    try {
      socket = new this.WebSocketImpl(this.url);
    } catch (e) {
      this.handlers.unreachable(e);
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      this.opened = true;
      this.handlers.opened();
      this.send(command("09", this.versionMin, this.versionMax, "249"));
      this.send(command("10", this.server, "/vantor/index.html?dh=" + this.server));
    };
    socket.onmessage = (event) => this.receive(String(event.data));
    socket.onerror = () => {
      if (!this.opened)
        this.handlers.silent();
    };
    socket.onclose = () => {
      this.confirmed = false;
      this.handlers.closed(this.opened);
    };
  }

  send(text) {
    if (!this.socket || this.socket.readyState !== this.WebSocketImpl.OPEN)
      return false;
    this.socket.send(text);
    this.handlers.sent(text);
    return true;
  }

  // Asks the agent for an update to the version it offered.
  requestUpdate() {
    return this.send(command("09", "", "", "250"));
  }

  receive(text) {
    this.handlers.received(text);
    const m = parseMessage(text);
    if (m && this.answerAboutAgent(m))
      return;
    this.handlers.message(text, m);
  }

  // True for the messages about the agent and this page's session.
  answerAboutAgent(m) {
    const h = this.handlers;
    switch (m.code + "/" + m.type) {
    case "249/01":
      h.version(m.field1);
      return true;
    case "251/01":
      h.versionCheck("ok", "accepted by this test server");
      return true;
    case "250/01":
      h.versionCheck("warn", m.field1 || "an update is available");
      h.updateOffered(true);
      return true;
    case "252/01":
      h.updateOffered(false);
      h.versionCheck("warn", "update requested; the agent downloads it");
      return true;
    case "551/01":
      h.versionCheck("fail", m.field1 + (m.field2 ? " " + m.field2 : ""));
      return true;
    case "200/01":
    case "201/01":
      if (m.field1.startsWith("v=")) {
        this.confirmed = true;
        h.confirm("ok", "confirmed" + (m.code === "201" ? " (-)" : ""));
      }
      return true;
    case "504/01":
    case "505/01":
    case "510/01":
      // Once confirmed, these refusals concern the running test.
      if (this.confirmed)
        return false;
      h.confirm("fail", "not confirmed: " + m.field1);
      return true;
    case "200/21":
      return true;  // relayed file data; the page asks for none
    default:
      return false;
    }
  }
}
