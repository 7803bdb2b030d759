// Drives the page of `lumo web` in headless Chromium (playwright-core, pinned,
// from the build tree) and speaks HTTP to the server directly for what a
// browser would never send. Run by scripts/test-web.sh, which starts the
// server and hands over:
//   WEB_URL       the address the server printed (with its token)
//   LUMO          the lumo program; ZET_HOME its scratch home
//   ME            the person's perch; AGENT_PID a live process for agents
//   CHROMIUM      the browser's full path
//   WINDOWS_SERVER  set when the server is the Windows build under wine
//   WEB_CLIENT    where playwright-core is installed
//   SCREENSHOT    where to save the picture of the page
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import http from "node:http";
import net from "node:net";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

const require = createRequire(process.env.WEB_CLIENT + "/");
const { chromium } = require("playwright-core");

const url = new URL(process.env.WEB_URL);
const token = url.searchParams.get("token");
const port = Number(url.port);
const lumo = process.env.LUMO;
const me = process.env.ME;
const agentPid = process.env.AGENT_PID;
let failures = 0;
let passed = 0;

function check(name, fn) {
  return Promise.resolve()
    .then(fn)
    .then(() => { passed += 1; console.log("ok   " + name); })
    .catch((error) => { failures += 1; console.log("FAIL " + name + ": " + (error && error.message)); });
}

function run(...args) {
  return execFileSync(lumo, args, { encoding: "utf8", env: process.env, stdio: ["ignore", "pipe", "pipe"] });
}

// One raw request; the answer's status, headers and body.
function request({ method = "GET", path = "/", host = `127.0.0.1:${port}`, headers = {}, body, address = "127.0.0.1" }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: address, port, method, path, headers: { Host: host, ...headers }, setHost: false }, (res) => {
      let data = "";
      res.setEncoding("utf8");
      res.on("data", (chunk) => (data += chunk));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on("error", reject);
    req.setTimeout(5000, () => req.destroy(new Error("no answer in 5 s")));
    if (body !== undefined) {
      if (!("Content-Length" in headers)) req.setHeader("Content-Length", Buffer.byteLength(body));
      req.write(body);
    }
    req.end();
  });
}

const cookie = `lumo_web_${port}=${token}`;
const json = { "Content-Type": "application/json", Cookie: cookie };

// A client that sends half a request and then nothing: the server gives up
// on it after its request time (10 s), answering 408. Looked at the end.
const slow = { began: Date.now(), answer: "", closedAfter: null };
const slowSocket = net.connect({ host: "127.0.0.1", port }, () => slowSocket.write("GET / HTTP/1.1\r\nHost: x\r\n"));
slowSocket.on("data", (d) => (slow.answer += d));
slowSocket.on("error", () => {});
const slowClosed = new Promise((resolve) => slowSocket.on("close", () => { slow.closedAfter = Date.now() - slow.began; resolve(); }));

// ---------------------------------------------------------------- the server alone

await check("a request without the token is refused", async () => {
  for (const path of ["/", "/app.js", "/api/view", "/api/events", `/api/perch?id=${me}`]) {
    const answer = await request({ path });
    assert.equal(answer.status, 403, path);
    assert.doesNotMatch(answer.body, /perches|"me"/, path);
  }
  assert.equal((await request({ path: "/?token=" + "0".repeat(64) })).status, 403, "a wrong token");
  assert.equal((await request({ path: "/api/view", headers: { Cookie: `lumo_web_${port}=${token.slice(1)}` } })).status, 403);
  assert.equal((await request({ method: "POST", path: "/api/send?token=" + token, headers: { "Content-Type": "application/json" }, body: "{}" })).status, 403,
    "the query's token opens no POST");
});

await check("the token in the query sets an HttpOnly, SameSite=Strict cookie and leaves the address", async () => {
  const answer = await request({ path: "/?token=" + token });
  assert.equal(answer.status, 303);
  assert.equal(answer.headers.location, "/");
  const set = answer.headers["set-cookie"][0];
  assert.match(set, new RegExp(`^lumo_web_${port}=${token};`));
  assert.match(set, /HttpOnly/);
  assert.match(set, /SameSite=Strict/);
});

await check("any Host but the served loopback address is refused, also with the token", async () => {
  for (const host of [`evil.example:${port}`, `127.0.0.1:${port + 1}`, "127.0.0.1", `127.0.0.2:${port}`, `attacker.localhost:${port}`]) {
    const answer = await request({ path: "/api/view", host, headers: { Cookie: cookie } });
    assert.equal(answer.status, 421, host);
  }
  for (const host of [`127.0.0.1:${port}`, `localhost:${port}`, `LOCALHOST:${port}`]) {
    assert.equal((await request({ path: "/api/view", host, headers: { Cookie: cookie } })).status, 200, host);
  }
  const v6 = await request({ path: "/api/view", address: "::1", host: `[::1]:${port}`, headers: { Cookie: cookie } });
  assert.equal(v6.status, 200, "::1");
});

