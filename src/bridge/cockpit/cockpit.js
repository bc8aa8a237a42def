// plr cockpit: runs, approvals, modules and health over the bridge's API.
// Plain JavaScript, no build step; every call carries the bridge token,
// which comes with the address the bridge prints or is asked for once per
// tab, and is kept in sessionStorage.

const TOKEN_KEY = "plr.bridge.token";
const main = document.getElementById("main");

// ---- small DOM helpers ----

// h("button", {class: "primary", onclick: f}, "text", child, ...)
function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith("on")) el.addEventListener(k.slice(2), v);
    else if (k === "class") el.className = v;
    else if (k === "text") el.textContent = v;
    else if (v === true) el.setAttribute(k, "");
    else el.setAttribute(k, String(v));
  }
  append(el, ...children);
  return el;
}

function append(el, ...children) {
  for (const c of children.flat(Infinity)) {
    if (c === undefined || c === null || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

function clear(el) {
  while (el.firstChild) el.firstChild.remove();
  return el;
}

function pretty(value) {
  return JSON.stringify(value, null, 2);
}

// JSON text indented as pretty() indents a value, with every string and
// number kept as written: 12345678901234567891 or 1e400 stay what the call
// sends, where a parsed value would round or lose them.
function prettyText(text) {
  const blank = " \t\n\r";
  let out = "";
  let depth = 0;
  const newline = () => "\n" + "  ".repeat(depth);
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === "\"") {
      let j = i + 1;
      while (j < text.length && text[j] !== "\"") j += text[j] === "\\" ? 2 : 1;
      out += text.slice(i, j + 1);
      i = j;
    } else if (c === "{" || c === "[") {
      let j = i + 1;
      while (j < text.length && blank.includes(text[j])) j++;
      if (text[j] === (c === "{" ? "}" : "]")) {
        out += c + text[j];
        i = j;
      } else {
        depth++;
        out += c + newline();
      }
    } else if (c === "}" || c === "]") {
      depth--;
      out += newline() + c;
    } else if (c === ",") {
      out += "," + newline();
    } else if (c === ":") {
      out += ": ";
    } else if (!blank.includes(c)) {
      out += c;
    }
  }
  return out;
}

function when(stamp) {
  if (!stamp) return "—";
  const d = new Date(stamp);
  if (Number.isNaN(d.getTime())) return stamp;
  return d.toLocaleString(undefined, { year: "numeric", month: "short", day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit" });
}

function announce(text) {
  const n = document.getElementById("notice");
  n.textContent = "";
  setTimeout(() => { n.textContent = text; }, 30);
}

// A message line with a close button: kind "error", "msg" or "msg warn".
function message(kind, text) {
  const line = h("div", { class: kind }, h("span", {}, text));
  line.append(h("button", { type: "button", "aria-label": "Dismiss", onclick: () => line.remove() }, "×"));
  return line;
}

function showError(text) {
  const box = document.getElementById("errors");
  for (const old of box.children) if (old.firstChild.textContent === text) old.remove();
  box.append(message("error", text));
}

// ---- the API ----

class ApiError extends Error {
  constructor(text, status, body) {
    super(text);
    this.status = status;
    this.body = body;
  }
}

// Fixed error codes of the bridge in words.
const CODE_WORDS = {
  unauthorized: "The bridge refused the token.",
  method_not_allowed: "The bridge does not allow this kind of request here.",
  invalid_json: "The bridge could not read the request (invalid JSON).",
  run_id_required: "A run id is required.",
  module_required: "A module name is required.",
  module_not_found: "That module is not installed.",
  profile_and_task_required: "A profile and a task are required.",
  job_id_required: "A job id is required.",
  forbidden_host: "The bridge refuses requests addressed to this host name.",
  forbidden_origin: "The bridge refuses requests from this page's address (origin). Add it to SOLVANE_OS_V3_BRIDGE_ALLOWED_ORIGINS.",
};

function describeError(status, body, text) {
  const code = body && typeof body === "object" ? body.error : undefined;
  if (typeof code === "string" && code !== "") return CODE_WORDS[code] || `${code[0].toUpperCase()}${code.slice(1)}`;
  if (status === 404) return "The bridge has no such address (404). Is this plr too old for this cockpit?";
  const words = (text || "").trim().slice(0, 200);
  return `The bridge answered ${status}${words ? `: ${words}` : ""}.`;
}

let tokenPrompt = null;

// Asks for the token once, however many requests were refused at the same
// time; resolves when a token was given, rejects when the person cancels.
function askToken(why) {
  if (tokenPrompt) return tokenPrompt;
  const dialog = document.getElementById("token-dialog");
  const form = document.getElementById("token-form");
  const input = document.getElementById("token-input");
  document.getElementById("token-why").textContent = why;
  input.value = "";
  tokenPrompt = new Promise((resolve, reject) => {
    const done = (ok) => {
      form.removeEventListener("submit", onSubmit);
      document.getElementById("token-cancel").removeEventListener("click", onCancel);
      dialog.removeEventListener("cancel", onCancel);
      if (dialog.open) dialog.close();
      tokenPrompt = null;
      ok ? resolve() : reject(new ApiError("No token was given, so the bridge cannot be used.", 401));
    };
    const onSubmit = (ev) => {
      ev.preventDefault();
      const value = input.value.trim();
      if (!value) return;
      sessionStorage.setItem(TOKEN_KEY, value);
      document.getElementById("forget-token").hidden = false;
      done(true);
    };
    const onCancel = (ev) => { ev.preventDefault(); done(false); };
    form.addEventListener("submit", onSubmit);
    document.getElementById("token-cancel").addEventListener("click", onCancel);
    dialog.addEventListener("cancel", onCancel);
    dialog.showModal();
    input.focus();
  });
  return tokenPrompt;
}

function token() {
  return sessionStorage.getItem(TOKEN_KEY) || "";
}

// The address the bridge prints on its terminal carries the token in the
// fragment (#token=...), which a browser never sends to a server. It moves
// to this tab's storage, and the address bar and the tab's history lose it
// at once.
function takeTokenFromAddress() {
  if (!location.hash.startsWith("#token=")) return;
  const given = (new URLSearchParams(location.hash.slice(1)).get("token") || "").trim();
  if (given) sessionStorage.setItem(TOKEN_KEY, given);
  history.replaceState(null, "", `${location.pathname}${location.search}#/runs`);
}

// One call of the bridge: the parsed JSON answer, or an ApiError whose
// message says in words what went wrong. A 401 asks for the token and
// tries again.
async function api(method, path, body) {
  for (;;) {
    const headers = {};
    const sent = token();
    if (sent) headers["x-bridge-token"] = sent;
    if (body !== undefined) headers["content-type"] = "application/json";
    let res;
    try {
      // A string body is JSON text already.
      const sentBody = body === undefined || typeof body === "string" ? body : JSON.stringify(body);
      res = await fetch(path, { method, headers, body: sentBody, cache: "no-store" });
    } catch (e) {
      setConnection(false);
      throw new ApiError(`The bridge cannot be reached (${e.message}). Is plr bridge serve still running?`, 0);
    }
    setConnection(true);
    const text = await res.text();
    let data = null;
    try { data = text ? JSON.parse(text) : null; } catch { data = null; }
    if (res.status === 401 && data && data.error === "unauthorized") {
      if (sent) sessionStorage.removeItem(TOKEN_KEY);
      await askToken(sent ? "The bridge refused that token. Enter it again." : "This bridge asks for its token (x-bridge-token).");
      continue;
    }
    if (!res.ok) throw new ApiError(describeError(res.status, data, text), res.status, data);
    return data;
  }
}

function setConnection(ok) {
  document.getElementById("conn-state").className = `dot ${ok ? "ok" : "bad"}`;
  document.getElementById("conn-text").textContent = ok ? "bridge connected" : "bridge unreachable";
}

// Runs fn now and then every ms while the tab is visible, one call at a
// time; the returned function stops it.
function every(ms, fn) {
  let stopped = false;
  let timer = 0;
  const tick = async () => {
    if (stopped) return;
    if (!document.hidden) {
      try { await fn(); } catch { /* fn shows its own errors */ }
    }
    if (!stopped) timer = setTimeout(tick, ms);
  };
  tick();
  return () => { stopped = true; clearTimeout(timer); };
}

// A status line inside a view: set(text) shows an error, set("") clears it.
function statusLine() {
  const el = h("div", { role: "status" });
  return {
    el,
    error(e) { clear(el).append(message("error", e instanceof Error ? e.message : String(e))); },
    ok(text, kind = "msg") { clear(el).append(message(kind, text)); },
    clear() { clear(el); },
  };
}

// Runs an action from a button: disables it meanwhile and shows the error
// in status, never swallowing it.
async function act(button, status, fn) {
  button.disabled = true;
  status.clear();
  try {
    return await fn();
  } catch (e) {
    status.error(e);
    return undefined;
  } finally {
    // A button whose question is settled (a decision recorded) stays off:
    // a second click must not decide, or run, twice.
    if (!button.dataset.settled) button.disabled = false;
  }
}

function heading(text, ...rest) {
  return h("div", { class: "row spread" }, h("h1", { tabindex: "-1" }, text), ...rest);
}

// ---- runs ----

function viewRuns() {
  const status = statusLine();
  const task = h("textarea", { id: "task", name: "task", rows: "2", placeholder: "What should the run do?", required: true });
  const create = h("button", { type: "submit", class: "primary" }, "Create run");
  const form = h("form", { class: "panel", "aria-label": "Create a run" },
    h("label", { for: "task" }, "New run"), task, h("div", { class: "row", style: null }, create,
      h("span", { class: "sub" }, "Ctrl+Enter creates the run")));
  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    act(create, status, async () => {
      const text = task.value;
      if (!text.trim()) throw new Error("Write a task first: the run needs one.");
      const res = await api("POST", "/api/run", { task: text });
      task.value = "";
      announce(`Run ${res.run_id} created`);
      location.hash = `#/runs/${encodeURIComponent(res.run_id)}`;
    });
  });
  task.addEventListener("keydown", (ev) => {
    if (ev.key === "Enter" && (ev.ctrlKey || ev.metaKey)) form.requestSubmit();
  });

  const body = h("tbody");
  const table = h("table", { class: "stack" },
    h("thead", {}, h("tr", {}, ["Run", "Task", "Last event", "Events", "Updated"].map((t) => h("th", { scope: "col" }, t)))), body);
  const count = h("span", { class: "sub" });
  append(main, heading("Runs", count), form, status.el, h("div", { class: "panel" }, table));

  let summary = true;
  const load = async () => {
    let rows;
    try {
      if (summary) {
        try {
          rows = (await api("GET", "/api/runs/summary")).runs;
        } catch (e) {
          if (e.status !== 404) throw e;
          summary = false;
        }
      }
      if (!summary) rows = (await api("GET", "/api/runs")).runs;
    } catch (e) {
      status.error(e);
      return;
    }
    if (status.el.querySelector(".error") && !create.disabled) status.clear();
    rows = rows || [];
    count.textContent = `${rows.length} run${rows.length === 1 ? "" : "s"}`;
    clear(body);
    if (rows.length === 0) body.append(h("tr", {}, h("td", { colspan: "5", class: "empty" }, "No runs yet. Create one above.")));
    for (const r of rows) {
      body.append(h("tr", {},
        h("td", { "data-label": "Run" }, h("a", { class: "id", href: `#/runs/${encodeURIComponent(r.run_id)}` }, r.run_id)),
        h("td", { "data-label": "Task" }, r.message || h("span", { class: "sub" }, "—")),
        h("td", { "data-label": "Last event" }, h("span", { class: `tag ${tagFor(r.status)}` }, r.status)),
        h("td", { "data-label": "Events", class: "num" }, r.count ?? "—"),
        h("td", { "data-label": "Updated" }, when(r.updated_at))));
    }
  };
  return every(2500, load);
}

function tagFor(type) {
  if (type === "run.completed" || type === "mcp.call.completed" || type === "approval.granted") return "ok";
  if (type === "run.failed" || type === "mcp.call.failed" || type === "approval.denied" || type === "mcp.call.denied") return "bad";
  if (type === "approval.required") return "warn";
  return "";
}

function viewRun(runId) {
  const status = statusLine();
  const live = h("span", { class: "live off" }, "not following");
  const list = h("ol", { class: "timeline", "aria-label": "Events" });
  const count = h("span", { class: "sub" });
  append(main,
    h("p", {}, h("a", { href: "#/runs" }, "← All runs")),
    heading("Run", live),
    h("p", { class: "id" }, runId), status.el,
    h("div", { class: "panel" }, h("div", { class: "row spread" }, h("h2", {}, "Timeline"), count), list));

  let seen = 0;
  let stopped = false;
  let ws = null;
  let retry = 0;

  const render = (events, fresh) => {
    for (const e of events) {
      const li = h("li", { class: `${fresh ? "new " : ""}${tagFor(e.type) === "ok" && e.type === "run.completed" ? "end" : ""}${e.type === "approval.required" ? "hold" : ""}` },
        h("div", { class: "row" },
          h("span", { class: "type" }, e.type),
          e.agent_id && h("span", { class: "tag" }, e.agent_id),
          e.module_id && h("span", { class: "tag" }, `module ${e.module_id}`),
          h("span", { class: "when" }, when(e.created_at))),
        e.message && h("div", {}, e.message),
        e.approval_id && h("div", { class: "sub" }, "approval ", h("a", { class: "id", href: "#/approvals" }, e.approval_id)),
        e.payload && Object.keys(e.payload).length > 0 &&
          h("details", {}, h("summary", {}, "Payload"), h("pre", {}, pretty(e.payload))));
      list.append(li);
    }
    seen += events.length;
    count.textContent = `${seen} event${seen === 1 ? "" : "s"}`;
    if (fresh && events.length) announce(`${events.length} new event${events.length === 1 ? "" : "s"}: ${events.map((e) => e.type).join(", ")}`);
  };

  const setLive = (text, on) => {
    live.textContent = text;
    live.className = `live${on ? "" : " off"}`;
  };

  const follow = () => {
    if (stopped) return;
    const q = new URLSearchParams({ since: String(seen) });
    if (token()) q.set("bridge_token", token());
    const proto = location.protocol === "https:" ? "wss:" : "ws:";
    ws = new WebSocket(`${proto}//${location.host}/api/ws/events/${encodeURIComponent(runId)}?${q}`);
    let heard = false;
    let finished = false;
    ws.onopen = () => setLive("● live", true);
    ws.onmessage = (m) => {
      heard = true;
      retry = 0;
      let msg;
      try { msg = JSON.parse(m.data); } catch { return; }
      if (msg.error) {
        status.error(`The event stream stopped: ${msg.error}`);
        finished = true;
        return;
      }
      if (msg.events && msg.events.length) render(msg.events, true);
      if (msg.done) {
        finished = true;
        setLive("run finished", false);
      }
    };
    ws.onclose = async () => {
      ws = null;
      if (stopped || finished) return;
      setLive("reconnecting…", false);
      // A refused upgrade tells the page nothing; a plain request says why
      // (and asks for the token when that was it).
      if (!heard) {
        try {
          await api("GET", "/api/ping");
        } catch (e) {
          status.error(e);
        }
      }
      retry = Math.min(retry + 1, 5);
      setTimeout(follow, 400 * retry);
    };
  };

  (async () => {
    try {
      const res = await api("GET", `/api/events/${encodeURIComponent(runId)}`);
      const events = res.events || [];
      if (events.length === 0) list.append(h("li", { class: "empty" }, "No events yet; waiting for the first one."));
      render(events, false);
      const last = events[events.length - 1];
      if (last && (last.type === "run.completed" || last.type === "run.failed")) setLive("run finished", false);
      else follow();
    } catch (e) {
      status.error(e);
    }
  })();

  return () => {
    stopped = true;
    if (ws) ws.close();
  };
}

// ---- approvals ----

function viewApprovals() {
  const status = statusLine();
  const cards = h("div", { class: "cards" });
  const empty = h("p", { class: "empty" });
  const refresh = h("button", { type: "button" }, "Refresh");
  append(main, heading("Approvals", refresh), h("p", { class: "sub" }, "Tool calls held until a person decides. Approve lets the call run when it is resumed; approve and resume runs it now and shows its output; deny refuses it for good."),
    status.el, empty, cards);
  const shown = new Map();
  // The card whose arguments are shown unmasked, if any: one at a time, so
  // revealing another masks this one again.
  let revealed = null;

  const card = (a) => {
    const id = a.approval_id;
    const result = h("div", {});
    const reason = h("input", { type: "text", id: `reason-${id}`, placeholder: "Why not? (optional)", class: "grow" });
    const approve = h("button", { type: "button" }, "Approve");
    const resume = h("button", { type: "button", class: "primary" }, "Approve and resume");
    const deny = h("button", { type: "button", class: "danger" }, "Deny");
    const local = statusLine();
    const buttons = [approve, resume, deny];
    const args = h("pre", { class: "args" }, a.preview || "");
    // The arguments arrive with their secret values masked; Reveal asks for
    // them exactly as held, for this card only.
    let masked = a.preview || "";
    const reveal = h("button", { type: "button", class: "reveal", "aria-pressed": "false" }, "Reveal");
    const hide = () => {
      args.textContent = masked;
      reveal.textContent = "Reveal";
      reveal.setAttribute("aria-pressed", "false");
      if (revealed === hide) revealed = null;
    };
    reveal.onclick = () => act(reveal, local, async () => {
      if (revealed === hide) {
        hide();
        return;
      }
      const full = await api("GET", `/api/approvals/${encodeURIComponent(id)}?reveal=1`);
      if (revealed) revealed();
      args.textContent = full.args_text ? prettyText(full.args_text) : pretty(full.args);
      reveal.textContent = "Hide";
      reveal.setAttribute("aria-pressed", "true");
      revealed = hide;
    });
    const heldBy = h("dd", {}, "…");
    const pinned = h("dd", { class: "id" }, "…");
    const claims = h("dd", { class: "claims" }, "…");
    const expires = h("dd", { hidden: true }, "");
    const decided = (text, kind) => {
      for (const b of buttons) {
        b.disabled = true;
        b.dataset.settled = "1";
      }
      reason.disabled = true;
      el.dataset.decided = "1";
      state.textContent = kind === "msg warn" ? "denied" : "granted";
      state.className = `tag ${kind === "msg warn" ? "bad" : "ok"}`;
      local.ok(text, kind);
    };
    approve.onclick = () => act(approve, local, async () => {
      await api("POST", "/api/approve", { approval_id: id, resume: false });
      decided("Approved. The call runs when it is resumed.");
    });
    resume.onclick = () => act(resume, local, async () => {
      let res;
      try {
        res = await api("POST", "/api/approve", { approval_id: id, resume: true });
      } catch (e) {
        // The grant stands even when running the call failed.
        if (e.body && e.body.state === "granted") decided("Approved, but running the call failed:");
        throw e;
      }
      decided("Approved and resumed. The tool's output:");
      clear(result).append(h("pre", { class: "output" }, (res.output || []).join("\n") || "(no output)"));
    });
    deny.onclick = () => act(deny, local, async () => {
      await api("POST", "/api/deny", { approval_id: id, reason: reason.value });
      decided(`Denied${reason.value.trim() ? `: ${reason.value.trim()}` : ""}.`, "msg warn");
    });
    const state = h("span", { class: "tag warn" }, "pending");
    const el = h("article", { class: "panel card", "aria-label": `Approval ${id}` },
      h("h3", {}, state, " ", a.module ? `${a.module} · ${a.tool}` : "worker step"),
      h("dl", { class: "kv" },
        h("dt", {}, "Approval"), h("dd", { class: "id" }, id),
        h("dt", {}, "Run"), h("dd", {}, h("a", { class: "id", href: `#/runs/${encodeURIComponent(a.run_id)}` }, a.run_id)),
        h("dt", {}, "Requested"), h("dd", {}, when(a.requested_at)),
        a.action && [h("dt", {}, "Action"), h("dd", {}, a.action)],
        a.module && [h("dt", {}, "Claims"), claims],
        [h("dt", { hidden: true }, "Expires"), expires],
        h("dt", {}, "Held by"), heldBy,
        a.module && [h("dt", {}, "Runs on"), pinned]),
      a.module ? h("div", { class: "row spread" }, h("div", { class: "label" }, "Arguments"), reveal)
        : h("div", { class: "label" }, "Step"), args,
      h("div", { class: "row" }, approve, resume),
      h("div", { class: "row" }, h("label", { for: `reason-${id}`, class: "sr-only" }, "Reason for denying"), reason, deny),
      local.el, result);
    // The list carries a preview; the full arguments come with the approval.
    api("GET", `/api/approvals/${encodeURIComponent(id)}`).then((full) => {
      if (a.module) {
        masked = full.args_text ? prettyText(full.args_text) : full.args == null ? "(none)" : pretty(full.args);
        if (revealed !== hide) args.textContent = masked;
      }
      heldBy.textContent = describeHold(full.held_by);
      // What the grant is for: the call runs only on this very executable.
      const pins = full.pins || {};
      pinned.textContent = pins.binary_path
        ? `${pins.binary_path} (SHA-256 ${String(pins.binary_sha256 || "").slice(0, 16)}…)`
        : "(not pinned: held by an older plr)";
      claims.textContent = full.annotations ? describeClaims(full.annotations) : "not asked of the module: no rule needed them";
      if (full.expires_at) {
        expires.textContent = when(full.expires_at);
        expires.hidden = false;
        expires.previousElementSibling.hidden = false;
      }
    }).catch((e) => local.error(e));
    return el;
  };

  const load = async () => {
    let list;
    let unread;
    try {
      const res = await api("GET", "/api/approvals");
      list = res.approvals || [];
      unread = res.errors || [];
    } catch (e) {
      delete status.el.dataset.note;
      status.error(e);
      return;
    }
    // A run whose log cannot be read hides no other: the list shows the
    // rest, and a note names each such run (once; dismissing it holds until
    // what it says changes).
    const note = unread.map((u) => `${u.run_id} (${u.error})`).join("; ");
    if (!note) {
      status.clear();
    } else if (status.el.dataset.note !== note) {
      const runs = unread.length === 1 ? "1 run" : `${unread.length} runs`;
      status.ok(`Could not read ${runs}, so approvals held there are not listed: ${note}`, "msg warn");
    }
    status.el.dataset.note = note;
    const ids = new Set(list.map((a) => a.approval_id));
    // Decided cards stay, with their outcome, until the view is left.
    for (const [id, el] of shown) {
      if (!ids.has(id) && !el.dataset.decided) {
        el.remove();
        shown.delete(id);
      }
    }
    for (const a of list) {
      if (!shown.has(a.approval_id)) {
        const el = card(a);
        shown.set(a.approval_id, el);
        cards.append(el);
      }
    }
    empty.textContent = list.length === 0 ? "Nothing waits for a decision." : "";
  };
  refresh.onclick = () => act(refresh, status, load);
  return every(3000, load);
}

// What a module says its tool does, with the protocol's defaults where it
// says nothing, and whose word it is.
function describeClaims(c) {
  const defaulted = new Set(c.defaulted || []);
  const hint = (key, label) => `${label} ${c[key] ? "yes" : "no"}${defaulted.has(key) ? " (default)" : ""}`;
  return [hint("readOnlyHint", "read-only"), hint("destructiveHint", "destructive"), hint("idempotentHint", "idempotent"),
    hint("openWorldHint", "open world")].join(", ") + " — the module's claims, not checked by plr";
}

function describeHold(held) {
  if (!held || !held.decided_by) return "—";
  if (held.decided_by === "rule") return `standing rule ${held.rule_index}${held.rule_note ? `: ${held.rule_note}` : ""}`;
  if (held.decided_by === "policy") return "the module's approval policy";
  return held.decided_by;
}

// The title of the page: the view's name, after the number of pending
// approvals while there are any.
let viewTitle = "plr cockpit";
let pendingTitle = "";
function showTitle() {
  document.title = `${pendingTitle}${viewTitle}`;
}

// The count of pending approvals in the navigation and the title, and a
// browser notification for each new one once the person has allowed them.
const seenApprovals = new Set();
let approvalsSeenOnce = false;
function notifyNew(list) {
  const fresh = list.filter((a) => !seenApprovals.has(a.approval_id));
  for (const a of list) seenApprovals.add(a.approval_id);
  const first = !approvalsSeenOnce;
  approvalsSeenOnce = true;
  if (first || fresh.length === 0 || !("Notification" in window) || Notification.permission !== "granted") return;
  for (const a of fresh) {
    // Nothing leaves the machine: the browser shows it from this page.
    const n = new Notification("plr: approval waits", {
      body: a.module ? `${a.module} · ${a.tool}` : "worker step",
      tag: a.approval_id,
    });
    n.onclick = () => {
      window.focus();
      location.hash = "#/approvals";
    };
  }
}

function watchPending() {
  const badge = document.getElementById("pending-count");
  const ask = document.getElementById("allow-notifications");
  if (ask) {
    ask.hidden = !("Notification" in window) || Notification.permission !== "default";
    ask.addEventListener("click", async () => {
      await Notification.requestPermission();
      ask.hidden = Notification.permission !== "default";
    });
  }
  return every(5000, async () => {
    try {
      const res = await api("GET", "/api/approvals");
      const n = (res.approvals || []).length;
      pendingTitle = n > 0 ? `(${n}) ` : "";
      showTitle();
      notifyNew(res.approvals || []);
      // Runs that could not be read may hold more: the count says so.
      const unread = (res.errors || []).length;
      badge.hidden = n === 0 && unread === 0;
      badge.textContent = unread ? `${n}+?` : String(n);
      const runs = unread === 1 ? "1 run" : `${unread} runs`;
      badge.setAttribute("aria-label", unread ? `${n} pending; ${runs} could not be read` : `${n} pending`);
      badge.title = unread ? `${runs} could not be read; see Approvals` : "";
    } catch {
      badge.hidden = true;
    }
  });
}

// ---- modules ----

function viewModules() {
  const status = statusLine();
  const body = h("tbody");
  const table = h("table", { class: "stack" },
    h("thead", {}, h("tr", {}, ["Module", "Description", "Status", "Actions"].map((t) => h("th", { scope: "col" }, t)))), body);
  append(main, heading("Modules"), status.el, h("div", { class: "panel" }, table));
  const rows = new Map();

  const lifecycle = async (button, name, action) => act(button, status, async () => {
    const res = await api("POST", `/api/mcp/${action}`, { module: name });
    if (action === "open") {
      if (res.opened === false) {
        status.ok(res.message, "msg warn");
      } else if (res.open_url) {
        window.open(res.open_url, "_blank", "noopener");
        status.ok(`${name} runs (pid ${res.pid}); its interface was opened at ${res.open_url}.`);
      } else {
        status.ok(`${name} runs (pid ${res.pid}); it has no address to open.`);
      }
    } else if (action === "start") {
      status.ok(res.already_running ? `${name} was already running (pid ${res.pid}).` : `${name} started (pid ${res.pid}).`);
    } else {
      status.ok(res.pid ? `${name} stopped (pid ${res.pid}).` : `${name} was not running.`);
    }
    await refreshStatus();
  });

  const row = (m) => {
    const state = h("span", { class: "tag" }, "…");
    const start = h("button", { type: "button" }, "Start");
    const stop = h("button", { type: "button" }, "Stop");
    const open = h("button", { type: "button" }, "Open");
    start.onclick = () => lifecycle(start, m.name, "start");
    stop.onclick = () => lifecycle(stop, m.name, "stop");
    open.onclick = () => lifecycle(open, m.name, "open");
    const tr = h("tr", { "data-module": m.name },
      h("td", { "data-label": "Module" }, h("a", { href: `#/modules/${encodeURIComponent(m.name)}` }, h("strong", {}, m.name)),
        h("div", { class: "sub" }, [m.category, m.ui_kind && m.ui_kind !== "none" ? `ui ${m.ui_kind}` : ""].filter(Boolean).join(" · "))),
      h("td", { "data-label": "About" }, m.description || ""),
      h("td", { "data-label": "Status" }, state),
      h("td", { "data-label": "Actions" }, h("div", { class: "row" }, start, stop, open,
        h("a", { class: "button", href: `#/modules/${encodeURIComponent(m.name)}` }, "Tools"))));
    rows.set(m.name, { tr, state, start, stop });
    return tr;
  };

  const refreshStatus = async () => {
    const res = await api("GET", "/api/mcp/status");
    for (const s of res.modules || []) {
      const r = rows.get(s.name);
      if (!r) continue;
      r.state.textContent = s.running ? `running · pid ${s.pid}` : "stopped";
      r.state.className = `tag ${s.running ? "ok" : ""}`;
    }
  };

  (async () => {
    try {
      const res = await api("GET", "/api/mcp/manifest");
      const mods = res.modules || [];
      if (mods.length === 0) body.append(h("tr", {}, h("td", { colspan: "4", class: "empty" }, "No modules are installed.")));
      for (const m of mods) body.append(row(m));
    } catch (e) {
      status.error(e);
    }
  })();
  return every(4000, async () => {
    try {
      await refreshStatus();
    } catch (e) {
      status.error(e);
    }
  });
}

function viewModule(name) {
  const status = statusLine();
  const info = h("p", { class: "sub" }, "Asking the module for its tools…");
  const tools = h("div", {});
  const select = h("select", { id: "tool" });
  const args = h("textarea", { id: "args", class: "code", rows: "6", spellcheck: "false" }, "{}");
  const call = h("button", { type: "submit", class: "primary" }, "Call tool");
  const callStatus = statusLine();
  const output = h("div", {});
  const form = h("form", { class: "panel", "aria-label": "Call a tool" },
    h("h2", {}, "Call a tool"),
    h("label", { for: "tool" }, "Tool"), select,
    h("label", { for: "args" }, "Arguments (a JSON object)"), args,
    h("div", { class: "row" }, call), callStatus.el, output);
  append(main, h("p", {}, h("a", { href: "#/modules" }, "← All modules")), heading(name), info, status.el, form,
    h("h2", {}, "Tools"), tools);

  form.addEventListener("submit", (ev) => {
    ev.preventDefault();
    act(call, callStatus, async () => {
      const text = args.value.trim() || "{}";
      let parsed;
      try {
        parsed = JSON.parse(text);
      } catch (e) {
        throw new Error(`The arguments are not valid JSON: ${e.message}`);
      }
      if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) throw new Error("The arguments must be a JSON object, such as {\"key\": \"value\"}.");
      clear(output);
      // The arguments go as typed, so numbers keep every digit (parsed is
      // only the check: one JSON object and nothing else).
      const res = await api("POST", "/api/mcp/call",
        `{"module":${JSON.stringify(name)},"tool":${JSON.stringify(select.value)},"args":${text}}`);
      const lines = res.output || [];
      const held = lines.length === 1 && lines[0].startsWith("approval_required\t") ? lines[0].split("\t")[1] : "";
      if (held) {
        callStatus.ok("The call is held until a person approves it.", "msg warn");
        output.append(h("p", {}, "Approval id ", h("code", { class: "id held" }, held), " — decide it under ", h("a", { href: "#/approvals" }, "Approvals"), "."));
      } else if (res.is_error === true) {
        // The tool ran and said it failed: its text is the reason, shown as
        // an error, never as an answer.
        callStatus.error(`${select.value} reported an error:`);
        output.append(h("pre", { class: "output failed" }, lines.join("\n") || "(no output)"));
      } else {
        callStatus.ok(`${select.value} answered:`);
        output.append(h("pre", { class: "output" }, lines.join("\n") || "(no output)"));
      }
    });
  });

  (async () => {
    try {
      const res = await api("GET", `/api/mcp/tools/${encodeURIComponent(name)}`);
      info.textContent = res.server ? `Server ${res.server.name || "?"} ${res.server.version || ""}` : "";
      const list = res.tools || [];
      if (list.length === 0) tools.append(h("p", { class: "empty" }, "This module lists no tools."));
      for (const t of list) {
        select.append(h("option", { value: t.name }, t.name));
        const claims = t.annotations_in_effect;
        tools.append(h("article", { class: "panel" },
          h("h3", {}, h("code", {}, t.name), claims && claims.title ? ` · ${claims.title}` : ""),
          h("p", {}, t.description || h("span", { class: "sub" }, "No description.")),
          claims && h("p", { class: "sub claims" }, describeClaims(claims)),
          h("details", {}, h("summary", {}, "Input schema"), h("pre", {}, pretty(t.inputSchema ?? {})))));
      }
    } catch (e) {
      info.textContent = "";
      status.error(e);
      call.disabled = true;
    }
  })();
  return () => {};
}

