// The cockpit in a real browser: Debian's chromium, headless, driven by
// playwright-core (no browser of its own), against a plr bridge with its own
// token on a temporary home whose modules are the fixture module.
//
//   node cockpit.test.mjs <plr> <fixture module> <source dir>
//
// Exits 0 when every step passed, 1 on the first failure, 77 (skipped) when
// the browser or the driver is not installed. With PLR_COCKPIT_SCREENSHOTS set
// to a folder, the screenshots go there (docs/ for the documentation);
// otherwise into the temporary home.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { performance } from "node:perf_hooks";

const [plr, fixture, source] = process.argv.slice(2);
if (!plr || !fixture || !source) {
  console.error("usage: node cockpit.test.mjs <plr> <fixture module> <source dir>");
  process.exit(2);
}
const chromiumPath = process.env.PLR_CHROMIUM || "/usr/bin/chromium";
if (!fs.existsSync(chromiumPath)) {
  console.log(`SKIPPED: ${chromiumPath} is not installed (bash scripts/setup.sh browser installs Debian's chromium)`);
  process.exit(77);
}
let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch {
  console.log("SKIPPED: playwright-core is not installed (bash tests/browser/setup.sh installs it from the lock file)");
  process.exit(77);
}

// The approval routes (/api/approvals, /api/approve, /api/deny) are driven
// from the page once the bridge has them.
const APPROVAL_ROUTES = true;
const root = fs.mkdtempSync(path.join(os.tmpdir(), "plr-cockpit-"));
const shots = process.env.PLR_COCKPIT_SCREENSHOTS || path.join(root, "shots");
fs.mkdirSync(shots, { recursive: true });
const dirs = Object.fromEntries(["profile", "home", "host", "work", "mods"].map((d) => [d, path.join(root, d)]));
for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true });
fs.cpSync(path.join(source, "configs"), path.join(dirs.work, "configs"), { recursive: true });

// wiki answers at once, keybox is held for a person, board runs in the
// background.
for (const name of ["wiki", "keybox", "board"]) fs.symlinkSync(fixture, path.join(dirs.mods, `solvane-mcp-${name}`));
const registry = {
  installed: {
    wiki: { binary_path: path.join(dirs.mods, "solvane-mcp-wiki"), description: "The team wiki.", category: "knowledge" },
    keybox: { binary_path: path.join(dirs.mods, "solvane-mcp-keybox"), description: "Secrets, handed out after approval.", category: "security" },
    board: { binary_path: path.join(dirs.mods, "solvane-mcp-board"), description: "A board that runs in the background.", category: "ops",
      env: { PLR_FIXTURE_MODE: "background" } },
  },
};
fs.writeFileSync(path.join(root, "registry.json"), JSON.stringify(registry));
const env = {
  PATH: "/usr/bin:/bin",
  HOME: dirs.profile,
  SOLVANE_OS_V3_HOME: dirs.home,
  SOLVANE_OS_HOST_HOME: dirs.host,
  SOLVANE_OS_MODULE_REGISTRY: path.join(root, "registry.json"),
  NO_COLOR: "1",
};

const cleanups = [];
const guard = setTimeout(() => fail(new Error("the browser test took longer than 240 s")), 240_000);

async function finish(code) {
  clearTimeout(guard);
  for (const f of cleanups.reverse()) {
    try { await f(); } catch { /* best effort */ }
  }
  if (!process.env.PLR_COCKPIT_KEEP) fs.rmSync(root, { recursive: true, force: true });
  process.exit(code);
}