await check("changes come only from the page: JSON, and no other Origin", async () => {
  const form = await request({ method: "POST", path: "/api/send", headers: { Cookie: cookie, "Content-Type": "text/plain" }, body: '{"to":["x"],"body":"y"}' });
  assert.equal(form.status, 415);
  const other = await request({ method: "POST", path: "/api/send", headers: { ...json, Origin: "http://evil.example" }, body: '{"to":["x"],"body":"y"}' });
  assert.equal(other.status, 403);
});

await check("hostile ids and bodies are refused or answered as escaped JSON text", async () => {
  const cases = [
    { path: "/api/perch?id=" + encodeURIComponent("a/../../etc"), status: 400 },
    { path: "/api/perch?id=" + encodeURIComponent("\u001b[31mred"), status: 400 },
    { path: "/api/perch?id=" + encodeURIComponent("<script>alert(1)</script>"), status: 400 },
    { path: "/api/perch?id=" + encodeURIComponent("<img src=x onerror=alert(1)>"), status: 404 },
    { path: "/api/perch?id=%zz", status: 400 },
  ];
  for (const c of cases) {
    const answer = await request({ path: c.path, headers: { Cookie: cookie } });
    assert.equal(answer.status, c.status, c.path);
    assert.match(answer.headers["content-type"], c.status === 400 && c.path.endsWith("%zz") ? /text\/plain/ : /application\/json/, c.path);
    assert.equal(answer.headers["x-content-type-options"], "nosniff");
    assert.doesNotMatch(answer.body, /\u001b/, "no raw escape character in " + c.path);
  }
  const bodies = [
    { body: "not json", status: 400 },
    { body: '["a list"]', status: 400 },
    { body: JSON.stringify({ to: [me], body: "" }), status: 200 },
    { body: JSON.stringify({ to: [me], body: "x", reply_to: "<script>" }), status: 400 },
    { body: JSON.stringify({ to: ["\u001b]0;title\u0007"], body: "x" }), status: 200, target: "\\x1b]0;title\\x07" },
    { body: JSON.stringify({ to: [me], body: "nul\u0000" }), status: 400 },
  ];
  for (const c of bodies) {
    const answer = await request({ method: "POST", path: "/api/send", headers: json, body: c.body });
    assert.equal(answer.status, c.status, c.body);
    assert.doesNotMatch(answer.body, /[\u0000-\u0008\u000b-\u001f]/, "no raw control character for " + c.body);
    if (c.target) assert.equal(JSON.parse(answer.body).sent[0].target, c.target);
  }
  const ack = await request({ method: "POST", path: "/api/ack", headers: json, body: JSON.stringify({ message_id: "zz" }) });
  assert.equal(ack.status, 400);
});

await check("requests beyond the bounds are refused", async () => {
  const big = await request({ method: "POST", path: "/api/send", headers: { ...json, "Content-Length": String(1 << 20) }, body: "" }).catch((e) => ({ status: e.message }));
  assert.equal(big.status, 413);
  const head = await request({ path: "/api/view", headers: { Cookie: cookie, "X-Pad": "a".repeat(9000) } });
  assert.equal(head.status, 431);
  const chunked = await request({ method: "POST", path: "/api/send", headers: { ...json, "Transfer-Encoding": "chunked" }, body: "0\r\n\r\n" });
  assert.equal(chunked.status, 501);
});

await check("a client that stalls holds only its own connection", async () => {
  const stalled = [];
  for (let i = 0; i < 4; i++) {
    const socket = net.connect({ host: "127.0.0.1", port });
    socket.on("error", () => {});
    socket.write(`GET /api/view HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`);  // and never the rest
    stalled.push(socket);
  }
  const began = Date.now();
  const answer = await request({ path: "/api/view", headers: { Cookie: cookie } });
  assert.equal(answer.status, 200);
  assert.ok(Date.now() - began < 1000, `answered after ${Date.now() - began} ms`);
  for (const socket of stalled) socket.destroy();
});

// ---------------------------------------------------------------- the page

// Whatever is not loopback goes to a closed port on this machine (Chromium
// never sends loopback addresses through a proxy).
const args = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--proxy-server=http://127.0.0.1:9"];
// Chromium's sandbox stays on, except as root, where Chromium will not start with it.
const browser = await chromium.launch({ executablePath: process.env.CHROMIUM, args,
                                        chromiumSandbox: process.getuid?.() !== 0 });