// ---- health and automation ----

function viewHealth() {
  const status = statusLine();
  const again = h("button", { type: "button", class: "primary" }, "Run again");
  const report = h("div", { class: "panel", "aria-live": "polite" }, h("p", { class: "sub" }, "Checking…"));
  const modeStatus = statusLine();
  const modePanel = h("form", { class: "panel", "aria-label": "Automation mode" });
  append(main, heading("Health", again), status.el, report, h("h2", {}, "Automation"), modeStatus.el, modePanel);

  const check = async (method) => {
    const res = await api(method, "/api/health/check");
    const cls = res.score >= 80 ? "good" : res.score >= 40 ? "mid" : "low";
    clear(report).append(
      h("div", { class: "row" }, h("div", { class: `score ${cls}`, "aria-label": `Score ${res.score} of 100` }, String(res.score)),
        h("div", {}, h("div", {}, "of 100"), h("div", { class: "sub" }, `${res.tier} · ${when(res.time)}`))),
      h("ul", { class: "checks" }, (res.checks || []).map((c) =>
        h("li", {}, h("span", { class: `tag ${c.ok ? "ok" : "bad"}` }, c.ok ? "passed" : "failed"),
          h("div", {}, h("div", { class: "name" }, c.name), h("div", { class: "sub" }, c.note))))));
    announce(`Health score ${res.score}`);
  };
  again.onclick = () => act(again, status, () => check("POST"));
  act(again, status, () => check("GET"));

  // The automation form; the POST replaces the whole mode, so every field
  // is sent.
  const enabled = h("input", { type: "checkbox", id: "mode-enabled" });
  const mode = h("select", { id: "mode-mode" }, h("option", { value: "event_triggered" }, "event triggered"), h("option", { value: "heartbeat" }, "heartbeat"));
  const minutes = h("input", { type: "number", id: "mode-minutes", min: "1", max: "60" });
  const types = h("textarea", { id: "mode-types", class: "code", rows: "4", spellcheck: "false" });
  const save = h("button", { type: "submit", class: "primary" }, "Save mode");
  const updated = h("span", { class: "sub" });
  append(modePanel,
    h("label", { class: "inline" }, enabled, "Automation enabled"),
    h("label", { for: "mode-mode" }, "Mode"), mode,
    h("label", { for: "mode-minutes" }, "Heartbeat every (minutes, 1–60)"), minutes,
    h("label", { for: "mode-types" }, "Event types of interest (one a line)"), types,
    h("div", { class: "row spread" }, save, updated));
  let dirty = false;
  for (const el of [enabled, mode, minutes, types]) el.addEventListener("input", () => { dirty = true; });
  const fill = (m) => {
    enabled.checked = !!m.enabled;
    mode.value = m.mode;
    minutes.value = String(m.heartbeat_minutes);
    types.value = (m.event_types || []).join("\n");
    updated.textContent = `updated ${when(m.updated_at)}`;
    dirty = false;
  };
  modePanel.addEventListener("submit", (ev) => {
    ev.preventDefault();
    act(save, modeStatus, async () => {
      const n = Number.parseInt(minutes.value, 10);
      const body = {
        mode: mode.value,
        enabled: enabled.checked,
        heartbeat_minutes: Number.isFinite(n) ? n : 0,
        event_types: types.value.split(/[\n,]/).map((s) => s.trim()).filter(Boolean),
      };
      fill(await api("POST", "/api/automation/mode", body));
      modeStatus.ok(`Saved: ${mode.value === "heartbeat" ? `heartbeat every ${minutes.value} min` : "event triggered"}, ${enabled.checked ? "enabled" : "disabled"}.`);
    });
  });
  return every(5000, async () => {
    if (dirty) return;
    try {
      fill(await api("GET", "/api/automation/mode"));
    } catch (e) {
      modeStatus.error(e);
    }
  });
}