function fail(e) {
  console.error(`FAILED: ${e && e.stack ? e.stack : e}`);
  finish(1);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function runPlr(args) {
  return execFileSync(plr, args, { env, cwd: dirs.work, encoding: "utf8" });
}

async function eventually(what, probe, ms = 10_000) {
  const end = Date.now() + ms;
  for (;;) {
    const got = await probe();
    if (got) return got;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

let step = "start";
let pageForFailure = null;
const pageLog = [];
function note(text) {
  step = text;
  console.log(`- ${text}`);
}

try {
  // ---- the bridge ----
  // Started without a token, it makes its own. A page on another port of
  // this machine is another site unless listed.
  const port = await freePort();
  const pagePort = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const bridgeEnv = { ...env, SOLVANE_OS_V3_BRIDGE_ALLOWED_ORIGINS: `http://localhost:${pagePort}` };
  const bridge = spawn(plr, ["bridge", "serve", `--listen=127.0.0.1:${port}`], { env: bridgeEnv, cwd: dirs.work });
  let bridgeOut = "";
  let bridgeErr = "";
  bridge.stdout.on("data", (d) => { bridgeOut += d; });
  bridge.stderr.on("data", (d) => { bridgeErr += d; });
  cleanups.push(() => new Promise((resolve) => {
    if (bridge.exitCode !== null) return resolve();
    bridge.on("exit", resolve);
    bridge.kill("SIGTERM");
  }));
  await eventually("the bridge to answer", async () => {
    try { return (await fetch(`${base}/api/ping`)).status === 401; } catch { return false; }
  });
  note("bridge serve made its token and prints where it is; plr bridge token prints it");
  const tokenFile = path.join(dirs.home, "bridge_token");
  assert.equal(fs.statSync(tokenFile).mode & 0o777, 0o600);
  const TOKEN = runPlr(["bridge", "token"]).trim();
  assert.match(TOKEN, /^[0-9a-f]{64}$/);
  assert.equal(fs.readFileSync(tokenFile, "utf8"), `${TOKEN}\n`);
  // Its output is a pipe here, not a person's terminal: no token in it.
  assert.equal(bridgeOut,
    `bridge listening on http://127.0.0.1:${port}\nbridge auth enabled (x-bridge-token)\n` +
    `bridge token in ${tokenFile} (plr bridge token prints it)\nbridge cockpit on ${base}/cockpit/\n`);

  // ---- the browser ----
  // launch() gives chromium a new, empty profile folder of its own
  // (--user-data-dir) and removes it afterwards.
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync",
      // A name that is not this machine's, for the foreign page.
      "--host-resolver-rules=MAP foreign.test 127.0.0.1"],
  });
  cleanups.push(() => browser.close());

  // ---- first load: size, requests and time against /api/ping ----
  note("first load of the cockpit against /api/ping");
  {
    const loads = { cockpit: [], ping: [] };
    let assetRequests = 0;
    let assetBytes = 0;
    for (let i = 0; i < 15; i++) {
      for (const [what, url] of [["cockpit", `${base}/cockpit/`], ["ping", `${base}/api/ping`]]) {
        const ctx = await browser.newContext({ extraHTTPHeaders: { "x-bridge-token": TOKEN } });
        const page = await ctx.newPage();
        const sizes = [];
        if (i === 0 && what === "cockpit") {
          page.on("response", async (res) => {
            if (new URL(res.url()).pathname.startsWith("/cockpit/")) sizes.push(res.body().then((b) => b.length));
          });
        }
        const t0 = performance.now();
        const res = await page.goto(url, { waitUntil: "load" });
        loads[what].push(performance.now() - t0);
        assert.equal(res.status(), 200, `${url} answered ${res.status()}`);
        if (sizes.length) {
          const all = await Promise.all(sizes);
          assetRequests = all.length;
          assetBytes = all.reduce((a, b) => a + b, 0);
        }
        await ctx.close();
      }
    }
    const c = median(loads.cockpit);
    const p = median(loads.ping);
    console.log(`cockpit first load: ${assetRequests} requests, ${assetBytes} bytes uncompressed; ` +
      `load ${c.toFixed(1)} ms = ${(c / p).toFixed(2)}x loading /api/ping (${p.toFixed(1)} ms), medians of 15`);
    assert.ok(assetRequests >= 1 && assetRequests <= 4, `${assetRequests} requests`);
    assert.ok(assetBytes < 200 * 1024, `${assetBytes} bytes`);
  }

  // ---- a person's session ----
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await ctx.newPage();
  const consoleErrors = [];
  pageForFailure = page;
  page.on("console", (m) => {
    pageLog.push(`${m.type()}: ${m.text()}`);
    // Refused requests are logged by the browser itself; the page shows them.
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) consoleErrors.push(m.text());
  });
  page.on("pageerror", (e) => {
    pageLog.push(`exception: ${e}`);
    consoleErrors.push(String(e));
  });
  page.on("response", (r) => { if (r.status() >= 400) pageLog.push(`answer: ${r.status()} ${r.request().method()} ${r.url()}`); });
  const sockets = [];
  page.on("websocket", (ws) => sockets.push(ws.url()));
  const shot = (name) => page.screenshot({ path: path.join(shots, `cockpit-${name}.png`) });

  note("the page loads without a token and asks for it once");
  await page.goto(`${base}/cockpit`);
  assert.equal(page.url(), `${base}/cockpit/#/runs`);
  const dialog = page.locator("#token-dialog");
  await dialog.waitFor({ state: "visible" });
  await page.locator("#token-input").fill("wrong-token");
  await page.keyboard.press("Enter");
  await eventually("the refusal of a wrong token", async () =>
    (await page.locator("#token-why").textContent()) === "The bridge refused that token. Enter it again." && dialog.isVisible());
  await page.locator("#token-input").fill(TOKEN);
  await page.locator("#token-dialog button[type=submit]").click();
  await dialog.waitFor({ state: "hidden" });
  assert.equal(await page.evaluate(() => sessionStorage.getItem("plr.bridge.token")), TOKEN);

  note("the address with the token in its fragment logs a new tab in, and the fragment is gone at once");
  {
    const fresh = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    const tab = await fresh.newPage();
    const sent = [];
    tab.on("request", (r) => sent.push(r.url()));
    await tab.goto(`${base}/cockpit/#token=${TOKEN}`);
    await tab.locator("tbody tr, .empty").first().waitFor();
    assert.equal(await tab.locator("#token-dialog").isVisible(), false);
    assert.equal(await tab.locator("#conn-text").textContent(), "bridge connected");
    assert.equal(tab.url(), `${base}/cockpit/#/runs`);
    assert.equal(await tab.evaluate(() => sessionStorage.getItem("plr.bridge.token")), TOKEN);
    // No request carried it in its address, and going back does not bring
    // it back: the entry was replaced, not added to.
    assert.ok(sent.every((u) => !u.includes(TOKEN)), sent.join(" "));
    assert.equal(await tab.locator("#forget-token").isVisible(), true);
    await tab.goBack();
    assert.ok(!tab.url().includes(TOKEN), tab.url());
    await fresh.close();
  }

  note("create a run from the text box and see its events arrive live");
  await page.locator("#task").fill("check the cockpit end to end");
  await page.locator("button", { hasText: "Create run" }).click();
  await page.waitForURL(/#\/runs\/run_/);
  const runId = decodeURIComponent(page.url().split("#/runs/")[1]);
  const timeline = page.locator("ol.timeline > li .type");
  await eventually("the first events", async () => (await timeline.count()) >= 3);
  assert.deepEqual(await timeline.allTextContents(), ["run.created", "agent.selected", "step.started"]);
  await eventually("the stream to be live", async () => (await page.locator(".live").textContent()) === "● live");
  runPlr(["worker", "once", runId]);
  await eventually("the worker's events on the open page", async () => (await timeline.allTextContents()).includes("run.completed"));
  assert.deepEqual(await timeline.allTextContents(), ["run.created", "agent.selected", "step.started", "agent.thinking", "tool.call",
    "tool.result", "tool.result", "step.completed", "run.completed"]);
  await eventually("the end of the stream", async () => (await page.locator(".live").textContent()) === "run finished");
  await page.locator("ol.timeline > li").first().locator("summary").click();
  assert.match(await page.locator("ol.timeline > li").first().locator("pre").textContent(), /"source": "bridge"/);
  await shot("run");

  note("the token stays out of the address bar; the stream carries it as its query parameter");
  assert.ok(!page.url().includes(TOKEN));
  assert.ok(sockets.length >= 1);
  assert.ok(sockets.every((u) => u.includes(`bridge_token=${TOKEN}`) && u.startsWith(`ws://127.0.0.1:${port}/api/ws/events/`)), sockets.join(" "));

  note("the run list, newest first, with task, last event, count and time");
  await page.locator("nav a", { hasText: "Runs" }).click();
  const firstRow = page.locator("tbody tr").first();
  await eventually("the run in the list", async () => (await firstRow.locator("td").first().textContent()) === runId);
  assert.deepEqual((await firstRow.locator("td").allTextContents()).slice(1, 4), ["check the cockpit end to end", "run.completed", "9"]);

  note("keyboard: a run from the text box with Ctrl+Enter");
  await page.locator("#task").focus();
  await page.keyboard.type("typed with the keyboard");
  await page.keyboard.press("Control+Enter");
  await page.waitForURL((u) => u.hash.startsWith("#/runs/run_") && !u.hash.includes(runId));
  await page.locator("nav a", { hasText: "Runs" }).click();
  await eventually("the second run on top", async () =>
    (await page.locator("tbody tr").first().locator("td").nth(1).textContent()) === "typed with the keyboard");
  await shot("runs");

  note("modules: start and stop a background module");
  await page.locator("nav a", { hasText: "Modules" }).click();
  const boardRow = page.locator("tr[data-module=board]");
  await boardRow.waitFor();
  assert.deepEqual(await page.locator("tbody tr td:first-child strong").allTextContents(), ["board", "keybox", "wiki"]);
  await eventually("board's state", async () => (await boardRow.locator(".tag").textContent()) === "stopped");
  await boardRow.locator("button", { hasText: "Start" }).click();
  const started = await eventually("the start message", async () => {
    const t = await page.locator("[role=status] .msg > span").first().textContent().catch(() => "");
    return /^board started \(pid (\d+)\)\.$/.exec(t || "");
  });
  const boardPid = Number(started[1]);
  process.kill(boardPid, 0);
  await eventually("board running", async () => (await boardRow.locator(".tag").textContent()) === `running · pid ${boardPid}`);
  await shot("modules");
  await boardRow.locator("button", { hasText: "Stop" }).click();
  await eventually("board stopped", async () => (await boardRow.locator(".tag").textContent()) === "stopped");
  assert.equal(await page.locator("[role=status] .msg > span").first().textContent(), `board stopped (pid ${boardPid}).`);
  await eventually("the board process to end", async () => { try { process.kill(boardPid, 0); return false; } catch { return true; } });
  await page.locator("tr[data-module=wiki] button", { hasText: "Open" }).click();
  await eventually("why wiki has nothing to open", async () =>
    (await page.locator("[role=status] .msg > span").first().textContent()) ===
      "No HTML5 UI registered; use MCP tools/call for capability access.");

  note("a module's tools and a call from the form");
  await page.locator("tr[data-module=wiki] a.button").click();
  await page.waitForURL(/#\/modules\/wiki$/);
  await eventually("the tools", async () => (await page.locator("article h3 code").count()) === 5);
  assert.deepEqual(await page.locator("article h3 code").allTextContents(), ["echo", "env", "args", "mixed", "fail"]);
  assert.equal(await page.locator("article").first().locator("p").first().textContent(), "Returns its arguments as text.");
  // What the module claims of the tool, as its claims, defaults marked.
  assert.equal(await page.locator("article").first().locator("p.claims").textContent(),
    "read-only no (default), destructive yes (default), idempotent no (default), open world yes (default) — the module's claims, not checked by plr");
  await page.locator("article").first().locator("summary").click();
  assert.match(await page.locator("article").first().locator("pre").textContent(), /"type": "object"/);
  await page.locator("#args").fill("{\"query\": \"bridge\", \"n\": 2}");
  await page.locator("button", { hasText: "Call tool" }).click();
  await page.locator("pre.output").waitFor();
  assert.equal(await page.locator("pre.output").textContent(), "{\"n\":2,\"query\":\"bridge\"}");
  await page.locator("#args").fill("{\"query\": ");
  await page.locator("button", { hasText: "Call tool" }).click();
  await eventually("the JSON error in words", async () =>
    ((await page.locator("[role=status] .error > span").first().textContent().catch(() => "")) || "").startsWith("The arguments are not valid JSON:"));
  // A tool that reports an error is shown as a failure, not as an answer.
  const callForm = page.locator("form[aria-label='Call a tool']");
  await page.locator("#tool").selectOption("echo");
  await page.locator("#args").fill("{}");
  await page.locator("button", { hasText: "Call tool" }).click();
  await callForm.locator("pre.output").waitFor();
  assert.equal(await callForm.locator("[role=status] .msg > span").textContent(), "echo answered:");
  assert.equal(await callForm.locator("pre.output.failed").count(), 0);
  await page.locator("#tool").selectOption("fail");
  await page.locator("button", { hasText: "Call tool" }).click();
  await callForm.locator("pre.output.failed").waitFor();
  assert.equal(await callForm.locator("pre.output.failed").textContent(), "tool failed");
  assert.equal(await callForm.locator("[role=status] .error > span").textContent(), "fail reported an error:");
  assert.equal(await callForm.locator("[role=status] .msg").count(), 0);
  await shot("module-tools");

  note("API errors are shown in words");
  await page.goto(`${base}/cockpit/#/modules/nosuch`);
  await eventually("the error for a missing module", async () =>
    (await page.locator("[role=status] .error > span").first().textContent().catch(() => "")) === "MCP module \"nosuch\" not found");

  note("held calls show their approval id");
  const held = [];
  // The third carries a number a parsed value would round.
  for (const args of ['{"name": "first"}', '{"name": "second"}', '{"name": "third", "id": 12345678901234567891}']) {
    await page.goto(`${base}/cockpit/#/modules/keybox`);
    await eventually("keybox's tools", async () => (await page.locator("article h3 code").count()) === 5);
    await page.locator("#args").fill(args);
    await page.locator("button", { hasText: "Call tool" }).click();
    await page.locator("code.held").waitFor();
    held.push(await page.locator("code.held").textContent());
  }
  assert.ok(held.every((id) => /^apr_run_mcp_keybox_\d+_\d+$/.test(id)), held.join(" "));

  if (APPROVAL_ROUTES) {
    note("approvals: what waits, approve and resume, deny with a reason");
    await page.locator("nav a", { hasText: "Approvals" }).click();
    const card = (id) => page.locator(`article[aria-label="Approval ${id}"]`);
    await card(held[0]).waitFor();
    await card(held[1]).waitFor();
    assert.equal(await card(held[0]).locator("h3").textContent(), "pending keybox · echo");
    await eventually("the full arguments", async () =>
      (await card(held[0]).locator("pre.args").textContent()) === "{\n  \"name\": \"first\"\n}");
    assert.ok((await card(held[0]).locator("dd").allTextContents()).includes("the module's approval policy"));
    // No rule needed the tool's annotations, so none were asked for; the
    // title counts what waits.
    await eventually("the card's claims", async () =>
      (await card(held[0]).locator("dd.claims").textContent()) === "not asked of the module: no rule needed them");
    await eventually("the count in the title", async () => (await page.title()) === "(3) Approvals · plr cockpit");
    // What the grant is for: the executable the call was held for.
    await eventually("the pinned executable", async () =>
      /solvane-mcp-fixture \(SHA-256 [0-9a-f]{16}…\)$/.test(await card(held[0]).locator("dd").last().textContent()));
    await eventually("the arguments as the call sends them", async () =>
      (await card(held[2]).locator("pre.args").textContent()) === "{\n  \"id\": 12345678901234567891,\n  \"name\": \"third\"\n}");
    await shot("approvals");
    await card(held[0]).locator("button", { hasText: "Approve and resume" }).click();
    await card(held[0]).locator("pre.output").waitFor();
    assert.equal(await card(held[0]).locator("pre.output").textContent(), "{\"name\":\"first\"}");
    // Decided: no button of the card can grant or run the call again.
    for (const name of ["Approve", "Approve and resume", "Deny"]) {
      assert.ok(await card(held[0]).locator("button", { hasText: new RegExp(`^${name}$`) }).isDisabled(), name);
    }
    await card(held[1]).locator("input").fill("not today");
    await card(held[1]).locator("button", { hasText: "Deny" }).click();
    await eventually("the denial", async () => (await card(held[1]).locator(".msg > span").textContent().catch(() => "")) === "Denied: not today.");
    // Approve alone grants the call and leaves it to be resumed.
    await card(held[2]).locator("button", { hasText: /^Approve$/ }).click();
    await eventually("the grant", async () =>
      (await card(held[2]).locator(".msg > span").textContent().catch(() => "")) === "Approved. The call runs when it is resumed.");
    const thirdRun = held[2].replace(/^apr_/, "").replace(/_\d+$/, "");
    const thirdEvents = runPlr(["events", thirdRun]);
    assert.ok(thirdEvents.includes("approval.granted") && !thirdEvents.includes("mcp.call.resumed"), thirdEvents);
    await card(held[0]).locator("dd a").click();
    await eventually("the completed call in its run", async () => (await timeline.allTextContents()).includes("mcp.call.completed"));
    assert.deepEqual(await timeline.allTextContents(),
      ["mcp.call.requested", "approval.required", "approval.granted", "mcp.call.resumed", "mcp.call.completed"]);

    note("approvals: a run that cannot be read is named and hides no other");
    const badRun = "run_mcp_keybox_1000000000000000000";
    const badDir = path.join(dirs.home, "runs", badRun);
    fs.mkdirSync(badDir, { recursive: true });
    fs.writeFileSync(path.join(badDir, "events.jsonl"),
      `{"run_id":"${badRun}","type":"mcp.call.requested","message":"${"c".repeat(70000)}"}\n`);
    await page.locator("nav a", { hasText: "Approvals" }).click();
    await eventually("the note naming the unreadable run", async () =>
      ((await page.locator("[role=status] .msg.warn > span").first().textContent().catch(() => "")) || "")
        .endsWith(`${badRun} (line too long: more than 64 KiB)`));
    await eventually("the count that says more may wait", async () =>
      (await page.locator("#pending-count").textContent()) === "0+?");
    fs.rmSync(badDir, { recursive: true, force: true });
    await eventually("the note gone with the run", async () =>
      (await page.locator("[role=status] .msg.warn").count()) === 0);

    note("approvals: secret values masked until Reveal, one approval at a time");
    const secrets = [["github", "ghp_revealed_secret_1"], ["gitlab", "glpat_revealed_2"]];
    const secretIds = secrets.map(([name, value]) =>
      runPlr(["keybox", "call", "echo", JSON.stringify({ name, value })]).trim().split("\t")[1]);
    const argsText = (name, value) => `{\n  "name": "${name}",\n  "value": "${value}"\n}`;
    const maskedText = (i) => argsText(secrets[i][0], `•••••• (${secrets[i][1].length} characters)`);
    const exactText = (i) => argsText(...secrets[i]);
    for (let i = 0; i < 2; i++) {
      await card(secretIds[i]).waitFor();
      await eventually(`the masked arguments of ${secrets[i][0]}`, async () =>
        (await card(secretIds[i]).locator("pre.args").textContent()) === maskedText(i));
    }
    const pageHolds = async (text) => (await page.content()).includes(text);
    assert.ok(!(await pageHolds(secrets[0][1])) && !(await pageHolds(secrets[1][1])));
    const revealButton = (i) => card(secretIds[i]).locator("button.reveal");
    await revealButton(0).click();
    await eventually("the exact arguments", async () =>
      (await card(secretIds[0]).locator("pre.args").textContent()) === exactText(0));
    assert.equal(await revealButton(0).textContent(), "Hide");
    // Revealing another masks the first again.
    await revealButton(1).click();
    await eventually("the second revealed", async () =>
      (await card(secretIds[1]).locator("pre.args").textContent()) === exactText(1));
    assert.equal(await card(secretIds[0]).locator("pre.args").textContent(), maskedText(0));
    assert.equal(await revealButton(0).textContent(), "Reveal");
    await revealButton(1).click();
    assert.equal(await card(secretIds[1]).locator("pre.args").textContent(), maskedText(1));
    assert.ok(!(await pageHolds(secrets[1][1])));
    // The run's timeline shows the held call's payload masked as well.
    await card(secretIds[0]).locator("dd a").click();
    await eventually("the held call in its run", async () => (await timeline.allTextContents()).includes("approval.required"));
    assert.ok(await pageHolds("•••••• (21 characters)"));
    assert.ok(!(await pageHolds(secrets[0][1])));
    for (const id of secretIds) runPlr(["deny", id]);
  }

  note("health: report, checks, run again; automation mode");
  await page.locator("nav a", { hasText: "Health" }).click();
  await page.locator(".checks li").first().waitFor();
  const names = await page.locator(".checks .name").allTextContents();
  assert.deepEqual(names.slice(0, 6), ["run_store", "model_policy_main", "health_tier", "health_route", "mcp_registry", "telegram_poller"]);
  const reports = () => runPlr(["events", "health"]).split("\n").filter((l) => l.includes("health.checked")).length;
  const before = reports();
  await page.locator("button", { hasText: "Run again" }).click();
  await eventually("a second report", async () => reports() === before + 1);
  await page.locator("#mode-mode").selectOption("heartbeat");
  await page.locator("#mode-minutes").fill("15");
  await page.locator("button", { hasText: "Save mode" }).click();
  await eventually("the saved mode", async () =>
    (await page.locator("[role=status] .msg > span").first().textContent().catch(() => "")) === "Saved: heartbeat every 15 min, enabled.");
  assert.match(runPlr(["bridge", "mode", "show"]), /"mode": "heartbeat",\n  "enabled": true,\n  "heartbeat_minutes": 15/);
  await shot("health");

  note("phone width and dark colours");
  await page.setViewportSize({ width: 390, height: 844 });
  await page.locator("nav a", { hasText: "Runs" }).click();
  await page.locator("tbody tr").first().waitFor();
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `the page is ${overflow} px wider than a phone`);
  await shot("phone");
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.emulateMedia({ colorScheme: "dark" });
  await page.locator("nav a", { hasText: "Health" }).click();
  await page.locator(".checks li").first().waitFor();
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(17, 20, 24)");
  await shot("dark");
  assert.deepEqual(consoleErrors, []);

  note("a page from a foreign origin or another port cannot read any answer or make the bridge act; a listed one can");
  const pages = http.createServer((req, res) => {
    res.writeHead(200, { "content-type": "text/html" });
    res.end("<!doctype html><title>other site</title>");
  });
  await new Promise((r) => pages.listen(pagePort, "127.0.0.1", r));
  cleanups.push(() => new Promise((r) => pages.close(r)));
  const probe = async (origin) => {
    const other = await ctx.newPage();
    await other.goto(`${origin}/`);
    const got = await other.evaluate(async ({ base, token }) => {
      const tryFetch = async (path, init) => {
        try {
          const res = await fetch(base + path, init);
          return `${res.status} ${await res.text()}`.trim();
        } catch (e) {
          return `refused: ${e.name}`;
        }
      };
      const ws = await new Promise((resolve) => {
        const s = new WebSocket(`${base.replace("http", "ws")}/api/ws/events/health?bridge_token=${token}`);
        s.onmessage = () => { resolve("message"); s.close(); };
        s.onerror = () => resolve("refused");
      });
      // What any page can send without asking: an image, which carries no
      // Origin. Even with the token in its address it runs no report.
      const img = await new Promise((resolve) => {
        const i = new Image();
        i.onload = () => resolve("loaded");
        i.onerror = () => resolve("error");
        i.src = `${base}/api/health/check?bridge_token=${token}`;
      });
      return {
        ping: await tryFetch("/api/ping", { headers: { "x-bridge-token": token } }),
        runs: await tryFetch(`/api/runs?bridge_token=${token}`),
        run: await tryFetch("/api/run", { method: "POST", headers: { "x-bridge-token": token, "content-type": "application/json" }, body: "{\"task\":\"x\"}" }),
        page: await tryFetch("/cockpit/"),
        ws,
        img,
      };
    }, { base, token: TOKEN });
    await other.close();
    return got;
  };
  const runsBefore = runPlr(["runs"]);
  const reportsBefore = reports();
  const refusedAll = { ping: "refused: TypeError", runs: "refused: TypeError", run: "refused: TypeError", page: "refused: TypeError", ws: "refused", img: "error" };
  const foreign = await probe(`http://foreign.test:${pagePort}`);
  assert.deepEqual(foreign, refusedAll);
  const otherPort = await probe(`http://127.0.0.1:${pagePort}`);
  assert.deepEqual(otherPort, refusedAll);
  assert.equal(runPlr(["runs"]), runsBefore, "a refused page created a run");
  assert.equal(reports(), reportsBefore, "a refused page ran a health report");
  const listed = await probe(`http://localhost:${pagePort}`);
  assert.match(listed.ping, /^200 \{\n  "bridge": "plr",\n  "ok": true,/);
  assert.match(listed.runs, /^200 \{\n  "runs": \[/);
  assert.match(listed.run, /^200 \{\n  "run_id": "run_/);
  assert.equal(listed.ws, "message");
  // An image is still no way in, from a listed page neither.
  assert.equal(listed.img, "error");
  assert.equal(reports(), reportsBefore);

  note("nothing of the token in what the bridge printed");
  assert.ok(!bridgeOut.includes(TOKEN) && !bridgeErr.includes(TOKEN));

  console.log(`cockpit browser test passed; screenshots in ${shots}`);
  await finish(0);
} catch (e) {
  console.error(`FAILED at step "${step}"`);
  if (pageLog.length) console.error(`page console:\n${pageLog.join("\n")}`);
  if (pageForFailure) {
    await pageForFailure.screenshot({ path: path.join(shots, "failure.png") }).catch(() => {});
    console.error(`screenshot of the page: ${path.join(shots, "failure.png")}`);
  }
  fail(e);
}