const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
const page = await context.newPage();
const pageErrors = [];
page.on("pageerror", (error) => pageErrors.push(error.message));
page.on("dialog", (dialog) => { pageErrors.push("a dialog opened: " + dialog.message()); dialog.dismiss(); });

async function timeUntil(action, selector) {
  const started = Date.now();
  await action();
  await page.waitForSelector(selector, { timeout: 5000 });
  return Date.now() - started;
}

await check("the page opens with the token and goes live", async () => {
  await page.goto(url.href);
  assert.equal(new URL(page.url()).search, "", "the token left the address bar");
  await page.waitForSelector("#live.on", { timeout: 5000 });
  assert.equal(await page.textContent("#me"), me);
  const cookies = await context.cookies();
  const ours = cookies.find((c) => c.name === `lumo_web_${port}`);
  assert.ok(ours && ours.httpOnly && ours.sameSite === "Strict", "the cookie is HttpOnly and SameSite=Strict");
  assert.equal(await page.evaluate(() => document.cookie), "", "the page's script cannot read the token");
});

await check("a perch appears when an agent joins", async () => {
  const ms = await timeUntil(() => run("join", "builder", "--pid", agentPid), '#perches tr[data-id="builder"]');
  console.log(`     builder appeared ${ms} ms after join started`);
  assert.ok(ms < 1000, `${ms} ms`);
});

let messageId = "";
await check("a message arrives live, in under a second", async () => {
  const ms = await timeUntil(() => run("send", "--from", "builder", me, "the build is green"),
    '#conversation li.message:has-text("the build is green")');
  console.log(`     the message showed ${ms} ms after send started`);
  assert.ok(ms < 1000, `${ms} ms`);
  messageId = await page.getAttribute('#conversation li.message:has-text("the build is green")', "data-message-id");
  assert.match(messageId, /^[0-9a-f]{32}$/);
  await page.waitForSelector('#recent li:has-text("the build is green")', { timeout: 2000 });
});

await check("a reply sent from the page is what the next lumo inbox receives", async () => {
  await page.click(`#conversation li[data-message-id="${messageId}"] button.reply`);
  assert.equal(await page.inputValue("#compose-to"), "builder");
  await page.fill("#compose-body", "thanks, merging now");
  await page.click("#compose-send");
  await page.waitForSelector('#send-result:has-text("builder: sent")', { timeout: 5000 });
  const inbox = JSON.parse(run("inbox", "builder", "--json"));
  const reply = inbox.find((m) => m.body === "thanks, merging now");
  assert.ok(reply, "builder's inbox holds the reply: " + JSON.stringify(inbox));
  assert.equal(reply.from, me);
  assert.equal(reply.reply_to, messageId);
  // The reply names what it answers.
  await page.waitForSelector('#conversation li.message:has-text("thanks, merging now") .re:has-text("re: the build is green")', { timeout: 2000 });
  // Answering acknowledged the message, as a reply from the command line does.
  await page.waitForSelector(`#conversation li[data-message-id="${messageId}"] .state.acknowledged`, { timeout: 2000 });
});

await check("acknowledging from the page shows at the sender", async () => {
  run("send", "--from", "builder", me, "please look at PR 7");
  const item = '#conversation li.message:has-text("please look at PR 7")';
  await page.waitForSelector(item, { timeout: 2000 });
  const id = await page.getAttribute(item, "data-message-id");
  await page.click(`${item} button.ack`);
  await page.waitForSelector(`${item} .state.acknowledged`, { timeout: 2000 });
  const status = JSON.parse(run("status", "--from", "builder", "--json", id));
  assert.equal(status[0].state, "acknowledged", JSON.stringify(status));
});

await check("sending to all from the page reaches every other perch", async () => {
  run("join", "reviewer", "--pid", agentPid);
  await page.waitForSelector('#perches tr[data-id="reviewer"]', { timeout: 2000 });
  await page.fill("#compose-to", "");
  await page.check("#compose-all");
  await page.fill("#compose-body", "standup in 5");
  await page.click("#compose-send");
  await page.waitForSelector('#send-result:has-text("reviewer")', { timeout: 5000 });
  await page.uncheck("#compose-all");
  for (const perch of ["builder", "reviewer"]) {
    const inbox = JSON.parse(run("inbox", perch, "--json"));
    assert.ok(inbox.some((m) => m.body === "standup in 5" && m.from === me), perch);
  }
});