// ---- routing ----

const VIEWS = [
  [/^#\/runs\/(.+)$/, "runs", (m) => viewRun(decodeURIComponent(m[1]))],
  [/^#\/runs\/?$/, "runs", () => viewRuns()],
  [/^#\/approvals\/?$/, "approvals", () => viewApprovals()],
  [/^#\/modules\/(.+)$/, "modules", (m) => viewModule(decodeURIComponent(m[1]))],
  [/^#\/modules\/?$/, "modules", () => viewModules()],
  [/^#\/health\/?$/, "health", () => viewHealth()],
];

let leave = () => {};

function route() {
  if (!location.hash) {
    location.replace("#/runs");
    return;
  }
  const hash = location.hash;
  leave();
  clear(main);
  let found = VIEWS.find(([re]) => re.test(hash));
  if (!found) {
    location.replace("#/runs");
    return;
  }
  const [re, name, mount] = found;
  for (const a of document.querySelectorAll("nav a")) {
    if (a.dataset.view === name) a.setAttribute("aria-current", "page");
    else a.removeAttribute("aria-current");
  }
  leave = mount(hash.match(re)) || (() => {});
  viewTitle = `${name[0].toUpperCase()}${name.slice(1)} · plr cockpit`;
  showTitle();
  const h1 = main.querySelector("h1");
  if (h1 && document.activeElement !== document.body) h1.focus();
}

document.getElementById("forget-token").addEventListener("click", () => {
  sessionStorage.removeItem(TOKEN_KEY);
  document.getElementById("forget-token").hidden = true;
  announce("Token forgotten for this tab");
});
takeTokenFromAddress();
document.getElementById("forget-token").hidden = !token();
window.addEventListener("hashchange", route);
window.addEventListener("unhandledrejection", (ev) => {
  showError(ev.reason instanceof Error ? ev.reason.message : String(ev.reason));
});
route();
watchPending();
