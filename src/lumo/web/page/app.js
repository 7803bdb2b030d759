// The page of `lumo web`. Everything the server sends is put into the
// document as text (textContent, attributes set one by one), never parsed as
// HTML; the server has already escaped control characters as the terminal
// does. The view arrives pushed over server-sent events: the page asks again
// only when a push or the person says so.
"use strict";

const state = { view: null, selected: null, replyTo: null, receivedAt: 0 };

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) node.setAttribute(name, value);
  for (const child of children) node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  return node;
}

function svg(tag, attrs, text) {
  const node = document.createElementNS("http://www.w3.org/2000/svg", tag);
  for (const [name, value] of Object.entries(attrs || {})) node.setAttribute(name, String(value));
  if (text !== undefined) node.textContent = text;
  return node;
}

// "5s", "3m", "2h", "4d" as top writes ages; "-" for no moment.
function age(at) {
  if (!at) return "-";
  const seconds = Math.max(0, Math.floor(Date.now() / 1000 - at));
  if (seconds < 60) return seconds + "s";
  if (seconds < 3600) return Math.floor(seconds / 60) + "m";
  if (seconds < 86400) return Math.floor(seconds / 3600) + "h";
  return Math.floor(seconds / 86400) + "d";
}

function clock(ms) {
  const d = new Date(ms);
  return d.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

function renderPerches(view) {
  const body = document.querySelector("#perches tbody");
  const rows = [];
  let running = 0, pending = 0;
  for (const p of view.perches) {
    if (p.agent === "running") running += 1;
    pending += p.pending;
    const tr = el("tr", { "data-id": p.id },
      el("td", { class: "id" }, p.id), el("td", {}, p.state),
      el("td", { class: p.agent === "running" ? "running" : "" }, p.agent),
      el("td", { class: "n" }, p.pending),
      el("td", { class: "n", "data-at": p.oldest_pending_at }, p.pending > 0 ? age(p.oldest_pending_at) : "-"),
      el("td", { class: "n", "data-at": p.last_in_at }, age(p.last_in_at)),
      el("td", { class: "n", "data-at": p.last_out_at }, age(p.last_out_at)));
    if (p.id === state.selected) tr.classList.add("selected");
    tr.addEventListener("click", () => select(p.id));
    rows.push(tr);
  }
  body.replaceChildren(...rows);
  document.getElementById("summary").textContent =
    view.perches.length + " perches, " + running + " running, " + pending + " pending";
}

function renderRecent(view) {
  const items = view.recent.map((m) =>
    el("li", {}, el("span", { class: "dim age", "data-at": m.at }, age(m.at)), " ", m.from + " \u2192 " + m.to + "  ",
      el("span", { class: "state " + m.state }, m.state), "  " + m.text));
  if (items.length === 0) items.push(el("li", { class: "dim" }, "no messages"));
  document.getElementById("recent").replaceChildren(...items);
}

function renderConversation(id, messages) {
  document.getElementById("conversation-of").textContent = id;
  const me = state.view ? state.view.me : "";
  const list = document.getElementById("conversation");
  const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
  // A reply names the first line of the message it answers, when that is in the conversation.
  const firstLines = new Map(messages.map((m) => [m.message_id, m.body.split("\n")[0]]));
  const items = messages.map((m) => {
    const head = el("div", { class: "head" }, el("span", {}, clock(m.at_ms)), el("span", {}, m.from + " \u2192 " + m.to),
      el("span", { class: "state " + m.state }, m.state));
    if (m.reply_to && firstLines.has(m.reply_to)) head.append(el("span", { class: "re" }, "re: " + firstLines.get(m.reply_to).slice(0, 80)));
    if (m.to === me && m.message_id) {
      const reply = el("button", { type: "button", class: "reply" }, "reply");
      reply.addEventListener("click", () => startReply(m));
      head.append(reply);
      if (m.state !== "acknowledged") {
        const ack = el("button", { type: "button", class: "ack" }, "acknowledge");
        ack.addEventListener("click", () => acknowledge(m.message_id));
        head.append(ack);
      }
    }
    const li = el("li", { class: "message" + (m.from === me ? " mine" : ""), "data-message-id": m.message_id }, head,
      el("div", { class: "body" }, m.body));
    return li;
  });
  if (items.length === 0) items.push(el("li", { class: "dim" }, "no messages to or from it"));
  list.replaceChildren(...items);
  if (atEnd) list.scrollTop = list.scrollHeight;
}

// Bars drawn as SVG elements made one by one; labels are text nodes.
function renderTraffic(view) {
  const t = view.traffic;
  const chart = document.getElementById("traffic");
  const rowHeight = 18, labelWidth = 110, barWidth = 14, gap = 2;
  const bars = t.perches.length ? t.perches[0].bars.length : 12;
  let most = 1;
  for (const p of t.perches) for (const n of p.bars) most = Math.max(most, n);
  const width = labelWidth + bars * (barWidth + gap) + 40;
  const height = Math.max(1, t.perches.length) * rowHeight + 16;
  chart.setAttribute("width", width);
  chart.setAttribute("height", height);
  chart.setAttribute("viewBox", "0 0 " + width + " " + height);
  const nodes = [];
  t.perches.forEach((p, row) => {
    const y = row * rowHeight;
    nodes.push(svg("text", { x: 0, y: y + 13 }, p.id.length > 16 ? p.id.slice(0, 15) + "\u2026" : p.id));
    let total = 0;
    p.bars.forEach((n, i) => {
      total += n;
      const h = n === 0 ? 0 : Math.max(2, Math.round((n / most) * (rowHeight - 4)));
      const bar = svg("rect", { class: "bar", x: labelWidth + i * (barWidth + gap), y: y + rowHeight - 2 - h, width: barWidth, height: h });
      bar.append(svg("title", {}, n + " in " + (bars - i) * 5 + "\u2013" + (bars - i - 1) * 5 + " min ago"));
      nodes.push(bar);
    });
    nodes.push(svg("text", { x: labelWidth + bars * (barWidth + gap) + 4, y: y + 13 }, String(total)));
  });
  if (t.perches.length === 0) nodes.push(svg("text", { x: 0, y: 13 }, "no perches"));
  nodes.push(svg("text", { x: labelWidth, y: height - 2, class: "dim" }, "60 min ago"));
  nodes.push(svg("text", { x: labelWidth + bars * (barWidth + gap) - 24, y: height - 2 }, "now"));
  chart.replaceChildren(...nodes);

  const waits = document.getElementById("waits");
  const labels = ["<1s", "<10s", "<1m", "<10m", "<1h", "\u22651h", "unread"];
  const counts = t.waits.concat([t.waiting]);
  const top = Math.max(1, ...counts);
  const w = labels.length * 44 + 10, h = 120;
  waits.setAttribute("width", w);
  waits.setAttribute("height", h);
  waits.setAttribute("viewBox", "0 0 " + w + " " + h);
  const wn = [svg("line", { class: "axis", x1: 0, y1: h - 18, x2: w, y2: h - 18 })];
  counts.forEach((n, i) => {
    const bh = n === 0 ? 0 : Math.max(2, Math.round((n / top) * (h - 40)));
    const x = 6 + i * 44;
    wn.push(svg("rect", { class: "bar" + (i === counts.length - 1 ? " waiting" : ""), x: x, y: h - 18 - bh, width: 32, height: bh }));
    wn.push(svg("text", { x: x, y: h - 22 - bh }, String(n)));
    wn.push(svg("text", { x: x, y: h - 4 }, labels[i]));
  });
  waits.replaceChildren(...wn);
}

function render(view) {
  state.view = view;
  state.receivedAt = Date.now();
  document.getElementById("me").textContent = view.me;
  if (state.selected === null) state.selected = view.me;
  renderPerches(view);
  renderRecent(view);
  renderTraffic(view);
  if (state.selected === view.me) renderConversation(view.me, view.mine);
  else loadConversation(state.selected);
}

async function loadConversation(id) {
  const answer = await fetch("/api/perch?id=" + encodeURIComponent(id), { credentials: "same-origin" });
  const data = await answer.json().catch(() => ({ error: "the answer is not JSON" }));
  if (id !== state.selected) return;
  if (!answer.ok) {
    renderConversation(id, []);
    document.getElementById("send-result").textContent = data.error || "cannot read " + id;
    return;
  }
  renderConversation(data.id, data.messages);
}

function select(id) {
  state.selected = id;
  for (const tr of document.querySelectorAll("#perches tbody tr")) tr.classList.toggle("selected", tr.dataset.id === id);
  if (state.view && id === state.view.me) renderConversation(id, state.view.mine);
  else loadConversation(id);
  if (state.view && id !== state.view.me && !state.replyTo) document.getElementById("compose-to").value = id;
}

function startReply(message) {
  state.replyTo = message.message_id;
  document.getElementById("compose-to").value = message.from;
  document.getElementById("reply-to-text").textContent = message.from + ": " + message.body.split("\n")[0].slice(0, 60);
  document.getElementById("reply-line").classList.remove("hidden");
  document.getElementById("compose-body").focus();
}

function endReply() {
  state.replyTo = null;
  document.getElementById("reply-line").classList.add("hidden");
}

async function post(path, body) {
  const answer = await fetch(path, {
    method: "POST", credentials: "same-origin",
    headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
  });
  const data = await answer.json().catch(() => ({ error: "the answer is not JSON" }));
  return { ok: answer.ok, data };
}

async function acknowledge(id) {
  const { ok, data } = await post("/api/ack", { message_id: id });
  document.getElementById("send-result").textContent = ok ? "acknowledged" : data.error;
}

async function send(event) {
  event.preventDefault();
  const to = document.getElementById("compose-to").value.split(/\s+/).filter((w) => w.length > 0);
  const all = document.getElementById("compose-all").checked;
  const body = document.getElementById("compose-body").value;
  const request = { to, all, body };
  if (state.replyTo) request.reply_to = state.replyTo;
  const result = document.getElementById("send-result");
  result.textContent = "sending…";
  const { ok, data } = await post("/api/send", request);
  if (!ok) {
    result.textContent = data.error;
    return;
  }
  result.textContent = data.sent.map((s) => s.target + ": " + s.status + (s.error ? " (" + s.error + ")" : "")).join(", ") || "no perch to send to";
  document.getElementById("compose-body").value = "";
  endReply();
}

function listen() {
  const live = document.getElementById("live");
  const events = new EventSource("/api/events");
  events.addEventListener("open", () => { live.textContent = "live"; live.className = "live on"; });
  events.addEventListener("error", () => { live.textContent = "reconnecting…"; live.className = "live off"; });
  events.addEventListener("view", (event) => render(JSON.parse(event.data)));
}

// The ages move with the clock; the texts stay as the server sent them.
function tick() {
  for (const cell of document.querySelectorAll("#perches td[data-at], #recent .age[data-at]")) {
    const at = Number(cell.dataset.at);
    if (at > 0) cell.textContent = age(at);
  }
}

document.addEventListener("DOMContentLoaded", () => {
  document.getElementById("compose").addEventListener("submit", send);
  document.getElementById("reply-cancel").addEventListener("click", endReply);
  listen();
  setInterval(tick, 1000);
});