await check("sending to a group from the page reaches its members", async () => {
  run("group", "add", "crew", "reviewer");
  await page.fill("#compose-to", "@crew");
  await page.fill("#compose-body", "crew only");
  await page.click("#compose-send");
  await page.waitForSelector('#send-result:has-text("reviewer: sent")', { timeout: 5000 });
  assert.ok(JSON.parse(run("inbox", "reviewer", "--json")).some((m) => m.body === "crew only" && m.from === me));
  assert.ok(!JSON.parse(run("inbox", "builder", "--json")).some((m) => m.body === "crew only"), "builder is no member");
  const unknown = await page.evaluate(async () => (await fetch("/api/send", { method: "POST",
    headers: { "Content-Type": "application/json" }, body: JSON.stringify({ to: ["@nobody"], body: "x" }) })).status);
  assert.equal(unknown, 400, "a group that is not there");
});

await check("a hostile body shows as text: no markup, no script, control characters escaped", async () => {
  run("send", "--from", "builder", me, "<script>window.__owned=2</script>\u001b[31mred\u202e<b>bold</b>\r\nline two &amp;");
  await page.waitForSelector('#conversation li.message:has-text("<script>")', { timeout: 2000 });
  const body = await page.textContent('#conversation li.message:has-text("<script>") .body');
  assert.equal(body, "<script>window.__owned=2</script>\\x1b[31mred\\u202e<b>bold</b>\\x0d\nline two &amp;");
  await page.waitForSelector('#recent li:has-text("<script>")', { timeout: 2000 });
  assert.equal(await page.evaluate(() => window.__owned), undefined, "no script of the home ran");
  assert.equal(await page.locator("#conversation b, #conversation script, #recent b, #recent script").count(), 0);
});

if (process.env.WINDOWS_SERVER) {
  console.log("skip a hostile perch id: Windows cannot name a directory with < or >, so its server never lists one");
} else {
  await check("a hostile perch id shows as text in the table and its conversation", async () => {
    // Earlier builds let < > " through in ids: such a perch may be in a home,
    // made by hand here as the id rule no longer lets anyone take it.
    const hostile = "<img src=x onerror=window.__owned=1>";
    const dir = path.join(process.env.ZET_HOME, "lumery", hostile);
    fs.mkdirSync(dir);
    fs.writeFileSync(path.join(dir, "info.json"), JSON.stringify({ lumo_id: hostile, started: "2027-01-01T00:00:00Z",
      mode: "cli", pid: Number(agentPid), session_id: "", state: "listener" }));
    fs.writeFileSync(path.join(dir, "ready"), "");
    await page.waitForSelector(`#perches tr[data-id="${hostile}"]`, { timeout: 2000 });
    await page.click(`#perches tr[data-id="${hostile}"]`);
    await page.waitForSelector('#conversation-of:has-text("<img")', { timeout: 2000 });
    assert.equal(await page.textContent("#conversation-of"), hostile);
    assert.equal(await page.evaluate(() => window.__owned), undefined, "no script of the home ran");
    assert.equal(await page.locator("#perches img, #conversation-of img, #traffic img").count(), 0);
    await page.click(`#perches tr[data-id="${me}"]`);
  });
}

await check("the pictures draw the last hour", async () => {
  // The traffic is read again at most every few seconds.
  await page.waitForFunction(() => [...document.querySelectorAll("#traffic text")].some((t) => t.textContent === "builder") &&
    [...document.querySelectorAll("#traffic rect.bar")].some((r) => Number(r.getAttribute("height")) > 0), null, { timeout: 8000 });
  const waits = await page.locator("#waits text").allTextContents();
  assert.equal(waits.length, 14, waits.join(","));
  assert.ok(Number(waits[0]) > 0, "mail read at once counts in the first bar: " + waits.join(","));
});

await check("the page ran without an error or a dialog", async () => {
  assert.deepEqual(pageErrors, []);
});

await check("a client that never finishes its request is let go after 10 s", async () => {
  await Promise.race([slowClosed, new Promise((resolve) => setTimeout(resolve, 15000 - (Date.now() - slow.began)))]);
  assert.ok(slow.closedAfter !== null, "still open after 15 s");
  assert.ok(slow.closedAfter >= 9000, `closed after ${slow.closedAfter} ms`);
  assert.match(slow.answer, /^HTTP\/1\.1 408 /);
});

if (process.env.SCREENSHOT) {
  await page.click(`#perches tr[data-id="${me}"]`);
  await page.waitForTimeout(300);
  await page.screenshot({ path: process.env.SCREENSHOT, fullPage: true });
  console.log("screenshot: " + process.env.SCREENSHOT);
}
await browser.close();
console.log(`${passed} passed, ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
